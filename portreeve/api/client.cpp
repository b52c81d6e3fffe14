#include "portreeve/api/client.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "tallowfen/pkg/crypto/crypto.h"

namespace portreeve::api {
namespace {

struct sink {
  std::string* body;
  util::Header* header;
  size_t limit;
  bool tooLarge = false;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<sink*>(ud);
  size_t len = size * n;
  if (s->body->size() + len > s->limit) {
    s->tooLarge = true;
    return 0;
  }
  s->body->append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<sink*>(ud);
  std::string_view line(p, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    *s->header = util::Header();  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    s->header->Add(line.substr(0, colon), std::string(v));
  }
  return size * n;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex defaultMu;
std::shared_ptr<const HTTPClient>& defaultSlot() {
  static std::shared_ptr<const HTTPClient> c = std::make_shared<const HTTPClient>(ClientConfig{});
  return c;
}

}  // namespace

support::Result<ClientResponse> HTTPClient::Do(const ClientRequest& req) const {
  globalInit();
  CURL* h = curl_easy_init();
  if (!h) return support::Error::New("curl: cannot make a handle");
  ClientResponse resp;
  sink s{&resp.body, &resp.header, cfg_.maxBodyBytes};
  curl_slist* headers = nullptr;
  for (const auto& [k, vs] : req.header.Map()) {
    for (const auto& v : vs) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  // curl adds "Expect: 100-continue" for larger bodies; the peers here do not need it.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (!cfg_.proxyFromEnvironment) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (cfg_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg_.timeout.count()));
  if (cfg_.insecureSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_blob blob{};
  if (cfg_.rootCAsPEM) {
    blob.data = const_cast<char*>(cfg_.rootCAsPEM->data());
    blob.len = cfg_.rootCAsPEM->size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  std::string ciphers;
  if (cfg_.tlsDefaults) {
    tallowfen::crypto::TLSConfig tc;
    tallowfen::crypto::ApplyTLSDefaults(tc);
    ciphers = tallowfen::crypto::OpenSSLCipherList(tc.CipherSuites);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, ciphers.c_str());
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  if (s.tooLarge) return support::Error::New(fmt::format("{} {}: response body larger than {} bytes", req.method, req.url, cfg_.maxBodyBytes));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return support::Error::New(fmt::format("{} {}: {}", req.method, req.url, why));
  }
  resp.status = static_cast<int>(status);
  return resp;
}

std::shared_ptr<const HTTPClient> DefaultClient() {
  std::lock_guard<std::mutex> lock(defaultMu);
  return defaultSlot();
}

void SetDefaultClient(std::shared_ptr<const HTTPClient> c) {
  std::lock_guard<std::mutex> lock(defaultMu);
  defaultSlot() = std::move(c);
}

support::Result<ClientResponse> RequestUnparsedResponse(const std::string& url, const util::Header* header) {
  ClientRequest req;
  req.url = url;
  if (header) req.header = *header;
  return DefaultClient()->Do(req);
}

}  // namespace portreeve::api
