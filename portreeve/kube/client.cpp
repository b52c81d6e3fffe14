/*
 * Sends JSON requests to the API server and turns the answers into documents or errors. Create and
 * Get send through the optional wrapper and share one decoding step, while Watch opens its stream
 * on the plain transport, so a wrapper does not see watch requests. Non-2xx answers become errors
 * carrying a StatusError, which is what the not-found and retry tests look at.
 */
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
    // The header is changed on a copy, so the caller's request stays as it was.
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

// Message and reason are taken only from an object whose kind is "Status". Any other body, such as
// a proxy's HTML page, leaves the reason empty and has up to 512 bytes quoted in the message.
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
  return support::Error::WithPayload(message, StatusError{code, reason, message});
}

}  // namespace

bool IsNotFound(const support::Error& err) {
  const auto* s = err.As<StatusError>();
  return s && s->Code == 404;
}

// An error without a status counts as retryable, as do 429, 500 and 503; 404 and 409 do not, nor
// does an empty error.
bool IsRetryable(const support::Error& err) {
  if (!err) return false;
  const auto* s = err.As<StatusError>();
  return !s || s->Code == 429 || s->Code >= 500;
}

std::string NewUUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // The version and variant bits replace random ones: 0xab in byte 6 becomes 0x4b, and 0xff in
  // byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; i++) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::shared_ptr<RoundTripper> auditIDRountripper(std::shared_ptr<RoundTripper> next) {
  return std::make_shared<auditIDTripper>(std::move(next));
}

// NewTransport reads cfg_, not the moved-from c. This relies on cfg_ being declared before
// transport_ in the class, since members are initialised in that order.
Client::Client(Config c, const Wrapper& wrap) : cfg_(std::move(c)), transport_(NewTransport(cfg_)) {
  tripper_ = wrap ? wrap(transport_) : transport_;
  if (!cfg_.BearerTokenFile.empty()) tokenFile_ = std::make_shared<support::kube::TokenFile>(cfg_.BearerTokenFile);
}

support::Result<ClientRequest> Client::newRequest(std::string method, const std::string& pathAndQuery) {
  ClientRequest r;
  r.method = std::move(method);
  std::string host = cfg_.Host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  r.url = host + pathAndQuery;
  r.header.Set("Accept", "application/json");
  std::string token = tokenFile_ ? tokenFile_->Token() : cfg_.BearerToken;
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
  // Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw.
  req->body = obj.dump(-1, ' ', false, Json::error_handler_t::replace);
  return decode(*req, tripper_->RoundTrip(*req, timeout));
}

support::Result<Json> Client::Get(const std::string& pathAndQuery) {
  auto req = newRequest("GET", pathAndQuery);
  if (!req.ok()) return req.error();
  return decode(*req, tripper_->Do(*req));
}

support::Error Client::Watch(const std::string& pathAndQuery, const std::function<bool(const Json&)>& onEvent,
                             const support::Context& ctx) {
  auto req = newRequest("GET", pathAndQuery);
  if (!req.ok()) return req.error();
  auto stream = transport_->Open(ctx, *req);
  // Once ctx has ended, a failure is taken as the result of stopping and reported as a normal end.
  // The same rule holds for the reads below.
  if (!stream.ok()) return ctx.Done() ? support::Error() : stream.error();
  auto& s = **stream;
  if (s.Status() < 200 || s.Status() > 299) {
    auto body = s.ReadAll(65536);
    if (!body.ok()) return ctx.Done() ? support::Error() : body.error();
    return statusError(static_cast<int>(s.Status()), *body);
  }
  // The line callback can only say stop or go on, so a decoding error is kept here and returned
  // ahead of the reader's own result.
  support::Error bad;
  support::Error err = support::httpclient::ReadLines(s, kMaxEventBytes, [&](std::string_view line) {
    // Blank lines are passed over, as they would fail to parse as JSON.
    if (line.find_first_not_of(" \r\t") == std::string_view::npos) return true;
    auto ev = util::ParseJSON(line);
    if (!ev.ok()) {
      bad = support::Error::Wrap("decoding a watch event", ev.error());
      return false;
    }
    return onEvent(ev.value());
  });
  if (bad) return bad;
  if (err && err.As<support::httpclient::LineTooLong>()) {
    return support::Error::New(fmt::format("a watch event is larger than {} bytes", kMaxEventBytes));
  }
  if (err && !ctx.Done()) return api::RequestError(*req, err);
  return {};
}

}  // namespace portreeve::kube
