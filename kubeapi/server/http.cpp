#include "kubeapi/server/http.h"
#include "support/tls/tls.h"
#include "support/url.h"

#include <atomic>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// GCC 12 takes the sized delete of Asio's coroutine frames for a mismatch with their allocation
// when a coroutine's frame allocation is inlined; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kubeapi::server {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace engine = support::http;
using support::Error;

namespace {

constexpr size_t kMaxHeader = 64u << 10;
// A connection waiting for its next request, or a request slow to arrive, is closed after this.
constexpr auto kIdleTimeout = std::chrono::seconds(300);
// A streamed answer whose client takes none of a piece for this long is cut off.
constexpr auto kStreamWriteTimeout = std::chrono::seconds(300);
// Running requests get this long to finish when the server stops.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

std::string statusBody(int code, const std::string& reason, const std::string& message) {
  return R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":")" + message +
         R"(","reason":")" + reason + R"(","code":)" + std::to_string(code) + "}";
}

// Anonymous requests reach only the health and version endpoints.
bool anonymousAllowed(const std::string& path) {
  return path == "/version" || path == "/healthz" || path == "/livez" || path == "/readyz" ||
         path.rfind("/healthz/", 0) == 0 || path.rfind("/livez/", 0) == 0 || path.rfind("/readyz/", 0) == 0;
}

void splitQuery(std::string_view q, std::multimap<std::string, std::string>& out) {
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    std::string_view part = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string k(part.substr(0, eq)), v(eq == std::string_view::npos ? "" : part.substr(eq + 1));
      for (auto* s : {&k, &v})
        for (auto& c : *s)
          if (c == '+') c = ' ';
      out.emplace(support::PercentDecode(k), support::PercentDecode(v));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

}  // namespace

std::string Request::Query(const std::string& key, const std::string& def) const {
  auto it = query.find(key);
  return it == query.end() ? def : it->second;
}

struct HTTPSServer::Impl {
  HTTPSConfig cfg;
  Handler handler;
  TokenAuthenticator tokens;
  std::shared_ptr<ssl::context> tls;
  std::shared_ptr<engine::WorkerPool> pool;
  std::unique_ptr<engine::Server> server;
  std::atomic<bool> stopping{false};

  net::awaitable<void> serve(engine::Request& in, engine::Response& out);
};

namespace {

// Writes a complete answer.
net::awaitable<void> reply(engine::Response& out, const Response& r, bool close = false) {
  out.Header().Set("Content-Type", r.contentType);
  out.Header().Set("Cache-Control", "no-cache, private");
  out.Header().Set("Content-Length", std::to_string(r.body.size()));
  for (const auto& [name, value] : r.headers) out.Header().Set(name, value);
  if (close) out.Header().Set("Connection", "close");
  out.WriteHeader(r.status);
  co_await out.Write(r.body);
}

// The user a verified client certificate names: its common name, and its organizations as groups.
User certificateUser(SSL* s) {
  User user;
  if (!s) return user;
  X509* peer = SSL_get1_peer_certificate(s);
  if (peer && SSL_get_verify_result(s) == X509_V_OK) {
    user.authenticated = true;
    X509_NAME* subject = X509_get_subject_name(peer);
    for (int i = 0; i < X509_NAME_entry_count(subject); i++) {
      X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
      int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
      if (n < 0) continue;
      std::string v(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
      if (nid == NID_commonName) user.name = v;
      if (nid == NID_organizationName) user.groups.push_back(v);
    }
  }
  X509_free(peer);
  return user;
}

void parseTarget(std::string_view target, Request& req) {
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) splitQuery(target.substr(q + 1), req.query);
  req.path = support::PercentDecode(rawPath);
  size_t start = 1;
  while (start <= rawPath.size()) {
    size_t slash = rawPath.find('/', start);
    std::string_view seg = rawPath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) req.segments.push_back(support::PercentDecode(seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

class ConnStream : public Stream {
 public:
  ConnStream(engine::Request& in, engine::Response& out, const Response& r, const std::atomic<bool>& stopping,
             engine::WorkerPool& pool)
      : in_(in), out_(out), r_(r), stopping_(stopping), pool_(pool), live_(std::make_shared<bool>(true)) {}
  ~ConnStream() override { *live_ = false; }

  net::awaitable<bool> Begin() override {
    out_.Header().Set("Content-Type", r_.contentType);
    out_.Header().Set("Cache-Control", "no-cache, private");
    out_.Header().Set("Connection", "close");
    out_.WriteHeader(r_.status);
    co_return !(co_await out_.Flush()) && !stopping_;
  }

  net::awaitable<bool> Write(std::string_view data) override {
    if (failed_ || stopping_) co_return false;
    if (data.empty()) co_return true;
    // A client that stops reading is cut off once a piece has waited too long.
    net::steady_timer guard(co_await net::this_coro::executor, kStreamWriteTimeout);
    guard.async_wait([this, live = live_](boost::system::error_code ec) {
      if (!ec && *live) Abort();
    });
    Error err = co_await out_.Write(data);
    if (!err) {
      auto flushed = co_await out_.Flush();
      err = flushed;
    }
    guard.cancel();
    if (err) failed_ = true;
    co_return !failed_;
  }

  net::awaitable<void> Reply(Response r) override { co_await reply(out_, r); }

  bool Alive() override {
    if (failed_ || stopping_) return false;
    if (in_.ClientGone()) failed_ = true;
    return !failed_;
  }

  void Abort() override {
    failed_ = true;
    out_.Abort();
  }

  engine::WorkerPool& Pool() override { return pool_; }

 private:
  engine::Request& in_;
  engine::Response& out_;
  const Response& r_;
  const std::atomic<bool>& stopping_;
  engine::WorkerPool& pool_;
  std::shared_ptr<bool> live_;  // false once the stream is over: a late timer must not touch it
  bool failed_ = false;
};

}  // namespace

// The handler chain: the body within its limit, the client certificate, then on the worker pool
// the bearer token, the anonymous rule and the API handler; a streamed answer then runs here.
net::awaitable<void> HTTPSServer::Impl::serve(engine::Request& in, engine::Response& out) {
  auto body = co_await in.ReadAll(cfg.maxBody);
  if (!body.ok()) {
    // Named, not temporaries: GCC 12 may destroy a temporary of a co_await expression twice.
    Response refusal = in.BodyTooLarge()
                           ? Response{413, "application/json", statusBody(413, "RequestEntityTooLarge", "the request body is larger than the limit")}
                           : Response{400, "application/json", statusBody(400, "BadRequest", "the request body could not be read")};
    co_await reply(out, refusal, true);
    co_return;
  }
  Request req;
  req.method = std::string(in.Method());
  parseTarget(in.Target(), req);
  req.accept = std::string(in.Header().Get("Accept"));
  req.contentType = std::string(in.Header().Get("Content-Type"));
  req.body = std::move(*body);
  req.user = certificateUser(in.TLS());
  std::string_view authorization = in.Header().Get("Authorization");
  std::string token;
  bool bearer = !req.user.authenticated && authorization.size() > 7 && beast::iequals(authorization.substr(0, 7), "Bearer ");
  if (bearer) token = std::string(authorization.substr(7));

  auto work = [&]() -> Response {
    // A verified client certificate wins; otherwise a bearer token names the user, and a token
    // that is presented but not accepted is refused even where anonymous requests would pass.
    bool badToken = false;
    if (bearer) {
      req.user = tokens ? tokens(token) : User{};
      badToken = !req.user.authenticated;
    }
    if (badToken || (!req.user.authenticated && !anonymousAllowed(req.path)))
      return {401, "application/json", statusBody(401, "Unauthorized", "Unauthorized")};
    try {
      return handler(req);
    } catch (const std::exception&) {
      return {500, "application/json", statusBody(500, "InternalError", "internal error")};
    }
  };
  Response resp = co_await pool->Run(std::move(work));
  if (!resp.stream) {
    co_await reply(out, resp);
    co_return;
  }
  ConnStream stream(in, out, resp, stopping, *pool);
  // A stream that fails cuts its answer short: the client sees it end without its last chunk.
  co_await resp.stream(stream);
}

HTTPSServer::HTTPSServer(HTTPSConfig cfg, Handler handler, TokenAuthenticator tokens) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(cfg);
  impl_->handler = std::move(handler);
  impl_->tokens = std::move(tokens);
}

HTTPSServer::~HTTPSServer() { Shutdown(); }

Error HTTPSServer::Start() {
  Impl& s = *impl_;
  std::string where = s.cfg.address + ":" + std::to_string(s.cfg.port);
  s.tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  support::tls::ServerOptions to;
  to.protocol.minVersion = TLS1_2_VERSION;
  to.certFile = s.cfg.certFile;
  to.keyFile = s.cfg.keyFile;
  if (!s.cfg.clientCAFile.empty()) {
    to.clientCAFile = s.cfg.clientCAFile;
    // Ask for a certificate without requiring one: /version and the health checks stay open,
    // every other path refuses a client without a verified certificate.
    to.clientCerts = support::tls::ClientCerts::RequestAny;
    // Clients resume TLS sessions on new connections (libcurl shares them between handles); a
    // server that verifies peers must name its session context, or OpenSSL aborts such a
    // handshake with an internal-error alert.
    to.sessionContext = "kubeapi";
  }
  if (Error e = support::tls::ConfigureServer(s.tls->native_handle(), to)) {
    return Error::New("listen on " + where + ": " + e.Text());
  }
  engine::ServerOptions opts;
  opts.maxHeaderBytes = kMaxHeader;
  opts.maxBodyBytes = s.cfg.maxBody;
  opts.readTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTimeout);
  opts.maxConnections = s.cfg.maxConnections;
  s.pool = std::make_shared<engine::WorkerPool>(s.cfg.workers);
  s.server = std::make_unique<engine::Server>(
      [&s](engine::Request& in, engine::Response& out) { return s.serve(in, out); }, opts);
  auto l = s.server->Listen("tcp", where);
  if (!l.ok()) return Error::New("listen on " + where + ": " + l.error().Text());
  s.server->Start(*l, s.tls);
  return Error();
}

void HTTPSServer::Shutdown() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  if (s.server) s.server->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownGrace));
  s.server.reset();
  s.pool.reset();
}

}  // namespace kubeapi::server
