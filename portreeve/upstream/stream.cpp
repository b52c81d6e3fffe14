#include "portreeve/upstream/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "portreeve/util/url.h"
#include "support/http/server.h"
#include "tallowfen/pkg/crypto/crypto.h"

namespace portreeve::upstream {

namespace asio = boost::asio;

namespace {

support::Error timeoutError(std::string text) { return support::Error::WithPayload(std::move(text), support::Timeout{}); }

int msUntil(Deadline d) {
  if (d == kNoDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left) + 1;
}

// Waits until fd is ready for events; false when the deadline passed first.
bool waitFor(int fd, short events, Deadline d) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = msUntil(d);
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unexpected EOF";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

short pollEvents(Want w) { return w == Want::Write ? POLLOUT : POLLIN; }

// The readiness an OpenSSL call that could not go on waits for.
Want wantOf(int sslErr) { return sslErr == SSL_ERROR_WANT_WRITE ? Want::Write : Want::Read; }

class plainStream : public Stream {
 public:
  explicit plainStream(int fd) : Stream(fd) {}
  support::Result<size_t> TryRead(char* buf, size_t n, Want* want) override {
    *want = Want::Nothing;
    for (;;) {
      ssize_t k = ::recv(fd_, buf, n, 0);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return support::ErrnoError("read", errno);
      *want = Want::Read;
      return size_t(0);
    }
  }
  support::Result<size_t> TryWrite(std::string_view data, Want* want) override {
    *want = Want::Nothing;
    for (;;) {
      ssize_t k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return support::ErrnoError("write", errno);
      *want = Want::Write;
      return size_t(0);
    }
  }
};

// OpenSSL objects are not safe for use by two threads at once, while WebSocket copies read and
// write one connection from two threads: each OpenSSL call holds the lock, waiting does not.
class tlsStream : public Stream {
 public:
  tlsStream(int fd, SSL* ssl) : Stream(fd), ssl_(ssl) {}
  ~tlsStream() override { SSL_free(ssl_); }

  support::Result<size_t> TryRead(char* buf, size_t n, Want* want) override {
    *want = Want::Nothing;
    std::lock_guard<std::mutex> lock(mu_);
    ERR_clear_error();
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return got;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) return size_t(0);
    if (err == SSL_ERROR_SYSCALL && errno == 0) return support::Error::New("unexpected EOF");
    if (err == SSL_ERROR_SYSCALL) return support::ErrnoError("read", errno);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return support::Error::New("tls: " + opensslError());
    *want = wantOf(err);
    return size_t(0);
  }

  support::Result<size_t> TryWrite(std::string_view data, Want* want) override {
    *want = Want::Nothing;
    std::lock_guard<std::mutex> lock(mu_);
    ERR_clear_error();
    size_t put = 0;
    int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
    if (r == 1) return put;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_SYSCALL) return support::ErrnoError("write", errno ? errno : EPIPE);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return support::Error::New("tls: " + opensslError());
    *want = wantOf(err);
    return size_t(0);
  }

  std::string ALPN() const override {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : "";
  }

  // One step of the client handshake: done (no error, *want Nothing), waiting, or failed.
  support::Error TryHandshake(Want* want) {
    *want = Want::Nothing;
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return {};
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      *want = wantOf(err);
      return {};
    }
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
      return support::Error::New(std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(v));
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) return support::ErrnoError("tls handshake", errno);
    return support::Error::New("tls: " + opensslError());
  }

  support::Error Handshake(Deadline d) {
    for (;;) {
      Want want;
      if (auto err = TryHandshake(&want)) return err;
      if (want == Want::Nothing) return {};
      if (!waitFor(fd_, pollEvents(want), d)) return handshakeTimeout();
    }
  }

  static support::Error handshakeTimeout() { return timeoutError("net/http: TLS handshake timeout"); }

 private:
  SSL* ssl_;
  std::mutex mu_;
};

struct addrinfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

bool IsTimeout(const support::Error& err) { return err && err.As<support::Timeout>() != nullptr; }

Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

support::Result<size_t> Stream::Read(char* buf, size_t n, Deadline d) {
  for (;;) {
    Want want;
    auto r = TryRead(buf, n, &want);
    if (!r.ok() || want == Want::Nothing) return r;
    if (!waitFor(fd_, pollEvents(want), d)) return timeoutError("read: i/o timeout");
  }
}

support::Error Stream::Write(std::string_view data, Deadline d) {
  while (!data.empty()) {
    Want want;
    auto r = TryWrite(data, &want);
    if (!r.ok()) return r.error();
    data.remove_prefix(*r);
    if (want != Want::Nothing && !waitFor(fd_, pollEvents(want), d)) return timeoutError("write: i/o timeout");
  }
  return {};
}

bool Stream::PeerActive() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

void Stream::Shutdown() const { ::shutdown(fd_, SHUT_RDWR); }
void Stream::CloseWrite() const { ::shutdown(fd_, SHUT_WR); }

namespace {

using addrList = std::unique_ptr<addrinfo, addrinfoFree>;

// Resolves host and port (blocking: it may ask name servers).
support::Result<addrList> resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    hints.ai_flags = 0;  // loopback-only namespaces have no configured address for AI_ADDRCONFIG
    gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  }
  if (gai != 0) return support::Error::New(fmt::format("dial tcp: lookup {}: {}", host, gai_strerror(gai)));
  return addrList(res);
}

// Whether host is an IP address, which resolves without asking anyone.
bool numericHost(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string dialWhere(const addrinfo* a, const std::string& port) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (a->ai_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, ip, sizeof ip);
  if (a->ai_family == AF_INET6) inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, ip, sizeof ip);
  return fmt::format("dial tcp {}", util::JoinHostPort(ip, port));
}

// Starts a non-blocking connect to a; *pending tells that it is still under way.
support::Result<int> startConnect(const addrinfo* a, const std::string& where, bool* pending) {
  *pending = false;
  int s = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return support::ErrnoError(where + ": socket", errno);
  if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) return s;
  if (errno == EINPROGRESS) {
    *pending = true;
    return s;
  }
  int e = errno;
  ::close(s);
  return support::ErrnoError(where + ": connect", e);
}

// The outcome of a connect that was under way and has become writable.
support::Error finishConnect(int s, const std::string& where) {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr == 0) return {};
  return support::ErrnoError(where + ": connect", soErr);
}

std::unique_ptr<Stream> connected(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = 30;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  return std::unique_ptr<Stream>(new plainStream(fd));
}

// A TLS layer over an open plain connection, set up for o (server name, verification, ALPN);
// the handshake is still to run.
support::Result<std::unique_ptr<tlsStream>> newTLS(std::unique_ptr<Stream> plain, const std::string& host,
                                                   const DialOptions& o) {
  SSL* ssl = SSL_new(o.tls.get());
  if (!ssl) return support::Error::New("tls: " + opensslError());
  int fd = plain->release();
  auto ts = std::make_unique<tlsStream>(fd, ssl);
  SSL_set_fd(ssl, fd);
  std::string name = o.serverName.empty() ? host : o.serverName;
  if (numericHost(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  if (!o.alpn.empty()) {
    std::string wire;
    for (const auto& p : o.alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  return ts;
}

}  // namespace

support::Result<std::unique_ptr<Stream>> Dial(const std::string& host, const std::string& port, const DialOptions& o) {
  std::string addr = util::JoinHostPort(host, port);
  Deadline deadline = Clock::now() + o.connectTimeout;
  auto list = resolve(host, port);
  if (!list.ok()) return list.error();
  support::Error last;
  int fd = -1;
  for (addrinfo* a = list->get(); a; a = a->ai_next) {
    std::string where = dialWhere(a, port);
    bool pending = false;
    auto s = startConnect(a, where, &pending);
    if (!s.ok()) {
      last = s.error();
      continue;
    }
    if (pending) {
      if (!waitFor(*s, POLLOUT, deadline)) {
        ::close(*s);
        last = timeoutError(where + ": i/o timeout");
        break;
      }
      if (auto err = finishConnect(*s, where)) {
        ::close(*s);
        last = err;
        continue;
      }
    }
    fd = *s;
    break;
  }
  if (fd < 0) return last ? last : support::Error::New(fmt::format("dial tcp {}: no address", addr));
  std::unique_ptr<Stream> plain = connected(fd);
  if (!o.tls) return plain;
  return StartTLS(std::move(plain), host, o, std::min(deadline, Clock::now() + o.handshakeTimeout));
}

support::Result<std::unique_ptr<Stream>> StartTLS(std::unique_ptr<Stream> plain, const std::string& host,
                                                  const DialOptions& o, Deadline deadline) {
  auto ts = newTLS(std::move(plain), host, o);
  if (!ts.ok()) return ts.error();
  if (auto err = (*ts)->Handshake(deadline)) return err;
  return std::unique_ptr<Stream>(std::move(*ts));
}

// The deadline of the operation under way, watched by one timer per stream. The timer is armed at
// the first deadline and moved only to an earlier one; when it fires, it cancels the socket's
// pending operations if the deadline in force has passed, and otherwise sleeps until that
// deadline. Setting and clearing the deadline of each operation costs no timer operation, so an
// answer awaited under the response-header time-out costs nothing more than one awaited without.
class AsyncStream::watchdog : public std::enable_shared_from_this<watchdog> {
 public:
  watchdog(asio::io_context& ioc, asio::posix::stream_descriptor& d) : d_(d), timer_(ioc) {}

  // The operation that follows ends by d.
  void Begin(Deadline d) {
    by_ = d;
    fired_ = false;
    if (d < armedAt_) arm(d);
  }
  // Whether the operation was cancelled because its deadline passed.
  bool End() {
    by_ = kNoDeadline;
    return fired_;
  }

 private:
  void arm(Deadline at) {
    armedAt_ = at;
    timer_.expires_at(at);  // a wait for a later time ends as aborted, or finds itself moved
    timer_.async_wait([w = weak_from_this(), at](const boost::system::error_code& ec) {
      if (auto self = w.lock()) self->expired(ec, at);
    });
  }

  void expired(const boost::system::error_code& ec, Deadline at) {
    if (ec || at != armedAt_) return;  // moved to an earlier time, or stopped
    armedAt_ = kNoDeadline;
    if (by_ == kNoDeadline) return;  // nothing under way: armed again by the next deadline
    if (Clock::now() < by_) return arm(by_);
    fired_ = true;
    boost::system::error_code ignored;
    d_.cancel(ignored);
  }

  asio::posix::stream_descriptor& d_;
  asio::steady_timer timer_;
  Deadline by_ = kNoDeadline;       // of the operation under way
  Deadline armedAt_ = kNoDeadline;  // when the timer fires; kNoDeadline: it waits for nothing
  bool fired_ = false;
};

AsyncStream::AsyncStream(std::unique_ptr<Stream> s, asio::io_context& ioc)
    : s_(std::move(s)), ioc_(ioc), d_(ioc, s_->fd()), plain_(dynamic_cast<plainStream*>(s_.get()) != nullptr) {}

AsyncStream::~AsyncStream() {
  watch_.reset();  // stops the timer before the socket goes
  d_.release();    // the stream closes its own socket
}

std::unique_ptr<Stream> AsyncStream::Release() {
  watch_.reset();
  d_.release();
  return std::move(s_);
}

AsyncStream::watchdog& AsyncStream::watch() {
  if (!watch_) watch_ = std::make_shared<watchdog>(ioc_, d_);
  return *watch_;
}

// GCC 12 misreads the release of a coroutine frame it allocated itself as a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<bool> AsyncStream::Wait(Want w, Deadline d) {
  auto type = w == Want::Write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
  auto tok = asio::as_tuple(asio::use_awaitable);
  if (d == kNoDeadline) {
    // An error, or a cancellation for the deadline of another operation, shows in the attempt
    // that follows.
    (void)co_await d_.async_wait(type, tok);
    co_return true;
  }
  if (Clock::now() >= d) co_return false;
  watch().Begin(d);
  (void)co_await d_.async_wait(type, tok);
  co_return !watch().End();
}

asio::awaitable<support::Result<size_t>> AsyncStream::Read(char* buf, size_t n, Deadline d) {
  if (plain_ && (d == kNoDeadline || Clock::now() < d)) co_return co_await readPlain(buf, n, d);
  for (;;) {
    Want want;
    auto r = s_->TryRead(buf, n, &want);
    if (!r.ok() || want == Want::Nothing) co_return r;
    if (!co_await Wait(want, d)) co_return timeoutError("read: i/o timeout");
  }
}

// A plain socket is read by the reactor itself: the read is tried at once and, when nothing has
// come, waits on the socket's standing registration. Waiting for readiness and reading after it
// would re-register the socket with the reactor on every wait.
asio::awaitable<support::Result<size_t>> AsyncStream::readPlain(char* buf, size_t n, Deadline d) {
  if (d != kNoDeadline) watch().Begin(d);
  for (;;) {
    auto [ec, got] = co_await d_.async_read_some(asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    bool timedOut = d != kNoDeadline && watch().End();
    // Bytes that came as the deadline passed are kept: a flush-interval deadline goes on reading.
    if (got > 0) co_return got;
    if (timedOut) co_return timeoutError("read: i/o timeout");
    if (ec == asio::error::operation_aborted) {
      // Cancelled for the deadline of a write under way at the same time: this read goes on.
      if (d != kNoDeadline) watch().Begin(d);
      continue;
    }
    if (ec == asio::error::eof) co_return size_t(0);
    if (ec) co_return support::ErrnoError("read", ec.value());
    co_return got;
  }
}

asio::awaitable<support::Error> AsyncStream::Write(std::string_view data, Deadline d) {
  while (!data.empty()) {
    Want want;
    auto r = s_->TryWrite(data, &want);
    if (!r.ok()) co_return r.error();
    data.remove_prefix(*r);
    if (want != Want::Nothing && !co_await Wait(want, d)) co_return timeoutError("write: i/o timeout");
  }
  co_return support::Error();
}

asio::awaitable<support::Result<std::unique_ptr<AsyncStream>>> DialAsync(asio::io_context& ioc, const std::string& host,
                                                                          const std::string& port, const DialOptions& o,
                                                                          support::http::WorkerPool& pool) {
  using out = support::Result<std::unique_ptr<AsyncStream>>;
  std::string addr = util::JoinHostPort(host, port);
  Deadline deadline = Clock::now() + o.connectTimeout;
  support::Result<addrList> list = support::Error();
  if (numericHost(host)) {
    list = resolve(host, port);
  } else {
    list = co_await pool.Run([&] { return resolve(host, port); });
  }
  if (!list.ok()) co_return out(list.error());
  support::Error last;
  std::unique_ptr<AsyncStream> conn;
  for (addrinfo* a = list->get(); a; a = a->ai_next) {
    std::string where = dialWhere(a, port);
    bool pending = false;
    auto s = startConnect(a, where, &pending);
    if (!s.ok()) {
      last = s.error();
      continue;
    }
    auto c = std::make_unique<AsyncStream>(connected(*s), ioc);
    if (pending) {
      if (!co_await c->Wait(Want::Write, deadline)) {
        last = timeoutError(where + ": i/o timeout");
        break;
      }
      if (auto err = finishConnect(*s, where)) {
        last = err;
        continue;
      }
    }
    conn = std::move(c);
    break;
  }
  if (!conn) co_return out(last ? last : support::Error::New(fmt::format("dial tcp {}: no address", addr)));
  if (!o.tls) co_return out(std::move(conn));

  auto ts = newTLS(conn->Release(), host, o);
  if (!ts.ok()) co_return out(ts.error());
  tlsStream* raw = ts->get();
  conn = std::make_unique<AsyncStream>(std::unique_ptr<Stream>(std::move(*ts)), ioc);
  Deadline hsDeadline = std::min(deadline, Clock::now() + o.handshakeTimeout);
  for (;;) {
    Want want;
    if (auto err = raw->TryHandshake(&want)) co_return out(err);
    if (want == Want::Nothing) break;
    if (!co_await conn->Wait(want, hsDeadline)) co_return out(tlsStream::handshakeTimeout());
  }
  co_return out(std::move(conn));
}
#pragma GCC diagnostic pop

support::Result<std::shared_ptr<SSL_CTX>> NewClientTLSContext(X509_STORE* store, bool applyDefaults) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) {
    if (store) X509_STORE_free(store);
    return support::Error::New("tls: " + opensslError());
  }
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  if (store) {
    SSL_CTX_set_cert_store(raw, store);
  } else {
    SSL_CTX_set_default_verify_paths(raw);
  }
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT);
  if (applyDefaults) {
    tallowfen::crypto::TLSConfig c;
    tallowfen::crypto::ApplyTLSDefaults(c);
    c.PreferServerCipherSuites = false;
    if (auto err = tallowfen::crypto::ConfigureContext(raw, c)) return err;
  } else {
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  }
  return ctx;
}

}  // namespace portreeve::upstream
