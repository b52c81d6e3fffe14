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

#include <fmt/format.h>

#include "portreeve/util/url.h"
#include "tallowfen/pkg/crypto/crypto.h"

namespace portreeve::upstream {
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

class plainStream : public Stream {
 public:
  explicit plainStream(int fd) : Stream(fd) {}
  support::Result<size_t> Read(char* buf, size_t n, Deadline d) override {
    for (;;) {
      ssize_t k = ::recv(fd_, buf, n, 0);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return support::ErrnoError("read", errno);
      if (!waitFor(fd_, POLLIN, d)) return timeoutError("read: i/o timeout");
    }
  }
  support::Error Write(std::string_view data, Deadline d) override {
    while (!data.empty()) {
      ssize_t k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (k >= 0) {
        data.remove_prefix(static_cast<size_t>(k));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return support::ErrnoError("write", errno);
      if (!waitFor(fd_, POLLOUT, d)) return timeoutError("write: i/o timeout");
    }
    return {};
  }
};

// OpenSSL objects are not safe for use by two threads at once, while WebSocket copies read and
// write one connection from two threads: each OpenSSL call holds the lock, waiting does not.
class tlsStream : public Stream {
 public:
  tlsStream(int fd, SSL* ssl) : Stream(fd), ssl_(ssl) {}
  ~tlsStream() override { SSL_free(ssl_); }

  support::Result<size_t> Read(char* buf, size_t n, Deadline d) override {
    for (;;) {
      int err;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ERR_clear_error();
        size_t got = 0;
        int r = SSL_read_ex(ssl_, buf, n, &got);
        if (r == 1) return got;
        err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_ZERO_RETURN) return size_t(0);
        if (err == SSL_ERROR_SYSCALL && errno == 0) return support::Error::New("unexpected EOF");
        if (err == SSL_ERROR_SYSCALL) return support::ErrnoError("read", errno);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return support::Error::New("tls: " + opensslError());
      }
      if (!waitFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d)) return timeoutError("read: i/o timeout");
    }
  }

  support::Error Write(std::string_view data, Deadline d) override {
    while (!data.empty()) {
      int err;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ERR_clear_error();
        size_t put = 0;
        int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
        if (r == 1) {
          data.remove_prefix(put);
          continue;
        }
        err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_SYSCALL) return support::ErrnoError("write", errno ? errno : EPIPE);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return support::Error::New("tls: " + opensslError());
      }
      if (!waitFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d)) return timeoutError("write: i/o timeout");
    }
    return {};
  }

  std::string ALPN() const override {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : "";
  }

  support::Error Handshake(Deadline d) {
    for (;;) {
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      if (r == 1) return {};
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d)) {
          return timeoutError("net/http: TLS handshake timeout");
        }
        continue;
      }
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        return support::Error::New(std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(v));
      }
      if (err == SSL_ERROR_SYSCALL && errno != 0) return support::ErrnoError("tls handshake", errno);
      return support::Error::New("tls: " + opensslError());
    }
  }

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

bool Stream::PeerActive() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

void Stream::Shutdown() const { ::shutdown(fd_, SHUT_RDWR); }
void Stream::CloseWrite() const { ::shutdown(fd_, SHUT_WR); }

support::Result<std::unique_ptr<Stream>> Dial(const std::string& host, const std::string& port, const DialOptions& o) {
  std::string addr = util::JoinHostPort(host, port);
  Deadline deadline = Clock::now() + o.connectTimeout;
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
  std::unique_ptr<addrinfo, addrinfoFree> list(res);
  support::Error last;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char ip[INET6_ADDRSTRLEN] = "";
    if (a->ai_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, ip, sizeof ip);
    if (a->ai_family == AF_INET6) inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, ip, sizeof ip);
    std::string where = fmt::format("dial tcp {}", util::JoinHostPort(ip, port));
    int s = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      last = support::ErrnoError(where + ": socket", errno);
      continue;
    }
    int r = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      if (!waitFor(s, POLLOUT, deadline)) {
        ::close(s);
        last = timeoutError(where + ": i/o timeout");
        break;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len);
      r = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (r != 0) {
      last = support::ErrnoError(where + ": connect", errno);
      ::close(s);
      continue;
    }
    fd = s;
    break;
  }
  if (fd < 0) return last ? last : support::Error::New(fmt::format("dial tcp {}: no address", addr));
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = 30;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  std::unique_ptr<Stream> plain(new plainStream(fd));
  if (!o.tls) return plain;
  return StartTLS(std::move(plain), host, o, std::min(deadline, Clock::now() + o.handshakeTimeout));
}

support::Result<std::unique_ptr<Stream>> StartTLS(std::unique_ptr<Stream> plain, const std::string& host,
                                                  const DialOptions& o, Deadline deadline) {
  SSL* ssl = SSL_new(o.tls.get());
  if (!ssl) return support::Error::New("tls: " + opensslError());
  int fd = plain->release();
  auto ts = std::make_unique<tlsStream>(fd, ssl);
  SSL_set_fd(ssl, fd);
  std::string name = o.serverName.empty() ? host : o.serverName;
  in6_addr bin6;
  in_addr bin4;
  bool isIP = inet_pton(AF_INET, name.c_str(), &bin4) == 1 || inet_pton(AF_INET6, name.c_str(), &bin6) == 1;
  if (isIP) {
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
  if (auto err = ts->Handshake(deadline)) return err;
  return std::unique_ptr<Stream>(std::move(ts));
}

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
