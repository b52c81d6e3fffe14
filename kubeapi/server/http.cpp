#include "kubeapi/server/http.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/http/framing.h"

namespace kubeapi::server {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using support::Error;

namespace {

constexpr size_t kMaxHeader = 64u << 10;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
      out.emplace(PercentDecode(k), PercentDecode(v));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Request::Query(const std::string& key, const std::string& def) const {
  auto it = query.find(key);
  return it == query.end() ? def : it->second;
}

struct HTTPSServer::Impl {
  HTTPSConfig cfg;
  Handler handler;
  TokenAuthenticator tokens;
  net::io_context ioc{1};
  ssl::context tls{ssl::context::tls_server};
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread acceptThread;
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> liveFds;
  size_t liveCount = 0;
  std::atomic<bool> stopping{false};

  void accept();
  void serve(tcp::socket sock);
};

namespace {

class ChunkWriter : public StreamWriter {
 public:
  ChunkWriter(ssl::stream<tcp::socket>& s, std::atomic<bool>& stopping) : s_(s), stopping_(stopping) {}
  bool Write(std::string_view data) override {
    if (failed_ || stopping_) return false;
    if (data.empty()) return true;
    beast::error_code ec;
    net::write(s_, http::make_chunk(net::buffer(data.data(), data.size())), ec);
    if (ec) failed_ = true;
    return !failed_;
  }
  bool Alive() override {
    if (failed_ || stopping_) return false;
    pollfd p{s_.next_layer().native_handle(), POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) failed_ = true;
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  ssl::stream<tcp::socket>& s_;
  std::atomic<bool>& stopping_;
  bool failed_ = false;
};

}  // namespace

void HTTPSServer::Impl::accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec || stopping) return;
    {
      std::lock_guard lock(mu);
      if (liveCount >= cfg.maxConnections) {
        sock.close();
        accept();
        return;
      }
      liveCount++;
      liveFds.insert(sock.native_handle());
    }
    std::thread([this, s = std::move(sock)]() mutable { serve(std::move(s)); }).detach();
    accept();
  });
}

void HTTPSServer::Impl::serve(tcp::socket sock) {
  int fd = sock.native_handle();
  timeval idle{300, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
  {
    ssl::stream<tcp::socket> stream(std::move(sock), tls);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    User user;
    if (!ec) {
      SSL* s = stream.native_handle();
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
    }
    beast::flat_buffer buf;
    while (!ec && !stopping) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeader);
      parser.body_limit(cfg.maxBody);
      // Answers a request that cannot be read, and ends the connection.
      auto refuse = [&stream](http::status status, const std::string& reason, const std::string& message) {
        http::response<http::string_body> res{status, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = statusBody(static_cast<int>(status), reason, message);
        res.keep_alive(false);
        res.prepare_payload();
        beast::error_code wec;
        http::write(stream, res, wec);
      };
      http::read_header(stream, buf, parser, ec);
      if (!ec) {
        // The body's framing is checked before any of it is read.
        auto framing = support::http::CheckRequestFraming(parser.get(), parser.get().version(), parser.chunked());
        if (framing == support::http::Framing::NotImplemented) {
          refuse(http::status::not_implemented, "NotImplemented", "unsupported transfer encoding");
          break;
        }
        if (framing != support::http::Framing::Ok) {
          refuse(http::status::bad_request, "BadRequest", "invalid transfer encoding");
          break;
        }
        http::read(stream, buf, parser, ec);
      }
      if (ec == http::error::body_limit) {
        refuse(http::status::payload_too_large, "RequestEntityTooLarge", "the request body is larger than the limit");
        break;
      }
      // A message the parser refuses (bad header, length or chunk) is answered; a client that went
      // away mid-message or between messages is not.
      if (ec && ec.category() == beast::error_code(http::error::bad_version).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message)
        refuse(http::status::bad_request, "BadRequest", "malformed request: " + ec.message());
      if (ec) break;
      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      std::string_view target = msg.target();
      size_t q = target.find('?');
      std::string_view rawPath = target.substr(0, q);
      if (q != std::string_view::npos) splitQuery(target.substr(q + 1), req.query);
      req.path = PercentDecode(rawPath);
      size_t start = 1;
      while (start <= rawPath.size()) {
        size_t slash = rawPath.find('/', start);
        std::string_view seg = rawPath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!seg.empty()) req.segments.push_back(PercentDecode(seg));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      req.accept = std::string(msg[http::field::accept]);
      req.contentType = std::string(msg[http::field::content_type]);
      req.body = std::move(msg.body());
      req.user = user;
      bool keepAlive = msg.keep_alive();
      // A verified client certificate wins; otherwise a bearer token names the user, and a token
      // that is presented but not accepted is refused even where anonymous requests would pass.
      bool badToken = false;
      std::string_view authorization = msg[http::field::authorization];
      if (!user.authenticated && authorization.size() > 7 && beast::iequals(authorization.substr(0, 7), "Bearer ")) {
        req.user = tokens ? tokens(authorization.substr(7)) : User{};
        badToken = !req.user.authenticated;
      }

      Response resp;
      if (badToken || (!req.user.authenticated && !anonymousAllowed(req.path))) {
        resp.status = 401;
        resp.body = statusBody(401, "Unauthorized", "Unauthorized");
      } else {
        try {
          resp = handler(req);
        } catch (const std::exception& e) {
          resp = Response{500, "application/json", statusBody(500, "InternalError", "internal error"), nullptr};
        }
      }
      if (resp.stream) {
        http::response<http::empty_body> head{static_cast<http::status>(resp.status), 11};
        head.set(http::field::content_type, resp.contentType);
        head.set(http::field::cache_control, "no-cache, private");
        head.chunked(true);
        head.keep_alive(false);
        http::response_serializer<http::empty_body> sr{head};
        http::write_header(stream, sr, ec);
        if (ec) break;
        ChunkWriter w(stream, stopping);
        try {
          resp.stream(w);
        } catch (const std::exception&) {
          break;  // the answer is cut short; the client sees the stream end without its last chunk
        }
        if (!w.failed()) net::write(stream, http::make_chunk_last(), ec);
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(resp.status), 11};
      res.set(http::field::content_type, resp.contentType);
      res.set(http::field::cache_control, "no-cache, private");
      res.body() = std::move(resp.body);
      res.keep_alive(keepAlive);
      res.prepare_payload();
      http::write(stream, res, ec);
      if (!keepAlive) break;
    }
    beast::error_code ignored;
    stream.shutdown(ignored);
    stream.next_layer().close(ignored);
  }
  std::lock_guard lock(mu);
  liveFds.erase(fd);
  liveCount--;
  cv.notify_all();
}

HTTPSServer::HTTPSServer(HTTPSConfig cfg, Handler handler, TokenAuthenticator tokens) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(cfg);
  impl_->handler = std::move(handler);
  impl_->tokens = std::move(tokens);
}

HTTPSServer::~HTTPSServer() { Shutdown(); }

Error HTTPSServer::Start() {
  Impl& s = *impl_;
  try {
    s.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    s.tls.use_certificate_chain_file(s.cfg.certFile);
    s.tls.use_private_key_file(s.cfg.keyFile, ssl::context::pem);
    if (!s.cfg.clientCAFile.empty()) {
      s.tls.load_verify_file(s.cfg.clientCAFile);
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.cfg.clientCAFile.c_str());
      if (names) SSL_CTX_set_client_CA_list(s.tls.native_handle(), names);
      // Ask for a certificate without requiring one: /version and the health checks stay open,
      // every other path refuses a client without a verified certificate.
      s.tls.set_verify_mode(ssl::verify_peer);
      // Clients resume TLS sessions on new connections (libcurl shares them between handles); a
      // server that verifies peers must name its session context, or OpenSSL aborts such a
      // handshake with an internal-error alert.
      static const unsigned char kSessionContext[] = "kubeapi";
      SSL_CTX_set_session_id_context(s.tls.native_handle(), kSessionContext, sizeof kSessionContext - 1);
      SSL_CTX_set_verify(s.tls.native_handle(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }
    s.acceptor = std::make_unique<tcp::acceptor>(s.ioc);
    tcp::endpoint ep(net::ip::make_address(s.cfg.address), static_cast<unsigned short>(s.cfg.port));
    s.acceptor->open(ep.protocol());
    s.acceptor->set_option(net::socket_base::reuse_address(true));
    s.acceptor->bind(ep);
    s.acceptor->listen();
  } catch (const std::exception& e) {
    return Error::New(std::string("listen on ") + s.cfg.address + ":" + std::to_string(s.cfg.port) + ": " + e.what());
  }
  s.accept();
  s.acceptThread = std::thread([&s] { s.ioc.run(); });
  return Error();
}

void HTTPSServer::Shutdown() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  net::post(s.ioc, [&s] {
    beast::error_code ec;
    if (s.acceptor) s.acceptor->close(ec);
  });
  s.ioc.stop();
  if (s.acceptThread.joinable()) s.acceptThread.join();
  std::unique_lock lock(s.mu);
  for (int fd : s.liveFds) ::shutdown(fd, SHUT_RDWR);
  s.cv.wait(lock, [&s] { return s.liveCount == 0; });
}

}  // namespace kubeapi::server
