#include "portreeve/upstream/transport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "portreeve/upstream/h2.h"
#include "support/base64.h"
#include "support/http/framing.h"
#include "support/http/parser.h"
#include "portreeve/util/url.h"
#include "support/quote.h"
#include "support/text.h"

namespace portreeve::upstream {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using ec_t = boost::system::error_code;

constexpr size_t kMaxResponseHeader = 1 << 20;
constexpr size_t kReadChunk = 32 << 10;


// Bytes read from the upstream and not parsed yet; grows without zero-filling.
struct readBuffer {
  std::unique_ptr<char[]> p;
  size_t cap = 0, beg = 0, end = 0;

  size_t size() const { return end - beg; }
  bool empty() const { return end == beg; }
  const char* data() const { return p.get() + beg; }
  void consume(size_t n) {
    beg += n;
    if (beg == end) beg = end = 0;
  }
  char* prepare(size_t n) {
    if (cap - end < n && beg > 0) {
      std::memmove(p.get(), p.get() + beg, end - beg);
      end -= beg;
      beg = 0;
    }
    if (cap - end < n) {
      size_t nc = std::max(cap * 2, end + n);
      std::unique_ptr<char[]> q(new char[nc]);
      if (end) std::memcpy(q.get(), p.get(), end);
      p = std::move(q);
      cap = nc;
    }
    return p.get() + end;
  }
  void commit(size_t n) { end += n; }
  std::string take() {
    std::string s(data(), size());
    beg = end = 0;
    return s;
  }
};

std::string proxyAuthorization(const util::URL& proxy) {
  if (!proxy.User) return "";
  return "Basic " + support::Base64Encode(proxy.User->username + ":" + proxy.User->password.value_or(""));
}

std::string lowerText(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string envAny(const char* a, const char* b) {
  const char* v = std::getenv(a);
  if (!v || !*v) v = std::getenv(b);
  return v ? v : "";
}

bool isLoopback(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Whether an IP text lies in a CIDR block ("10.0.0.0/8", "fd00::/8").
bool inCIDR(const std::string& host, const std::string& cidr) {
  auto slash = cidr.find('/');
  std::string net = cidr.substr(0, slash);
  int bits = std::atoi(cidr.c_str() + slash + 1);
  unsigned char a[16], b[16];
  size_t len = 0;
  if (inet_pton(AF_INET, host.c_str(), a) == 1 && inet_pton(AF_INET, net.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), a) == 1 && inet_pton(AF_INET6, net.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || static_cast<size_t>(bits) > len * 8) return false;
  for (size_t i = 0; i < len && bits > 0; i++, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool noProxyMatches(const std::string& host, const std::string& port, const std::string& noProxy) {
  for (auto entry : support::Split(noProxy, ',')) {
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    entry = lowerText(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (inCIDR(host, entry)) return true;
      continue;
    }
    std::string eport;
    if (auto hp = util::SplitHostPort(entry); hp.ok()) {
      entry = hp->host;
      eport = hp->port;
    }
    if (!eport.empty() && eport != port) continue;
    in6_addr tmp;
    if (inet_pton(AF_INET, entry.c_str(), &tmp) == 1 || inet_pton(AF_INET6, entry.c_str(), &tmp) == 1) {
      if (entry == host) return true;
      continue;
    }
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    bool exact = entry[0] != '.';
    if (exact) entry = "." + entry;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0) return true;
    if (exact && host == entry.substr(1)) return true;
  }
  return false;
}

bool methodSendsLength(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

class h1Conn : public conn {
 public:
  h1Conn(std::unique_ptr<Stream> s, const TransportOptions& o) : s_(std::move(s)), o_(o) {
    // Through a forward proxy plain HTTP requests name their origin in the request line.
    if (o_.proxy && o_.scheme == "http") {
      absPrefix_ = "http://" + o_.host;
      proxyAuth_ = proxyAuthorization(*o_.proxy);
    }
  }

  bool Alive() const override { return !s_->PeerActive(); }

  support::Result<std::unique_ptr<Response>> RoundTrip(OutRequest& req, bool* retryable) override {
    *retryable = false;
    std::string head;
    head.reserve(512);
    head += req.method;
    head += ' ';
    if (!absPrefix_.empty() && !req.target.empty() && req.target[0] == '/') head += absPrefix_;
    head += req.target;
    head += " HTTP/1.1\r\nHost: ";
    head += req.host;
    head += "\r\n";
    if (!proxyAuth_.empty()) head += "Proxy-Authorization: " + proxyAuth_ + "\r\n";
    for (const auto& [k, vs] : req.header.Map()) {
      for (const auto& v : vs) {
        head += k;
        head += ": ";
        head += v;
        head += "\r\n";
      }
    }
    bool chunked = req.body && req.contentLength < 0;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if ((req.body && req.contentLength > 0) || methodSendsLength(req.method)) {
      head += fmt::format("Content-Length: {}\r\n", req.body ? req.contentLength : 0);
    }
    head += "\r\n";
    if (auto err = s_->Write(head, kNoDeadline)) {
      *retryable = true;
      return err;
    }
    if (req.body && req.contentLength != 0) {
      if (auto err = writeBody(req, chunked)) return err;
    }

    Deadline d = kNoDeadline;
    if (o_.responseHeaderTimeout.count() > 0) d = Clock::now() + o_.responseHeaderTimeout;
    bool any = false;
    for (;;) {
      p_.emplace();
      p_->header_limit(kMaxResponseHeader);
      p_->body_limit((std::numeric_limits<std::uint64_t>::max)());
      p_->skip(req.method == "HEAD");
      for (;;) {
        ec_t ec;
        if (!rbuf_.empty()) rbuf_.consume(p_->put(boost::asio::buffer(rbuf_.data(), rbuf_.size()), ec));
        if (!ec && p_->is_header_done()) break;
        if (ec && ec != http::error::need_more) return support::Error::New("malformed HTTP response: " + ec.message());
        auto n = fill(d);
        if (!n.ok()) {
          if (IsTimeout(n.error())) return support::Error::WithPayload("net/http: timeout awaiting response headers", support::Timeout{});
          if (!any) *retryable = true;
          return n.error();
        }
        if (*n == 0) {
          if (!any && rbuf_.empty()) *retryable = true;
          return support::Error::New(any ? "unexpected EOF" : "EOF");
        }
        any = true;
      }
      if (p_->status >= 100 && p_->status < 200 && p_->status != 101) continue;  // interim answers
      break;
    }
    // A body framed in a way this client could read differently from the upstream is never
    // passed on; the connection is dropped with the response.
    if (!support::http::ResponseFramingOk(p_->fields, p_->version, p_->chunked())) return support::Error::New("malformed HTTP response: invalid Transfer-Encoding or Content-Length");
    auto res = std::make_unique<Response>();
    res->status = p_->status;
    res->proto = fmt::format("HTTP/{}.{}", p_->version / 10, p_->version % 10);
    for (const auto& [k, v] : p_->fields.Entries()) res->header.Add(k, v);
    p_->fields = support::http::Fields();
    if (auto cl = p_->content_length()) res->contentLength = static_cast<int64_t>(*cl);
    if (req.method == "HEAD" || res->status == 204 || res->status == 304) res->contentLength = res->contentLength < 0 ? 0 : res->contentLength;
    res->reader = std::make_unique<reader>(this);
    return res;
  }

 private:
  struct reader : Response::bodyReader {
    explicit reader(h1Conn* c) : c(c) {}
    support::Result<size_t> Read(char* buf, size_t n, Deadline d) override { return c->readBody(buf, n, d); }
    bool Reusable() const override { return c->p_->is_done() && c->p_->keep_alive() && c->p_->status != 101; }
    std::unique_ptr<Stream> TakeStream(std::string& leftover) override {
      leftover = c->rbuf_.take();
      return std::move(c->s_);
    }
    h1Conn* c;
  };

  // Reads more bytes into the buffer.
  support::Result<size_t> fill(Deadline d) {
    auto n = s_->Read(rbuf_.prepare(kReadChunk), kReadChunk, d);
    if (n.ok()) rbuf_.commit(*n);
    return n;
  }

  support::Result<size_t> readBody(char* buf, size_t n, Deadline d) {
    if (!p_ || p_->is_done() || n == 0) return size_t(0);
    for (;;) {
      p_->out = buf;
      p_->outSize = n;
      ec_t ec;
      if (!rbuf_.empty()) {
        rbuf_.consume(p_->put(boost::asio::buffer(rbuf_.data(), rbuf_.size()), ec));
      } else {
        ec = http::error::need_more;
      }
      size_t got = n - p_->outSize;
      p_->outSize = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (got > 0 || p_->is_done()) return got;
      if (ec && ec != http::error::need_more) return support::Error::New("malformed HTTP response body: " + ec.message());
      if (!ec && !rbuf_.empty()) continue;
      // Unparsed bytes beyond the head limit can only be a chunk line or trailer without end.
      if (rbuf_.size() > kMaxResponseHeader) return support::Error::New("malformed HTTP response body: chunk header too long");
      auto r = fill(d);
      if (!r.ok()) return r.error();
      if (*r == 0) {
        if (p_->need_eof()) {
          ec_t e2;
          p_->put_eof(e2);
          return size_t(0);
        }
        return support::Error::New("unexpected EOF");
      }
    }
  }

  support::Error writeBody(OutRequest& req, bool chunked) {
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    int64_t sent = 0;
    for (;;) {
      size_t want = kReadChunk;
      if (!chunked) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), req.contentLength - sent));
      if (want == 0) break;
      auto n = req.body->Read(buf.get(), want);
      if (!n.ok()) return support::Error::Wrap("reading request body", n.error());
      if (*n == 0) break;
      sent += static_cast<int64_t>(*n);
      support::Error err;
      std::string_view piece(buf.get(), *n);
      if (chunked) {
        std::string out = fmt::format("{:x}\r\n", *n);
        out.append(piece);
        out += "\r\n";
        err = s_->Write(out, kNoDeadline);
      } else {
        err = s_->Write(piece, kNoDeadline);
      }
      if (err) return err;
    }
    if (chunked) return s_->Write("0\r\n\r\n", kNoDeadline);
    if (sent != req.contentLength) {
      return support::Error::New(fmt::format("http: ContentLength={} with Body length {}", req.contentLength, sent));
    }
    return {};
  }

  std::unique_ptr<Stream> s_;
  const TransportOptions& o_;
  std::optional<support::http::MessageParser<false>> p_;
  readBuffer rbuf_;
  std::string absPrefix_, proxyAuth_;
};

}  // namespace

support::Result<std::optional<util::URL>> ProxyFromEnvironment(const std::string& scheme, const std::string& hostport) {
  std::string proxy;
  if (scheme == "https") {
    proxy = envAny("HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http" && envAny("REQUEST_METHOD", "REQUEST_METHOD").empty()) {
    proxy = envAny("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::optional<util::URL>();
  std::string host = hostport, port = scheme == "https" ? "443" : "80";
  if (auto hp = util::SplitHostPort(hostport); hp.ok()) {
    host = hp->host;
    port = hp->port;
  }
  host = lowerText(host);
  if (host == "localhost" || isLoopback(host)) return std::optional<util::URL>();
  if (noProxyMatches(host, port, envAny("NO_PROXY", "no_proxy"))) return std::optional<util::URL>();
  auto u = util::ParseURL(proxy);
  if (!u.ok() || u->Scheme.empty() || u->Host.empty()) {
    // Mostly "host:port": read it as an http proxy.
    if (auto again = util::ParseURL("http://" + proxy); again.ok()) u = again;
  }
  if (!u.ok()) return support::Error::New(fmt::format("invalid proxy address {}: {}", support::Quote(proxy), u.error().Text()));
  if (u->Scheme != "http" && u->Scheme != "https") {
    return support::Error::New(fmt::format("unsupported proxy scheme {}", support::Quote(u->Scheme)));
  }
  return std::optional<util::URL>(*u);
}

bool IdempotentMethod(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

Response::~Response() {
  if (done && reader && c && transport && reader->Reusable() && c->Alive()) {
    reader.reset();
    transport->putIdle(std::move(c));
  }
  reader.reset();
  c.reset();
}

support::Result<size_t> Response::Read(char* buf, size_t n, Deadline d) {
  if (done || !reader) return size_t(0);
  auto r = reader->Read(buf, n, d);
  if (r.ok() && *r == 0) done = true;
  return r;
}

std::unique_ptr<Stream> Response::TakeUpgraded(std::string& leftover) {
  if (!reader) return nullptr;
  return reader->TakeStream(leftover);
}

Transport::Transport(TransportOptions o) : o_(std::move(o)) {
  auto hp = util::SplitHostPort(o_.host);
  if (hp.ok()) {
    dialHost_ = hp->host;
    dialPort_ = hp->port;
  } else {
    dialHost_ = o_.host;
    if (dialHost_.size() > 1 && dialHost_.front() == '[' && dialHost_.back() == ']') dialHost_ = dialHost_.substr(1, dialHost_.size() - 2);
  }
  if (dialPort_.empty()) dialPort_ = o_.scheme == "https" ? "443" : "80";
}

support::Result<std::unique_ptr<Stream>> Transport::DialStream(bool http1Only) {
  if (o_.proxy) return dialViaProxy(http1Only);
  return Dial(dialHost_, dialPort_, upstreamDialOptions(http1Only));
}

DialOptions Transport::upstreamDialOptions(bool http1Only) const {
  DialOptions d;
  d.connectTimeout = o_.dialTimeout;
  d.handshakeTimeout = o_.tlsHandshakeTimeout;
  if (o_.scheme == "https") {
    d.tls = o_.tls;
    d.serverName = dialHost_;
    if (o_.http2 && !http1Only) d.alpn = {"h2", "http/1.1"};
    else d.alpn = {"http/1.1"};
  }
  return d;
}

support::Result<std::unique_ptr<Stream>> Transport::dialViaProxy(bool http1Only) {
  const util::URL& p = *o_.proxy;
  DialOptions pd;
  pd.connectTimeout = o_.dialTimeout;
  pd.handshakeTimeout = o_.tlsHandshakeTimeout;
  if (p.Scheme == "https") {
    if (!o_.tls) {
      auto ctx = NewClientTLSContext(nullptr, false);
      if (!ctx.ok()) return ctx.error();
      pd.tls = *ctx;
    } else {
      pd.tls = o_.tls;
    }
    pd.alpn = {"http/1.1"};
  }
  std::string port = p.Port().empty() ? (p.Scheme == "https" ? "443" : "80") : p.Port();
  auto s = Dial(p.Hostname(), port, pd);
  if (!s.ok()) return support::Error::Wrap("proxyconnect tcp", s.error());
  if (o_.scheme != "https") return s;

  // A tunnel to the upstream, then TLS with the upstream inside it.
  Deadline d = Clock::now() + o_.dialTimeout;
  std::string target = util::JoinHostPort(dialHost_, dialPort_);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (std::string auth = proxyAuthorization(p); !auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
  req += "\r\n";
  if (auto err = (*s)->Write(req, d)) return err;
  std::string head;
  char c;
  while (head.size() < 65536 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    auto n = (*s)->Read(&c, 1, d);  // byte by byte: nothing past the answer may be consumed
    if (!n.ok()) return n.error();
    if (*n == 0) return support::Error::New("unexpected EOF");
    head += c;
  }
  std::string status = head.substr(0, head.find("\r\n"));
  auto sp = status.find(' ');
  status = sp == std::string::npos ? status : status.substr(sp + 1);
  if (status.compare(0, 3, "200") != 0) return support::Error::New(status);
  return StartTLS(std::move(*s), dialHost_, upstreamDialOptions(http1Only), Clock::now() + o_.tlsHandshakeTimeout);
}

support::Result<std::unique_ptr<conn>> Transport::newConn(bool http1Only) {
  auto s = DialStream(http1Only);
  if (!s.ok()) return s.error();
  if ((*s)->ALPN() == "h2") return newH2Conn(std::move(*s), o_);
  return std::unique_ptr<conn>(new h1Conn(std::move(*s), o_));
}

std::unique_ptr<conn> Transport::takeIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  auto now = Clock::now();
  std::vector<std::unique_ptr<conn>> drop;  // closed outside the lock
  while (!idle_.empty() && now - idle_.front().since > o_.idleTimeout) {
    drop.push_back(std::move(idle_.front().c));
    idle_.pop_front();
  }
  std::unique_ptr<conn> got;
  while (!idle_.empty()) {
    auto c = std::move(idle_.back().c);
    idle_.pop_back();
    if (c->Alive()) {
      got = std::move(c);
      break;
    }
    drop.push_back(std::move(c));
  }
  lock.unlock();
  return got;
}

void Transport::sweep() {
  std::vector<std::unique_ptr<conn>> drop;  // closed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Clock::now();
  while (!idle_.empty() && now - idle_.front().since > o_.idleTimeout) {
    drop.push_back(std::move(idle_.front().c));
    idle_.pop_front();
  }
}

void Transport::putIdle(std::unique_ptr<conn> c) {
  std::call_once(sweeper_, [this] {
    auto period = std::clamp<Clock::duration>(o_.idleTimeout / 2, std::chrono::milliseconds(10), std::chrono::seconds(30));
    std::thread([w = weak_from_this(), period] {
      for (;;) {
        std::this_thread::sleep_for(period);
        auto t = w.lock();
        if (!t) return;
        t->sweep();
      }
    }).detach();
  });
  std::unique_ptr<conn> drop;
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() >= o_.maxIdlePerHost) {
    drop = std::move(idle_.front().c);
    idle_.pop_front();
  }
  idle_.push_back({std::move(c), Clock::now()});
}

support::Result<std::unique_ptr<Response>> Transport::RoundTrip(OutRequest& req) {
  if (o_.proxyErr) return o_.proxyErr;
  for (int attempt = 0;; attempt++) {
    std::unique_ptr<conn> c;
    if (!req.upgrade && attempt == 0) c = takeIdle();
    bool reused = c != nullptr;
    if (!c) {
      auto nc = newConn(req.upgrade);
      if (!nc.ok()) return nc.error();
      c = std::move(*nc);
    }
    bool retryable = false;
    auto res = c->RoundTrip(req, &retryable);
    if (res.ok()) {
      (*res)->c = std::move(c);
      (*res)->transport = shared_from_this();
      return res;
    }
    if (reused && retryable && req.replayable) continue;
    return res.error();
  }
}

}  // namespace portreeve::upstream
