/*
 * Sends JSON requests to the API server one after another and turns each outcome into a parsed
 * value or an error that callers can inspect. Do passes through a mutex and a rate limiter before
 * the HTTP call, and packs a refused request into a StatusError. DiscoverMapping relies on this:
 * it fetches a discovery document through Do and reads a NotFound reason as a kind that does not
 * exist. The mapping's Path then supplies the path for further requests.
 */
#include "quillmere/pkg/simulator/objects/client.h"

#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "support/context.h"
#include "support/httpclient/client.h"

namespace quillmere::simulator::objects {

namespace convert = ostrand::data::convert;
using support::Error;

namespace {
// 256 MiB, since the shift by 20 multiplies by 1048576.
constexpr size_t kMaxAnswerBytes = size_t{256} << 20;
}  // namespace

// Keeps the HTTP and limiter types out of the header. The mutex guards the limiter and the
// connection together.
struct Client::Impl {
  apiserver::ClientConfig cfg;
  support::kube::TokenBucket limiter;
  support::httpclient::Client http;
  // The loader sends one request at a time; the rate limit is waited for under the same lock.
  std::mutex mu;

  Impl(const apiserver::ClientConfig& c, support::httpclient::Options o)
      : cfg(c), limiter(c.QPS, c.Burst), http(std::move(o)) {}
};

support::Result<std::shared_ptr<Client>> Client::New(const apiserver::ClientConfig& cfg) {
  // Only emptiness is checked. Do puts Host directly before the path, so it should not end in a
  // slash.
  if (cfg.Host.empty()) return Error::New("host must be a URL or a host:port pair");
  support::httpclient::Options o;
  o.tls.caPEM = cfg.CAData;
  o.tls.certPEM = cfg.CertData;
  o.tls.keyPEM = cfg.KeyData;
  o.timeout = std::chrono::seconds(60);
  o.maxBodyBytes = kMaxAnswerBytes;
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<Client> c(new Client());
  c->impl_ = std::make_unique<Impl>(cfg, std::move(o));
  return c;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Client::~Client() = default;

support::Result<convert::Value> Client::Do(support::Context ctx, const std::string& method, const std::string& path,
                                           const std::string& body) {
  // Held until the function returns, so other callers wait for the whole exchange. Cancelling
  // their ctx does not end the wait for this mutex.
  std::lock_guard lock(impl_->mu);
  if (impl_->limiter.Wait(ctx)) return Error::New("context canceled");
  support::httpclient::Request req;
  req.method = method;
  req.url = impl_->cfg.Host + path;
  req.headers.emplace_back("Accept", "application/json");
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
  }
  const std::string& url = req.url;
  auto resp = impl_->http.Do(ctx, req);
  if (!resp.ok()) {
    const auto* t = resp.error().As<support::httpclient::TransportError>();
    // An answer over the size limit keeps its own error text; other transport failures are
    // described by their code.
    std::string why = t && !t->tooLarge ? support::httpclient::CodeText(t->code) : resp.error().Text();
    return Error::New(fmt::format("{} \"{}\": {}", method, url, why));
  }
  long status = resp->status;
  const std::string& answer = resp->body;
  // An empty answer reads as an empty map. Parsing comes before the status check because refusals
  // carry JSON too, but a parse failure counts as an error only for 2xx.
  auto parsed = convert::ParseJSON(answer.empty() ? "{}" : answer, convert::NumberMode::Native);
  if (status >= 200 && status < 300) {
    if (!parsed.ok()) return Error::Wrap("decoding the answer of " + url, parsed.error());
    return parsed;
  }
  StatusError se{static_cast<int>(status), "", ""};
  std::string message = fmt::format("the server answered {} to {} {}", status, method, path);
  if (parsed.ok()) {
    if (const auto* m = parsed->As<convert::Map>()) {
      auto r = m->find("reason");
      if (r != m->end() && r->second.Is<std::string>()) se.Reason = *r->second.As<std::string>();
      auto msg = m->find("message");
      if (msg != m->end() && msg->second.Is<std::string>()) message = *msg->second.As<std::string>();
    }
  }
  // A 404 without a readable reason still has to be recognised by DiscoverMapping.
  if (se.Reason.empty() && status == 404) se.Reason = "NotFound";
  se.Message = message;
  return Error::WithPayload(message, std::move(se));
}

std::string RESTMapping::Path(const std::string& ns) const {
  // The core group has no name and lives under /api: "v1" and "pods" in "default" give
  // /api/v1/namespaces/default/pods. A cluster-wide resource ignores ns.
  std::string base = Group.empty() ? "/api/" + Version : "/apis/" + Group + "/" + Version;
  if (Namespaced && !ns.empty()) base += "/namespaces/" + ns;
  return base + "/" + Resource;
}

support::Result<RESTMapping> DiscoverMapping(Client& c, support::Context ctx, const std::string& group, const std::string& version,
                                             const std::string& kind) {
  std::string gv = group.empty() ? version : group + "/" + version;
  std::string noMatch = fmt::format("no matches for kind \"{}\" in version \"{}\"", kind, gv);
  auto doc = c.Do(ctx, "GET", group.empty() ? "/api/" + version : "/apis/" + group + "/" + version);
  if (!doc.ok()) {
    // Only a missing group or version means no match; other failures are passed on unchanged.
    if (ReasonOf(doc.error()) == "NotFound") return Error::New(noMatch);
    return doc.error();
  }
  const auto* m = doc->As<convert::Map>();
  // When the answer is no map the iterator is a mere placeholder, so !m must be tested before it
  // is compared.
  auto it = m ? m->find("resources") : convert::Map::const_iterator();
  if (!m || it == m->end() || !it->second.Is<convert::List>()) return Error::New(noMatch);
  for (const auto& r : *it->second.As<convert::List>()) {
    const auto* rm = r.As<convert::Map>();
    if (!rm) continue;
    auto k = rm->find("kind"), n = rm->find("name"), ns = rm->find("namespaced");
    if (k == rm->end() || n == rm->end() || !k->second.Is<std::string>() || !n->second.Is<std::string>()) continue;
    const std::string& name = *n->second.As<std::string>();
    // Subresources such as "pods/status" can list the same kind as their parent, so names with a
    // slash are skipped. The first remaining match wins.
    if (*k->second.As<std::string>() != kind || name.find('/') != std::string::npos) continue;
    RESTMapping out{group, version, name, false};
    out.Namespaced = ns != rm->end() && ns->second.Is<bool>() && *ns->second.As<bool>();
    return out;
  }
  return Error::New(noMatch);
}

}  // namespace quillmere::simulator::objects
