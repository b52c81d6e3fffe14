#include "portreeve/kube/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "tallowfen/pkg/crypto/crypto.h"

namespace portreeve::kube {
namespace {

constexpr size_t kMaxIdleHandles = 16;

void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Every connection's TLS context trusts exactly the transport's store.
CURLcode onSSLContext(CURL*, void* sslctx, void* userdata) {
  auto* store = static_cast<X509_STORE*>(userdata);
  X509_STORE_up_ref(store);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);
  return CURLE_OK;
}

struct wholeBody {
  std::string* out;
  size_t limit;
  bool tooLarge = false;
};

size_t onWhole(char* p, size_t size, size_t n, void* ud) {
  auto* w = static_cast<wholeBody*>(ud);
  if (w->out->size() + size * n > w->limit) {
    w->tooLarge = true;
    return 0;
  }
  w->out->append(p, size * n);
  return size * n;
}

struct streamState {
  CURL* curl;
  const std::function<bool(int, std::string_view)>* onData;
  const std::atomic<bool>* cancel;
  bool stopped = false;
};

size_t onStream(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<streamState*>(ud);
  long status = 0;
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!(*s->onData)(static_cast<int>(status), std::string_view(p, size * n))) {
    s->stopped = true;
    return 0;
  }
  return size * n;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<streamState*>(ud);
  if (s->cancel && s->cancel->load()) {
    s->stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

struct Transport::handle {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_blob cert{}, key{};
  ~handle() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

Transport::Transport(TransportConfig cfg) : cfg_(std::move(cfg)) {
  curlInit();
  if (cfg_.roots) store_ = cfg_.roots->NewStore();
  if (cfg_.tlsDefaults) {
    tallowfen::crypto::TLSConfig tc;
    tallowfen::crypto::ApplyTLSDefaults(tc);
    ciphers_ = tallowfen::crypto::OpenSSLCipherList(tc.CipherSuites);
  }
}

Transport::~Transport() {
  idle_.clear();
  if (store_) X509_STORE_free(store_);
}

std::unique_ptr<Transport::handle> Transport::take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<handle>();
  h->curl = curl_easy_init();
  return h;
}

void Transport::give(std::unique_ptr<handle> h) {
  if (h->headers) {
    curl_slist_free_all(h->headers);
    h->headers = nullptr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

void Transport::waitForToken() {
  if (cfg_.qps <= 0) return;
  std::chrono::duration<double> wait{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = std::chrono::steady_clock::now();
    double burst = std::max(1, cfg_.burst);
    if (last_ == std::chrono::steady_clock::time_point{}) tokens_ = burst;
    else tokens_ = std::min(burst, tokens_ + std::chrono::duration<double>(now - last_).count() * cfg_.qps);
    last_ = now;
    if (tokens_ < 1) wait = std::chrono::duration<double>((1 - tokens_) / cfg_.qps);
    tokens_ -= 1;  // a reservation: later callers wait behind this one
  }
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

void Transport::setup(handle& h, const ClientRequest& req, std::chrono::milliseconds timeout) {
  CURL* c = h.curl;
  curl_easy_reset(c);  // keeps the handle's live connections
  for (const auto& [k, vs] : req.header.Map()) {
    for (const auto& v : vs) h.headers = curl_slist_append(h.headers, (k + ": " + v).c_str());
  }
  h.headers = curl_slist_append(h.headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (!cfg_.proxyFromEnvironment) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (cfg_.insecureSkipVerify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (store_) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, store_);
  }
  if (!cfg_.clientCertPEM.empty()) {
    h.cert = curl_blob{const_cast<char*>(cfg_.clientCertPEM.data()), cfg_.clientCertPEM.size(), CURL_BLOB_NOCOPY};
    h.key = curl_blob{const_cast<char*>(cfg_.clientKeyPEM.data()), cfg_.clientKeyPEM.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &h.cert);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &h.key);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (cfg_.tlsDefaults) {
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, ciphers_.c_str());
  }
  h.errbuf[0] = 0;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errbuf);
}

std::tuple<int, long, std::string> Transport::perform(std::unique_ptr<handle> h) {
  CURLcode rc = curl_easy_perform(h->curl);
  long status = 0;
  curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &status);
  std::string why = h->errbuf[0] ? h->errbuf : curl_easy_strerror(rc);
  give(std::move(h));
  return {rc, status, why};
}

support::Result<ClientResponse> Transport::RoundTrip(const ClientRequest& req,
                                                     std::optional<std::chrono::milliseconds> timeout) {
  waitForToken();
  auto h = take();
  if (!h->curl) return support::Error::New("curl: cannot make a handle");
  setup(*h, req, timeout.value_or(cfg_.timeout));
  ClientResponse resp;
  wholeBody w{&resp.body, cfg_.maxBodyBytes};
  curl_easy_setopt(h->curl, CURLOPT_WRITEFUNCTION, onWhole);
  curl_easy_setopt(h->curl, CURLOPT_WRITEDATA, &w);
  auto [rc, status, why] = perform(std::move(h));
  if (w.tooLarge) return support::Error::New(fmt::format("{} {}: response body larger than {} bytes", req.method, req.url, cfg_.maxBodyBytes));
  if (rc != CURLE_OK) return support::Error::New(fmt::format("{} {}: {}", req.method, req.url, why));
  resp.status = static_cast<int>(status);
  return resp;
}

support::Result<int> Transport::Stream(const ClientRequest& req, const std::function<bool(int, std::string_view)>& onData,
                                       const std::atomic<bool>* cancel) {
  waitForToken();
  auto h = take();
  if (!h->curl) return support::Error::New("curl: cannot make a handle");
  setup(*h, req, std::chrono::milliseconds(0));
  streamState s{h->curl, &onData, cancel};
  curl_easy_setopt(h->curl, CURLOPT_WRITEFUNCTION, onStream);
  curl_easy_setopt(h->curl, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h->curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h->curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h->curl, CURLOPT_XFERINFODATA, &s);
  auto [rc, status, why] = perform(std::move(h));
  if (rc != CURLE_OK && !s.stopped) return support::Error::New(fmt::format("{} {}: {}", req.method, req.url, why));
  return static_cast<int>(status);
}

}  // namespace portreeve::kube
