#include "portreeve/kube/client.h"

#include <openssl/rand.h>


#include <fmt/format.h>

#include "portreeve/util/file.h"
#include "portreeve/util/json.h"
#include "support/quote.h"

namespace portreeve::kube {
namespace {

constexpr size_t kMaxEventBytes = 16 << 20;

class auditIDTripper : public RoundTripper {
 public:
  explicit auditIDTripper(std::shared_ptr<RoundTripper> next) : next_(std::move(next)) {}
  support::Result<ClientResponse> RoundTrip(const ClientRequest& req,
                                            std::optional<std::chrono::milliseconds> timeout) override {
    ClientRequest r = req;
    std::string id = r.header.Get("Audit-ID");
    if (id.empty()) id = NewUUID();
    r.header.Add("Audit-ID", id);
    auto resp = next_->RoundTrip(r, timeout);
    if (!resp.ok()) {
      return support::Error::WithCause(fmt::format("audit-ID {} request failed: {}", support::Quote(id), resp.error().Text()),
                                       resp.error());
    }
    return resp;
  }

 private:
  std::shared_ptr<RoundTripper> next_;
};

std::string readToken(const std::string& path) {
  std::string t = util::ReadFile(path).value_or("");
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t;
}

support::Error statusError(int code, const std::string& body) {
  std::string reason, message;
  auto doc = util::ParseJSON(body);
  if (doc.ok() && doc->is_object() && doc->value("kind", Json()) == "Status") {
    if (auto it = doc->find("message"); it != doc->end() && it->is_string()) message = it->get<std::string>();
    if (auto it = doc->find("reason"); it != doc->end() && it->is_string()) reason = it->get<std::string>();
  }
  if (message.empty()) {
    message = fmt::format("the server responded with the status code {} but did not return more information ({})", code,
                          body.substr(0, 512));
  }
  return support::Error::WithPayload(message, StatusError{code, reason});
}

}  // namespace

bool IsNotFound(const support::Error& err) {
  const auto* s = err.As<StatusError>();
  return s && s->code == 404;
}

bool IsRetryable(const support::Error& err) {
  if (!err) return false;
  const auto* s = err.As<StatusError>();
  return !s || s->code == 429 || s->code >= 500;
}

std::string NewUUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::shared_ptr<RoundTripper> auditIDRountripper(std::shared_ptr<RoundTripper> next) {
  return std::make_shared<auditIDTripper>(std::move(next));
}

Client::Client(Config c, const Wrapper& wrap) : cfg_(std::move(c)), transport_(NewTransport(cfg_)) {
  tripper_ = wrap ? wrap(transport_) : transport_;
}

support::Result<ClientRequest> Client::newRequest(std::string method, const std::string& pathAndQuery) {
  ClientRequest r;
  r.method = std::move(method);
  std::string host = cfg_.Host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  r.url = host + pathAndQuery;
  r.header.Set("Accept", "application/json");
  std::string token = cfg_.BearerTokenFile.empty() ? cfg_.BearerToken : readToken(cfg_.BearerTokenFile);
  if (token.empty()) token = cfg_.BearerToken;
  if (!token.empty()) r.header.Set("Authorization", "Bearer " + token);
  return r;
}

support::Result<Json> Client::decode(const ClientRequest& req, const support::Result<ClientResponse>& resp) {
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299) return statusError(resp->status, resp->body);
  auto doc = util::ParseJSON(resp->body);
  if (!doc.ok()) return support::Error::Wrap(fmt::format("decoding the answer of {} {}", req.method, req.url), doc.error());
  return doc.value();
}

support::Result<Json> Client::Create(const std::string& path, const Json& obj, std::optional<std::chrono::milliseconds> timeout) {
  auto req = newRequest("POST", path);
  if (!req.ok()) return req.error();
  req->header.Set("Content-Type", "application/json");
  req->body = obj.dump(-1, ' ', false, Json::error_handler_t::replace);
  return decode(*req, tripper_->RoundTrip(*req, timeout));
}

support::Result<Json> Client::Get(const std::string& pathAndQuery) {
  auto req = newRequest("GET", pathAndQuery);
  if (!req.ok()) return req.error();
  return decode(*req, tripper_->Do(*req));
}

support::Error Client::Watch(const std::string& pathAndQuery, const std::function<bool(const Json&)>& onEvent,
                             const std::atomic<bool>* cancel) {
  auto req = newRequest("GET", pathAndQuery);
  if (!req.ok()) return req.error();
  std::string pending, errorBody;
  support::Error bad;
  auto st = transport_->Stream(
      *req,
      [&](int status, std::string_view piece) {
        if (status < 200 || status > 299) {
          errorBody.append(piece.substr(0, 65536 - std::min<size_t>(errorBody.size(), 65536)));
          return true;
        }
        pending.append(piece);
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
          auto ev = util::ParseJSON(line);
          if (!ev.ok()) {
            bad = support::Error::Wrap("decoding a watch event", ev.error());
            return false;
          }
          if (!onEvent(ev.value())) return false;
        }
        if (pending.size() > kMaxEventBytes) {
          bad = support::Error::New(fmt::format("a watch event is larger than {} bytes", kMaxEventBytes));
          return false;
        }
        return true;
      },
      cancel);
  if (!st.ok()) return st.error();
  if (bad) return bad;
  if (st.value() < 200 || st.value() > 299) return statusError(st.value(), errorBody);
  return {};
}

}  // namespace portreeve::kube
