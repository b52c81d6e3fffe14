#include "portreeve/util/engine.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "portreeve/util/log.h"

namespace portreeve::util {

namespace asio = boost::asio;
namespace shttp = support::http;

namespace {

// Held back by the engine below this size; headers may still change until then.
constexpr size_t kHeldBack = 4096;

std::optional<TLSState> tlsState(SSL* ssl) {
  if (!ssl) return std::nullopt;
  TLSState st;
  st.version = SSL_get_version(ssl);
  st.cipher = SSL_get_cipher_name(ssl);
  auto der = [](X509* x) {
    int len = i2d_X509(x, nullptr);
    std::string out(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
    if (len > 0) i2d_X509(x, &p);
    return out;
  };
  if (X509* leaf = SSL_get1_peer_certificate(ssl)) {
    st.peerCertificates.push_back(der(leaf));
    X509_free(leaf);
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); i++) st.peerCertificates.push_back(der(sk_X509_value(chain, i)));
    }
  }
  return st;
}

class engineBody : public Body {
 public:
  engineBody(shttp::Request& req, asio::any_io_executor ex) : req_(req), ex_(std::move(ex)) {}
  support::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t(0);
    return shttp::RunOnLoop<support::Result<size_t>>(ex_, [&] { return req_.Read(buf, n); });
  }
  asio::awaitable<support::Result<size_t>> ReadAsync(char* buf, size_t n) override {
    if (n == 0) co_return size_t(0);
    co_return co_await req_.Read(buf, n);
  }

 private:
  shttp::Request& req_;
  asio::any_io_executor ex_;
};

// A taken-over connection used from blocking code: every call waits for the loop.
class blockingConn : public Conn {
 public:
  blockingConn(std::shared_ptr<shttp::TakenOver> t, asio::any_io_executor ex) : t_(std::move(t)), ex_(std::move(ex)) {}
  ~blockingConn() override {
    if (t_) Close();
  }
  std::shared_ptr<shttp::TakenOver> Release() override { return std::move(t_); }
  support::Result<size_t> Read(char* buf, size_t n) override {
    auto t = t_;
    return shttp::RunOnLoop<support::Result<size_t>>(ex_, [t, buf, n] { return t->Read(buf, n); });
  }
  support::Error Write(std::string_view data) override {
    auto t = t_;
    return shttp::RunOnLoop<support::Error>(ex_, [t, data] { return t->Write(data); });
  }
  void CloseWrite() override {
    asio::post(ex_, [t = t_] { t->CloseWrite(); });
  }
  void Close() override {
    asio::post(ex_, [t = t_] { t->Close(); });
  }

 private:
  std::shared_ptr<shttp::TakenOver> t_;
  asio::any_io_executor ex_;
};

class engineWriter : public ResponseWriter, public Flusher, public Hijacker {
 public:
  engineWriter(shttp::Response& resp, asio::any_io_executor ex) : resp_(resp), ex_(std::move(ex)) {}

  Header& Hdr() override { return h_; }

  void WriteHeader(int code) override {
    if (hijacked_ || status_ != 0) return;
    if (code < 100 || code > 999) code = 500;
    if (code >= 100 && code < 200 && code != 101) return;  // interim answers are not forwarded
    status_ = code;
  }

  support::Result<size_t> Write(std::string_view data) override {
    if (auto err = beginWrite(data.size())) return err;
    auto err = shttp::RunOnLoop<support::Error>(ex_, [&] { return resp_.Write(data); });
    if (err) return err;
    return data.size();
  }

  asio::awaitable<support::Result<size_t>> WriteAsync(std::string_view data) override {
    if (auto err = beginWrite(data.size())) co_return err;
    if (auto err = co_await resp_.Write(data)) co_return err;
    co_return data.size();
  }

  void Flush() override {
    if (beginFlush()) (void)shttp::RunOnLoop<support::Error>(ex_, [&] { return resp_.Flush(); });
  }

  asio::awaitable<void> FlushAsync() override {
    if (beginFlush()) (void)co_await resp_.Flush();
  }

  support::Result<std::shared_ptr<shttp::TakenOver>> TakeOver() override {
    if (hijacked_) return support::Error::New("http: connection has been hijacked");
    if (sent_) return support::Error::New("http: Hijack after response was written");
    auto t = resp_.TakeOver();
    if (!t.ok()) return t.error();
    hijacked_ = true;
    return std::shared_ptr<shttp::TakenOver>(std::move(*t));
  }

  support::Result<std::unique_ptr<Conn>> Hijack() override {
    using taken = support::Result<std::shared_ptr<shttp::TakenOver>>;
    auto t = shttp::RunOnLoop<taken>(ex_, [&]() -> asio::awaitable<taken> { co_return TakeOver(); });
    if (!t.ok()) return t.error();
    return std::unique_ptr<Conn>(std::make_unique<blockingConn>(std::move(*t), ex_));
  }

  // After the handler: the header as it stands now, for the engine to complete the answer. No
  // one reads it here any more, so its values move over.
  void Finish() {
    if (hijacked_) return;
    if (status_ == 0) WriteHeader(200);
    syncHeader(true);
  }

 private:
  // What every body write does before the bytes go to the engine.
  support::Error beginWrite(size_t n) {
    if (hijacked_) return support::Error::New("http: connection has been hijacked");
    if (status_ == 0) WriteHeader(200);
    resp_.WriteHeader(status_);
    if (!sent_ && written_ + n > kHeldBack) syncHeader();
    written_ += n;
    return {};
  }

  // Whether a flush has anything to push: the header goes to the engine first.
  bool beginFlush() {
    if (hijacked_) return false;
    if (status_ == 0) WriteHeader(200);
    syncHeader();
    return true;
  }

  // Hands the header to the engine; it goes out with the first bytes the engine sends. The
  // values move over when the handler is done with the header.
  void syncHeader(bool handlerDone = false) {
    if (sent_) return;
    sent_ = true;
    auto& f = resp_.Header();
    f = shttp::Fields();
    for (auto& [k, vs] : h_.Map()) {
      for (auto& v : vs) f.Add(k, handlerDone ? std::move(v) : v);
    }
    resp_.WriteHeader(status_);
  }

  shttp::Response& resp_;
  asio::any_io_executor ex_;
  Header h_;
  int status_ = 0;
  size_t written_ = 0;
  bool sent_ = false;
  bool hijacked_ = false;
};

// Fills r from the engine's request; false when the target cannot be parsed.
bool fillRequest(Request& r, const shttp::Request& req) {
  r.Method = std::string(req.Method());
  r.RequestURI = std::string(req.Target());
  r.ProtoMajor = 1;
  r.ProtoMinor = req.Version() >= 11 ? 1 : 0;
  r.Proto = r.ProtoMinor == 1 ? "HTTP/1.1" : "HTTP/1.0";
  r.RemoteAddr = std::string(req.RemoteAddr());
  r.TLS = tlsState(req.TLS());
  for (const auto& [name, value] : req.Header().Entries()) {
    if (boost::beast::iequals(name, "host")) {
      r.Host = value;
    } else if (!boost::beast::iequals(name, "expect")) {
      r.Hdr.Add(name, value);
    }
  }
  auto u = ParseRequestURI(r.RequestURI);
  if (!u.ok()) return false;
  r.Url = std::move(*u);
  if (!r.Url.Host.empty()) r.Host = r.Url.Host;
  if (req.Chunked()) {
    r.ContentLength = -1;
  } else if (auto len = req.ContentLength()) {
    r.ContentLength = static_cast<int64_t>(*len);
  }
  return true;
}

// Refuses a request whose target cannot be parsed, as the connection's last answer, like a
// request whose head cannot be read.
asio::awaitable<void> refuseTarget(shttp::Response& resp) {
  auto t = resp.TakeOver();
  if (!t.ok()) co_return;
  (void)co_await (*t)->Write(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request: malformed request target");
  (*t)->Close();
}

// GCC 12 misreads the release of a coroutine frame it allocated itself as a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> serve(Handler& h, shttp::WorkerPool& pool, shttp::Request& req, shttp::Response& resp) {
  auto ex = co_await asio::this_coro::executor;
  Request r;
  if (!fillRequest(r, req)) {
    co_await refuseTarget(resp);
    co_return;
  }
  r.body = std::make_shared<engineBody>(req, ex);
  engineWriter w(resp, ex);
  Async x{static_cast<asio::io_context&>(ex.context()), pool};
  if (co_await h.ServeAsync(w, r, x)) {
    w.Finish();
    co_return;
  }
  co_await pool.Run([&] {
    h.ServeHTTP(w, r);
    w.Finish();
  });
}

}  // namespace

shttp::Handler EngineHandler(std::shared_ptr<Handler> h, std::shared_ptr<shttp::WorkerPool> pool) {
  return [h = std::move(h), pool = std::move(pool)](shttp::Request& req, shttp::Response& resp) {
    return serve(*h, *pool, req, resp);
  };
}
#pragma GCC diagnostic pop

shttp::ServerOptions EngineOptions() {
  shttp::ServerOptions o;
  o.maxHeaderBytes = kMaxHeaderBytes;
  o.reasonPhrase = StatusText;  // the proxy's own table: "413 Request Entity Too Large", "299 "
  o.errorLog = [](std::string_view line) { LogLine(__FILE__, __LINE__, line); };
  return o;
}

}  // namespace portreeve::util
