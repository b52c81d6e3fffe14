#include "quillmere/pkg/simulator/objects/client.h"

#include <curl/curl.h>

#include <thread>

#include <fmt/format.h>

namespace quillmere::simulator::objects {

namespace convert = ostrand::data::convert;
using support::Error;

std::string ReasonOf(const Error& err) {
  const auto* s = err.As<StatusError>();
  return s ? s->Reason : std::string();
}

RateLimiter::RateLimiter(double qps, int burst)
    : qps_(qps), burst_(burst < 1 ? 1 : burst), tokens_(burst_), last_(std::chrono::steady_clock::now()) {}

bool RateLimiter::Wait(std::stop_token ctx) {
  if (qps_ <= 0) return !ctx.stop_requested();
  for (;;) {
    std::chrono::duration<double> wait{};
    {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
      last_ = now;
      if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
      }
      wait = std::chrono::duration<double>((1 - tokens_) / qps_);
    }
    if (ctx.stop_requested()) return false;
    std::this_thread::sleep_for(std::min(wait, std::chrono::duration<double>(0.1)));
  }
}

struct Client::Impl {
  apiserver::ClientConfig cfg;
  std::unique_ptr<RateLimiter> limiter;
  std::mutex mu;
  CURL* curl = nullptr;  // one connection, reused; the loader sends one request at a time
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

constexpr size_t kMaxAnswerBytes = size_t{256} << 20;

size_t collect(char* p, size_t size, size_t n, void* userdata) {
  auto* out = static_cast<std::string*>(userdata);
  if (out->size() + size * n > kMaxAnswerBytes) return 0;
  out->append(p, size * n);
  return size * n;
}

curl_blob blob(const std::string& s) { return curl_blob{const_cast<char*>(s.data()), s.size(), CURL_BLOB_COPY}; }

}  // namespace

support::Result<std::shared_ptr<Client>> Client::New(const apiserver::ClientConfig& cfg) {
  if (cfg.Host.empty()) return Error::New("host must be a URL or a host:port pair");
  std::shared_ptr<Client> c(new Client());
  c->impl_ = std::make_unique<Impl>();
  c->impl_->cfg = cfg;
  c->impl_->limiter = std::make_unique<RateLimiter>(cfg.QPS, cfg.Burst);
  c->impl_->curl = curl_easy_init();
  if (!c->impl_->curl) return Error::New("cannot make an HTTP client");
  return c;
}

Client::~Client() = default;

support::Result<convert::Value> Client::Do(std::stop_token ctx, const std::string& method, const std::string& path,
                                           const std::string& body) {
  if (!impl_->limiter->Wait(ctx)) return Error::New("context canceled");
  std::lock_guard lock(impl_->mu);
  CURL* h = impl_->curl;
  curl_easy_reset(h);
  std::string url = impl_->cfg.Host + path;
  std::string answer;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_blob ca = blob(impl_->cfg.CAData), cert = blob(impl_->cfg.CertData), key = blob(impl_->cfg.KeyData);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
  curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
  curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  if (!body.empty()) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return Error::New(fmt::format("{} \"{}\": {}", method, url, curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  auto parsed = convert::ParseJSON(answer.empty() ? "{}" : answer, convert::NumberMode::Native);
  if (status >= 200 && status < 300) {
    if (!parsed.ok()) return Error::Wrap("decoding the answer of " + url, parsed.error());
    return parsed;
  }
  StatusError se{static_cast<int>(status), ""};
  std::string message = fmt::format("the server answered {} to {} {}", status, method, path);
  if (parsed.ok()) {
    if (const auto* m = parsed->As<convert::Map>()) {
      auto r = m->find("reason");
      if (r != m->end() && r->second.Is<std::string>()) se.Reason = *r->second.As<std::string>();
      auto msg = m->find("message");
      if (msg != m->end() && msg->second.Is<std::string>()) message = *msg->second.As<std::string>();
    }
  }
  if (se.Reason.empty() && status == 404) se.Reason = "NotFound";
  return Error::WithPayload(message, se);
}

std::string RESTMapping::Path(const std::string& ns) const {
  std::string base = Group.empty() ? "/api/" + Version : "/apis/" + Group + "/" + Version;
  if (Namespaced && !ns.empty()) base += "/namespaces/" + ns;
  return base + "/" + Resource;
}

support::Result<RESTMapping> DiscoverMapping(Client& c, std::stop_token ctx, const std::string& group, const std::string& version,
                                             const std::string& kind) {
  std::string gv = group.empty() ? version : group + "/" + version;
  std::string noMatch = fmt::format("no matches for kind \"{}\" in version \"{}\"", kind, gv);
  auto doc = c.Do(ctx, "GET", group.empty() ? "/api/" + version : "/apis/" + group + "/" + version);
  if (!doc.ok()) {
    if (ReasonOf(doc.error()) == "NotFound") return Error::New(noMatch);
    return doc.error();
  }
  const auto* m = doc->As<convert::Map>();
  auto it = m ? m->find("resources") : convert::Map::const_iterator();
  if (!m || it == m->end() || !it->second.Is<convert::List>()) return Error::New(noMatch);
  for (const auto& r : *it->second.As<convert::List>()) {
    const auto* rm = r.As<convert::Map>();
    if (!rm) continue;
    auto k = rm->find("kind"), n = rm->find("name"), ns = rm->find("namespaced");
    if (k == rm->end() || n == rm->end() || !k->second.Is<std::string>() || !n->second.Is<std::string>()) continue;
    const std::string& name = *n->second.As<std::string>();
    if (*k->second.As<std::string>() != kind || name.find('/') != std::string::npos) continue;
    RESTMapping out{group, version, name, false};
    out.Namespaced = ns != rm->end() && ns->second.Is<bool>() && *ns->second.As<bool>();
    return out;
  }
  return Error::New(noMatch);
}

}  // namespace quillmere::simulator::objects
