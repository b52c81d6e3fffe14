/*
 * Turns a Request into an authenticated HTTP call, and its outcome into a Response, parsed JSON, a
 * byte stream or an Error. Do and Stream both build the call with httpRequest, pass transport
 * failures to transportError and statuses outside 2xx to ResponseError; DoJSON adds parsing on top
 * of Do. ResponseError prefers the Status object in the body and otherwise makes a StatusError
 * from the code, so callers find the same payload type either way. InClusterConfig fills the
 * configuration from which the RestClient constructor makes the one HTTP client its requests
 * share.
 */
#include "quillmere/pkg/manager/client/rest.h"

#include <curl/curl.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/log.h"

namespace quillmere::manager::client {
namespace {

using support::Error;
using support::Result;

// "Get", "Post", "Delete": the method as the error texts spell it.
std::string methodWord(const std::string& m) {
  // The first letter is kept as given, so "DELETE" becomes "Delete". The cast to unsigned char is
  // needed because tolower is undefined for negative values.
  std::string w = m;
  for (size_t i = 1; i < w.size(); i++) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

// The generic texts of answers without a Status object, by status code.
struct CodeText {
  long code;
  const char* reason;
  const char* message;
};
// A code without a row, such as 500 or 502, leaves the reason empty, and that is what sends it to
// the InternalError branch of ResponseError. A new 5xx row would therefore stop that code's
// plain-text body from reaching the message.
constexpr CodeText kCodeTexts[] = {
    {400, "BadRequest", "the server rejected our request for an unknown reason"},
    {401, "Unauthorized", "the server has asked for the client to provide credentials"},
    {403, "Forbidden", "the server does not allow access to the requested resource"},
    {404, "NotFound", "the server could not find the requested resource"},
    {405, "MethodNotAllowed", "the server does not allow this method on the requested resource"},
    {406, "NotAcceptable", "the server was unable to respond with a content type that the client supports"},
    {409, "Conflict", "the server reported a conflict"},
    {422, "Invalid", "the server rejected our request due to an error in our request"},
    {429, "TooManyRequests", "the server has received too many requests and has asked us to try again later"},
    {503, "ServiceUnavailable", "the server is currently unable to handle the request"},
    {504, "Timeout",
     "the server was unable to return a response in the time allotted, but may still be processing the request"},
};

}  // namespace

Result<RestConfig> InClusterConfig(std::string_view saDir) {
  auto in = support::kube::InClusterConfig(saDir);
  if (!in.ok()) return in.error();
  RestConfig cfg;
  // RestConfig adds no fields of its own, so assigning the base part fills the whole object.
  static_cast<support::kube::Config&>(cfg) = std::move(*in);
  // The CA file is read here only to test it. A failure is logged and the path cleared, and the
  // caller still gets a configuration instead of an error.
  if (auto ca = support::kube::ReadSmallFile(cfg.CAFile); !ca.ok()) {
    support::log::Std().Error(fmt::format("Expected to load root CA config from {}, but got err: {}", cfg.CAFile,
                                          ca.error().Text()));
    cfg.CAFile.clear();
  }
  return cfg;
}

// Only parses the text and contacts nothing. Flags of 0 leave scheme guessing off, so a bare
// "prometheus" is refused. The handle can be freed before the check because rc is a plain code.
Error ValidateURL(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error::New(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  return Error();
}

Error ResponseError(const Request& req, long status, std::string_view contentType, std::string_view body) {
  if (auto st = support::kube::ParseStatus(body, status, kMaxJSONDepth)) {
    // Copied first, because the next line moves the whole Status object into the payload.
    std::string text = st->Message;
    return Error::WithPayload(std::move(text), std::move(*st));
  }
  StatusError s;
  s.Code = static_cast<int>(status);
  // The fallback for codes without a row, such as 418; the table loop overwrites it when it finds
  // a match.
  s.Message = fmt::format("the server responded with the status code {} but did not return more information", status);
  for (const auto& c : kCodeTexts) {
    if (c.code == status) {
      s.Reason = c.reason;
      s.Message = c.message;
    }
  }
  // A conflict on a create means the name is taken, so only the reason changes; the message stays
  // the table's text for 409.
  if (status == 409 && req.method == "POST") s.Reason = "AlreadyExists";
  // Reached by 5xx codes without a row. A 500 with the text/plain body "disk full" and a newline
  // gives: an error on the server ("disk full") has prevented the request from succeeding. Marshal
  // adds the quotes and escapes control characters. Another content type gives "unknown", and only
  // the first 1024 bytes are used.
  if (s.Reason.empty() && status >= 500) {
    std::string serverMessage = "unknown";
    if (contentType.starts_with("text/plain")) {
      std::string_view b = body.substr(0, 1024);
      while (!b.empty() && std::isspace(static_cast<unsigned char>(b.back()))) b.remove_suffix(1);
      while (!b.empty() && std::isspace(static_cast<unsigned char>(b.front()))) b.remove_prefix(1);
      serverMessage = std::string(b);
    }
    s.Reason = "InternalError";
    s.Message = fmt::format("an error on the server ({}) has prevented the request from succeeding",
                            support::json::Marshal(support::json::Json(serverMessage)));
  }
  // Names the call in the generic text: a DELETE of daemonsets.apps named agent adds " (delete
  // daemonsets.apps agent)". Without a name, just the verb and resource are added.
  if (!req.resource.empty()) {
    std::string verb = req.method;
    std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::tolower(c); });
    s.Message += req.name.empty() ? fmt::format(" ({} {})", verb, req.resource)
                                  : fmt::format(" ({} {} {})", verb, req.resource, req.name);
  }
  std::string text = s.Message;
  return Error::WithPayload(std::move(text), std::move(s));
}

// The body must read cfg_, not cfg, which has already been moved from.
RestClient::RestClient(RestConfig cfg) : cfg_(std::move(cfg)) {
  support::httpclient::Options o = support::kube::ClientOptions(cfg_);
  o.maxBodyBytes = kMaxBody;
  o.userAgent = "quillmere";
  http_ = std::make_unique<support::httpclient::Client>(std::move(o));
  if (!cfg_.BearerTokenFile.empty()) token_ = std::make_unique<support::kube::TokenFile>(cfg_.BearerTokenFile);
}

RestClient::~RestClient() = default;

// Asks for the token on each request, so a client that lives long picks up a rotated token file.
// Host and path are joined as they are, so the path must start with "/".
support::httpclient::Request RestClient::httpRequest(const Request& req) const {
  support::httpclient::Request r;
  r.method = req.method;
  r.url = cfg_.Host + req.path;
  // A token file takes precedence: once one is configured, BearerToken is not consulted.
  std::string token = token_ ? token_->Token() : cfg_.BearerToken;
  if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
  if (!req.accept.empty()) r.headers.emplace_back("Accept", req.accept);
  if (req.method != "GET") {
    // POST and PUT set the body even when it is empty, a DELETE only when it has one. A GET
    // ignores both body and contentType.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") r.body = req.body;
    if (!req.contentType.empty()) r.headers.emplace_back("Content-Type", req.contentType);
  }
  return r;
}

namespace {

// `Get "url": cause`, carrying the context's error when the request was cancelled.
Error transportError(const Request& req, const std::string& url, const Error& err) {
  std::string prefix = fmt::format("{} \"{}\"", methodWord(req.method), url);
  const auto* t = err.As<support::httpclient::TransportError>();
  if (t && t->tooLarge) return Error::New(fmt::format("{}: response body exceeds {} bytes", prefix, t->limit));
  // The cause is replaced by the context's own error, so callers can tell a cancelled request from
  // a network failure.
  if (t && t->canceled) return Error::WithCause(prefix + ": " + err.Text(), support::Context::Canceled());
  return Error::WithCause(prefix + ": " + err.Text(), err);
}

}  // namespace

Result<Response> RestClient::Do(const support::Context& ctx, const Request& req) const {
  auto r = httpRequest(req);
  auto resp = http_->Do(ctx, r);
  if (!resp.ok()) return transportError(req, r.url, resp.error());
  Response out{resp->status, resp->ContentType(), std::move(resp->body)};
  // A 3xx status that gets this far counts as a failure too.
  if (out.status < 200 || out.status > 299) return ResponseError(req, out.status, out.contentType, out.body);
  return out;
}

Result<support::json::Json> RestClient::DoJSON(const support::Context& ctx, const Request& req) const {
  auto resp = Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // The depth limit makes a document nested too deeply fail here, before any recursive code walks
  // it.
  auto j = support::json::Parse(resp->body, kMaxJSONDepth);
  if (!j.ok()) return Error::Wrap("decoding the answer of " + req.path, j.error());
  return j;
}

namespace {

// Adapts the HTTP client's stream to ByteStream. It keeps its own copies of the request and URL
// because it outlives the call that opened it and needs them for the error text of a later read.
class bodyStream : public ByteStream {
 public:
  bodyStream(std::unique_ptr<support::httpclient::BodyStream> s, Request req, std::string url)
      : s_(std::move(s)), req_(std::move(req)), url_(std::move(url)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // After Close a read returns 0, just like the end of the body.
    if (!s_) return size_t{0};
    auto r = s_->Read(buf, n);
    if (!r.ok()) return transportError(req_, url_, r.error());
    return r;
  }
  Error Close() override {
    // Dropping the stream is what releases it, so closing twice does no harm.
    s_.reset();
    return Error();
  }

 private:
  std::unique_ptr<support::httpclient::BodyStream> s_;
  Request req_;
  std::string url_;
};

}  // namespace

// The status is checked before the caller gets a stream, so a refused log request shows up as an
// error here and not as log bytes.
Result<std::unique_ptr<ByteStream>> RestClient::Stream(const support::Context& ctx, const Request& req) const {
  auto r = httpRequest(req);
  auto s = http_->Open(ctx, r);
  if (!s.ok()) return transportError(req, r.url, s.error());
  long status = (*s)->Status();
  if (status < 200 || status > 299) {
    std::string contentType = support::httpclient::HeaderOf((*s)->ResponseHeaders(), "Content-Type");
    // An error answer is read under a limit of 64 KiB, far below the 1 GiB of kMaxBody, as it
    // serves only to build the error.
    auto body = (*s)->ReadAll(64 * 1024);
    if (!body.ok()) return transportError(req, r.url, body.error());
    return ResponseError(req, status, contentType, *body);
  }
  return std::unique_ptr<ByteStream>(std::make_unique<bodyStream>(std::move(*s), req, r.url));
}

}  // namespace quillmere::manager::client
