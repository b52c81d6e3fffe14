/*
 * Carries one HTTP exchange at a time over a pooled or freshly dialled connection to an upstream.
 * RoundTrip and RoundTripAsync take an idle connection or dial one, send the request's head and
 * body, and parse what comes back until the answer's head is complete; the response object then
 * owns the connection and pulls the body through it. h1Codec holds the parse state and unparsed
 * bytes, so the blocking h1Conn and the coroutine asyncConn differ mainly in how they wait. A
 * response read to its end can put its connection back from its destructor, and a detached thread
 * sweeps out connections idle too long.
 */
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

namespace asio = boost::asio;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using ec_t = boost::system::error_code;

// Serves twice: as the parser's limit for a head, and as the cap on unparsed bytes that may pile
// up while a body is read. 1 << 20 is 1048576 bytes.
constexpr size_t kMaxResponseHeader = 1 << 20;
// The size of one read from the upstream and the largest piece of a request body sent at once,
// 32768 bytes.
constexpr size_t kReadChunk = 32 << 10;


// Bytes read from the upstream and not parsed yet; grows without zero-filling.
struct readBuffer {
  std::unique_ptr<char[]> p;
  // beg <= end <= cap holds throughout; the unparsed bytes are those from beg up to end.
  size_t cap = 0, beg = 0, end = 0;

  size_t size() const { return end - beg; }
  bool empty() const { return end == beg; }
  const char* data() const { return p.get() + beg; }
  void consume(size_t n) {
    beg += n;
    // Going back to 0 once drained frees the whole capacity again without moving a byte.
    if (beg == end) beg = end = 0;
  }
  // Returns room for n bytes after end and invalidates earlier data() pointers. Moving the bytes
  // to the front is tried before growing. With cap 32768, beg 30000, end 32000 and n 32768, the
  // move leaves end at 2000 and 30768 bytes free, still too few, so the capacity becomes
  // max(65536, 34768) = 65536.
  char* prepare(size_t n) {
    if (cap - end < n && beg > 0) {
      std::memmove(p.get(), p.get() + beg, end - beg);
      end -= beg;
      beg = 0;
    }
    if (cap - end < n) {
      size_t nc = std::max(cap * 2, end + n);
      std::unique_ptr<char[]> q(new char[nc]);
      // On the first allocation p is null and end is 0, so there is nothing to copy.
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

// An empty result means the proxy URL has no user part, and callers then leave the header out. A
// user without a password is encoded as the name and a bare colon.
std::string proxyAuthorization(const util::URL& proxy) {
  if (!proxy.User) return "";
  return "Basic " + support::Base64Encode(proxy.User->username + ":" + proxy.User->password.value_or(""));
}

std::string lowerText(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // be, hence the cast first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string envAny(const char* a, const char* b) {
  const char* v = std::getenv(a);
  // A variable that is set but empty counts as unset, so the second name still gets its turn.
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
  // The caller has to make sure there is a slash in cidr.
  auto slash = cidr.find('/');
  std::string net = cidr.substr(0, slash);
  int bits = std::atoi(cidr.c_str() + slash + 1);
  unsigned char a[16], b[16];
  size_t len = 0;
  // Address and block must be of the same family; an IPv4 host against an IPv6 block is no match.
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

// Expects host in lower case and without a port, since entries are lowered here but host is
// compared as it is. The first matching entry decides.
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
    // An entry may carry a port and then applies to that port alone: "example.com:8080" does not
    // cover port 443.
    if (auto hp = util::SplitHostPort(entry); hp.ok()) {
      entry = hp->host;
      eport = hp->port;
    }
    if (!eport.empty() && eport != port) continue;
    in6_addr tmp;
    // tmp is only scratch space to test whether the entry is an address literal. Such an entry
    // must equal the host text, because suffix matching makes no sense for addresses.
    if (inet_pton(AF_INET, entry.c_str(), &tmp) == 1 || inet_pton(AF_INET6, entry.c_str(), &tmp) == 1) {
      if (entry == host) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which covers subdomains but not the domain itself. A
    // plain "example.com" gets a leading dot too, but exact remembers to accept the bare name as
    // well. The dot keeps "badexample.com" from matching.
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    bool exact = entry[0] != '.';
    if (exact) entry = "." + entry;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0) return true;
    if (exact && host == entry.substr(1)) return true;
  }
  return false;
}

// For these methods the head states "Content-Length: 0" even without a body, so that the upstream
// need not guess whether one follows.
bool methodSendsLength(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// How a request body goes out: as many bytes as its length says, or chunked when it has none.
struct bodyPlan {
  bool chunked;
  int64_t length;
  int64_t sent = 0;

  // How many bytes to read next (at most cap); 0 when a body of known length is complete.
  size_t Next(size_t cap) const {
    if (chunked) return cap;
    // Never asks for more than the declared length: with length 10 and 8 bytes sent the next read
    // is for 2 bytes, and after that 0 ends the loop. Surplus bytes of the source stay unread.
    return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), length - sent));
  }
  // The bytes that carry piece on the wire.
  std::string_view Frame(std::string_view piece, std::string& scratch) {
    // Counts the payload only, not the chunk framing. When chunked, the result points into scratch
    // and holds until the next call; a piece of 26 bytes gets the size line "1a". An empty piece
    // would look like the closing chunk, so both writers stop on a read of 0 before they get here.
    sent += static_cast<int64_t>(piece.size());
    if (!chunked) return piece;
    scratch = fmt::format("{:x}\r\n", piece.size());
    scratch.append(piece);
    scratch += "\r\n";
    return scratch;
  }
  // After the source ended: the closing bytes, or the error of a body shorter than declared.
  support::Error End(std::string_view* tail) const {
    *tail = chunked ? "0\r\n\r\n" : "";
    // The head has already promised length bytes, so the upstream would wait for the rest; the
    // exchange has to fail.
    if (!chunked && sent != length) {
      return support::Error::New(fmt::format("http: ContentLength={} with Body length {}", length, sent));
    }
    return {};
  }
};

// The HTTP/1.1 client side of one connection without its I/O: the request head, and the answer
// parsed from what was read so far. The blocking and the asynchronous connection drive it.
class h1Codec {
 public:
  enum class Step { Done, More };

  // Keeps a reference to the options, which must outlive the codec.
  explicit h1Codec(const TransportOptions& o) : o_(o) {
    // Through a forward proxy plain HTTP requests name their origin in the request line.
    if (o_.proxy && o_.scheme == "http") {
      absPrefix_ = "http://" + o_.host;
      proxyAuth_ = proxyAuthorization(*o_.proxy);
    }
  }

  std::string Head(const OutRequest& req) const {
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
      // Repeated headers keep one line per value instead of being joined.
      for (const auto& v : vs) {
        head += k;
        head += ": ";
        head += v;
        head += "\r\n";
      }
    }
    // writeBody follows this same plan, so the head and the bytes after it agree on the framing.
    if (Plan(req).chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if ((req.body && req.contentLength > 0) || methodSendsLength(req.method)) {
      head += fmt::format("Content-Length: {}\r\n", req.body ? req.contentLength : 0);
    }
    head += "\r\n";
    return head;
  }

  // Whether the request has a body to send, and how it goes.
  static bool HasBody(const OutRequest& req) { return req.body && req.contentLength != 0; }
  // A negative length means chunked only when there is a body; without one the length is not used.
  static bodyPlan Plan(const OutRequest& req) { return bodyPlan{req.body && req.contentLength < 0, req.contentLength}; }

  // The deadline of the wait for the answer's head.
  Deadline HeadDeadline() const {
    // Both connections ask for this after the request body went out, so a slow upload does not use
    // up the time for the answer.
    if (o_.responseHeaderTimeout.count() <= 0) return kNoDeadline;
    return Clock::now() + o_.responseHeaderTimeout;
  }

  // Has to run before ParseHead for each request. It renews the parser but leaves unparsed bytes
  // in the buffer.
  void BeginResponse(const OutRequest& req) {
    head_ = req.method == "HEAD";
    any_ = false;
    newParser();
  }

  // Parses the answer's head from what was read; interim answers are skipped.
  support::Result<Step> ParseHead() {
    for (;;) {
      ec_t ec;
      // The parser reports how many bytes it took; the rest stays buffered and is offered again
      // together with the next read.
      if (!rbuf_.empty()) rbuf_.consume(p_->put(boost::asio::buffer(rbuf_.data(), rbuf_.size()), ec));
      if (ec && ec != http::error::need_more) return support::Error::New("malformed HTTP response: " + ec.message());
      if (ec || !p_->is_header_done()) return Step::More;
      // A 101 is final, since the connection leaves HTTP after it. After any other 1xx a new
      // parser goes on with the remaining bytes, because one read can bring "100 Continue" and the
      // real answer together.
      if (p_->status >= 100 && p_->status < 200 && p_->status != 101) {  // interim answers
        newParser();
        continue;
      }
      return Step::Done;
    }
  }

  // Accounts for one read while the head is awaited: the error that ends the wait, if any;
  // *retryable tells that nothing of an answer had arrived.
  support::Error HeadRead(const support::Result<size_t>& n, bool* retryable) {
    if (!n.ok()) {
      // A time-out leaves *retryable untouched: the upstream took the request and may still be
      // working on it.
      if (IsTimeout(n.error())) return support::Error::WithPayload("net/http: timeout awaiting response headers", support::Timeout{});
      if (!any_) *retryable = true;
      return n.error();
    }
    if (*n == 0) {
      // A close before the first byte is typical of an idle connection the upstream gave up just
      // as it was taken, so the request may be repeated. Once bytes have arrived it is a broken
      // answer.
      if (!any_ && rbuf_.empty()) *retryable = true;
      return support::Error::New(any_ ? "unexpected EOF" : "EOF");
    }
    any_ = true;
    return {};
  }

  // The parsed head, once ParseHead is done. A body framed in a way this client could read
  // differently from the upstream is never passed on; the connection is dropped with the answer.
  support::Error TakeHead(const OutRequest& req, ResponseHead& res) {
    if (!support::http::ResponseFramingOk(p_->fields, p_->version, p_->chunked())) {
      return support::Error::New("malformed HTTP response: invalid Transfer-Encoding or Content-Length");
    }
    res.status = p_->status;
    res.proto = p_->version == 11 ? "HTTP/1.1" : fmt::format("HTTP/{}.{}", p_->version / 10, p_->version % 10);
    for (const auto& [k, v] : p_->fields.Entries()) res.header.Add(k, v);
    p_->fields = support::http::Fields();
    if (auto cl = p_->content_length()) res.contentLength = static_cast<int64_t>(*cl);
    // No body follows these answers. A declared length is kept, as HEAD reports it for the
    // resource, and an unknown one (-1) becomes 0.
    if (req.method == "HEAD" || res.status == 204 || res.status == 304) res.contentLength = res.contentLength < 0 ? 0 : res.contentLength;
    return {};
  }

  // Parses body bytes into buf: Done with *got bytes (0 only at the end of the body), or More
  // when another read is needed.
  support::Result<Step> ParseBody(char* buf, size_t n, size_t* got) {
    *got = 0;
    // n must be above 0 while the body goes on, because the Read methods of the responses take a
    // result of 0 as the end.
    if (!p_ || p_->is_done() || n == 0) return Step::Done;
    for (;;) {
      // The parser writes decoded bytes straight into the caller's buffer and lowers outSize as it
      // does: n = 100 with 30 left over means 70 bytes arrived.
      p_->out = buf;
      p_->outSize = n;
      ec_t ec;
      if (!rbuf_.empty()) {
        rbuf_.consume(p_->put(boost::asio::buffer(rbuf_.data(), rbuf_.size()), ec));
      } else {
        ec = http::error::need_more;
      }
      *got = n - p_->outSize;
      // The caller's buffer is only on loan for this call, so the parser must not find room in it
      // later.
      p_->outSize = 0;
      // A full output buffer is an ordinary stop, not a failure; the rest of the body waits in
      // rbuf_ or upstream.
      if (ec == http::error::need_buffer) ec = {};
      // Decoded bytes are handed over before any parse error is looked at.
      if (*got > 0 || p_->is_done()) return Step::Done;
      if (ec && ec != http::error::need_more) return support::Error::New("malformed HTTP response body: " + ec.message());
      // The parser can make progress without producing body bytes, for example over a chunk's size
      // line; the buffered rest is then parsed before another read.
      if (!ec && !rbuf_.empty()) continue;
      // Unparsed bytes beyond the head limit can only be a chunk line or trailer without end.
      if (rbuf_.size() > kMaxResponseHeader) return support::Error::New("malformed HTTP response body: chunk header too long");
      return Step::More;
    }
  }

  // The end of the stream while the body is read: the body's end when it runs to the close.
  support::Result<size_t> BodyEOF() {
    // Without a length or chunking the close itself ends the body, and put_eof lets the parser
    // finish. In the other framings a close here means a truncated body.
    if (p_->need_eof()) {
      ec_t ec;
      p_->put_eof(ec);
      return size_t(0);
    }
    return support::Error::New("unexpected EOF");
  }

  // The next answer can be told apart only if this one was parsed to its end. A switched
  // connection (101) no longer speaks HTTP and is refused.
  bool Reusable() const { return p_ && p_->is_done() && p_->keep_alive() && p_->status != 101; }

  // Room for the next read, and the bytes it brought.
  char* Prepare() { return rbuf_.prepare(kReadChunk); }
  void Commit(size_t n) { rbuf_.commit(n); }
  // The bytes read past the head (after a protocol switch).
  std::string TakeBuffered() { return rbuf_.take(); }

 private:
  void newParser() {
    // A parser serves one message, so each answer, interim ones included, starts with a fresh one.
    p_.emplace();
    p_->header_limit(kMaxResponseHeader);
    // The body is passed on in pieces and not collected, so its total size needs no limit here.
    p_->body_limit((std::numeric_limits<std::uint64_t>::max)());
    // An answer to HEAD may declare a length without sending a body; unless told to skip it, the
    // parser would wait for bytes that never come.
    p_->skip(head_);
  }

  const TransportOptions& o_;
  std::optional<support::http::MessageParser<false>> p_;
  readBuffer rbuf_;
  std::string absPrefix_, proxyAuth_;
  bool head_ = false;
  // Set by the first bytes of the current answer, interim ones included; from then on a failure is
  // no longer retryable.
  bool any_ = false;
};

class h1Conn : public conn {
 public:
  h1Conn(std::unique_ptr<Stream> s, const TransportOptions& o) : s_(std::move(s)), codec_(o) {}

  // An idle connection has nothing to receive, so activity of the peer rules out its reuse.
  bool Alive() const override { return !s_->PeerActive(); }

  support::Result<std::unique_ptr<Response>> RoundTrip(OutRequest& req, bool* retryable) override {
    *retryable = false;
    // A failed write of the head leaves the body source untouched, so the request can be repeated.
    // A failure in writeBody is not marked that way, since part of the source may be used up.
    if (auto err = s_->Write(codec_.Head(req), kNoDeadline)) {
      *retryable = true;
      return err;
    }
    if (h1Codec::HasBody(req)) {
      if (auto err = writeBody(req)) return err;
    }
    Deadline d = codec_.HeadDeadline();
    codec_.BeginResponse(req);
    for (;;) {
      // Parsing comes before reading, as buffered bytes may already hold a whole head.
      auto st = codec_.ParseHead();
      if (!st.ok()) return st.error();
      if (*st == h1Codec::Step::Done) break;
      if (auto err = codec_.HeadRead(fill(d), retryable)) return err;
    }
    auto res = std::make_unique<Response>();
    if (auto err = codec_.TakeHead(req, *res)) return err;
    // The reader keeps a plain pointer to this connection, so the connection must outlive it;
    // Transport::RoundTrip stores both in the same Response.
    res->reader = std::make_unique<reader>(this);
    return res;
  }

 private:
  struct reader : Response::bodyReader {
    explicit reader(h1Conn* c) : c(c) {}
    support::Result<size_t> Read(char* buf, size_t n, Deadline d) override { return c->readBody(buf, n, d); }
    bool Reusable() const override { return c->codec_.Reusable(); }
    std::unique_ptr<Stream> TakeStream(std::string& leftover) override {
      leftover = c->codec_.TakeBuffered();
      return std::move(c->s_);
    }
    h1Conn* c;
  };

  // Reads more bytes into the buffer.
  support::Result<size_t> fill(Deadline d) {
    auto n = s_->Read(codec_.Prepare(), kReadChunk, d);
    // Only a successful read is committed; after an error the buffer is as before, so a timed-out
    // read can be repeated.
    if (n.ok()) codec_.Commit(*n);
    return n;
  }

  support::Result<size_t> readBody(char* buf, size_t n, Deadline d) {
    for (;;) {
      size_t got = 0;
      auto st = codec_.ParseBody(buf, n, &got);
      if (!st.ok()) return st.error();
      if (*st == h1Codec::Step::Done) return got;
      auto r = fill(d);
      if (!r.ok()) return r.error();
      if (*r == 0) return codec_.BodyEOF();
    }
  }

  support::Error writeBody(OutRequest& req) {
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    bodyPlan plan = h1Codec::Plan(req);
    std::string scratch;
    for (;;) {
      size_t want = plan.Next(kReadChunk);
      if (want == 0) break;
      auto n = req.body->Read(buf.get(), want);
      if (!n.ok()) return support::Error::Wrap("reading request body", n.error());
      if (*n == 0) break;
      if (auto err = s_->Write(plan.Frame(std::string_view(buf.get(), *n), scratch), kNoDeadline)) return err;
    }
    std::string_view tail;
    auto err = plan.End(&tail);
    // Only a chunked body has a tail, and End gives no error for those, so no error is lost by
    // returning here.
    if (!tail.empty()) return s_->Write(tail, kNoDeadline);
    return err;
  }

  std::unique_ptr<Stream> s_;
  h1Codec codec_;
};

}  // namespace

// GCC 12 misreads the release of a coroutine frame it allocated itself as a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// An HTTP/1.1 connection driven from coroutines of the loop, used by one request at a time.
class asyncConn {
 public:
  asyncConn(std::unique_ptr<AsyncStream> s, const TransportOptions& o) : s_(std::move(s)), codec_(o) {}

  bool Alive() const { return !s_->Raw().PeerActive(); }
  // s_ is null once TakeStream has moved it out; the check keeps such a connection from going back
  // to the pool.
  bool Reusable() const { return s_ && codec_.Reusable(); }
  asio::io_context& Context() const { return s_->Context(); }

  // Sends the request and reads the answer's head into res; *retryable as for conn::RoundTrip.
  asio::awaitable<support::Error> RoundTrip(OutRequest& req, ResponseHead& res, bool* retryable) {
    *retryable = false;
    if (auto err = co_await s_->Write(codec_.Head(req))) {
      *retryable = true;
      co_return err;
    }
    if (h1Codec::HasBody(req)) {
      if (auto err = co_await writeBody(req)) co_return err;
    }
    Deadline d = codec_.HeadDeadline();
    codec_.BeginResponse(req);
    for (;;) {
      auto st = codec_.ParseHead();
      if (!st.ok()) co_return st.error();
      if (*st == h1Codec::Step::Done) break;
      if (auto err = codec_.HeadRead(co_await fill(d), retryable)) co_return err;
    }
    co_return codec_.TakeHead(req, res);
  }

  asio::awaitable<support::Result<size_t>> ReadBody(char* buf, size_t n, Deadline d) {
    for (;;) {
      size_t got = 0;
      auto st = codec_.ParseBody(buf, n, &got);
      if (!st.ok()) co_return st.error();
      if (*st == h1Codec::Step::Done) co_return got;
      auto r = co_await fill(d);
      if (!r.ok()) co_return r.error();
      if (*r == 0) co_return codec_.BodyEOF();
    }
  }

  std::unique_ptr<AsyncStream> TakeStream(std::string& leftover) {
    leftover = codec_.TakeBuffered();
    return std::move(s_);
  }

 private:
  asio::awaitable<support::Result<size_t>> fill(Deadline d) {
    // The pointer from Prepare has to stay valid while the read is suspended, so nothing else may
    // use the codec meanwhile.
    auto n = co_await s_->Read(codec_.Prepare(), kReadChunk, d);
    if (n.ok()) codec_.Commit(*n);
    co_return n;
  }

  // The request body with back-pressure: the next piece is read once the upstream took the last.
  asio::awaitable<support::Error> writeBody(OutRequest& req) {
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    bodyPlan plan = h1Codec::Plan(req);
    std::string scratch;
    for (;;) {
      size_t want = plan.Next(kReadChunk);
      if (want == 0) break;
      auto n = co_await req.body->ReadAsync(buf.get(), want);
      if (!n.ok()) co_return support::Error::Wrap("reading request body", n.error());
      if (*n == 0) break;
      if (auto err = co_await s_->Write(plan.Frame(std::string_view(buf.get(), *n), scratch))) co_return err;
    }
    std::string_view tail;
    auto err = plan.End(&tail);
    if (!tail.empty()) co_return co_await s_->Write(tail);
    co_return err;
  }

  std::unique_ptr<AsyncStream> s_;
  h1Codec codec_;
};

AsyncResponse::~AsyncResponse() {
  // Whether the upstream closed it meanwhile is asked when it is taken again.
  if (done && c && transport && c->Reusable()) transport->putIdleAsync(std::move(c));
}

asio::awaitable<support::Result<size_t>> AsyncResponse::Read(char* buf, size_t n, Deadline d) {
  if (done || !c) co_return size_t(0);
  auto r = co_await c->ReadBody(buf, n, d);
  // An error does not set done, which lets the caller go on reading after a time-out.
  if (r.ok() && *r == 0) done = true;
  co_return r;
}

std::unique_ptr<AsyncStream> AsyncResponse::TakeUpgraded(std::string& leftover) {
  if (!c) return nullptr;
  return c->TakeStream(leftover);
}

asio::awaitable<support::Result<std::unique_ptr<AsyncResponse>>> Transport::RoundTripAsync(OutRequest& req,
                                                                                           asio::io_context& ioc,
                                                                                           support::http::WorkerPool& pool) {
  using out = support::Result<std::unique_ptr<AsyncResponse>>;
  // A bad proxy setting fails the call here, before anything is dialled.
  if (o_.proxyErr) co_return out(o_.proxyErr);
  // At most two rounds: only the first may take an idle connection, and a dialled one is never
  // retried since reused is false.
  for (int attempt = 0;; attempt++) {
    std::unique_ptr<asyncConn> c;
    if (attempt == 0) {
      if (auto* idle = idleAsync_.For(ioc)) c = idle->Take(o_.idleTimeout);
    }
    bool reused = c != nullptr;
    if (!c) {
      auto s = co_await DialAsync(ioc, dialHost_, dialPort_, upstreamDialOptions(false), pool);
      if (!s.ok()) co_return out(s.error());
      if ((*s)->Raw().ALPN() == "h2") {
        // From now on AsyncCapable gives false, so callers that ask it go to RoundTrip directly.
        // The new connection is not wasted: it is pooled for the blocking side, and nothing of req
        // has been sent.
        h2_ = true;
        putIdle(newH2Conn((*s)->Release(), o_));
        co_return out(support::Error::WithPayload("upstream chose HTTP/2", NeedsBlocking{}));
      }
      c = std::make_unique<asyncConn>(std::move(*s), o_);
    }
    auto res = std::make_unique<AsyncResponse>();
    bool retryable = false;
    auto err = co_await c->RoundTrip(req, *res, &retryable);
    if (!err) {
      res->c = std::move(c);
      res->transport = shared_from_this();
      co_return out(std::move(res));
    }
    // The dead connection is closed as c leaves the loop body; the next round dials.
    if (reused && retryable && req.replayable) continue;
    co_return out(err);
  }
}

#pragma GCC diagnostic pop

support::Result<std::optional<util::URL>> ProxyFromEnvironment(const std::string& scheme, const std::string& hostport) {
  std::string proxy;
  if (scheme == "https") {
    proxy = envAny("HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http" && envAny("REQUEST_METHOD", "REQUEST_METHOD").empty()) {
    proxy = envAny("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::optional<util::URL>();
  // The default port is filled in so that NO_PROXY entries with a port can be compared when
  // hostport names none.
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

// PUT and DELETE count as idempotent in HTTP but give false here, as they may carry a body or
// change state.
bool IdempotentMethod(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

Response::~Response() {
  // Reusable is asked before Alive because it is false after a 101, when the stream may have been
  // taken out and Alive would have nothing to ask.
  if (done && reader && c && transport && reader->Reusable() && c->Alive()) {
    // The reader points into the connection, so it goes before the connection is handed to another
    // request.
    reader.reset();
    transport->putIdle(std::move(c));
  }
  // The connection goes before the transport member is released, since it refers to options the
  // transport owns.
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
    // A host without a port may be a bracketed IPv6 literal; "[::1]" is dialled as "::1".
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
  // For a plain http upstream tls stays unset. A protocol switch needs HTTP/1.1, so http1Only
  // leaves "h2" out of the offer.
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
    // A plain http upstream may come without a TLS context of its own, yet an https proxy needs
    // one, so it is made here.
    if (!o_.tls) {
      auto ctx = NewClientTLSContext(nullptr, false);
      if (!ctx.ok()) return ctx.error();
      pd.tls = *ctx;
    } else {
      pd.tls = o_.tls;
    }
    // The proxy is spoken to in HTTP/1.1 text below, so nothing else is offered to it.
    pd.alpn = {"http/1.1"};
  }
  std::string port = p.Port().empty() ? (p.Scheme == "https" ? "443" : "80") : p.Port();
  auto s = Dial(p.Hostname(), port, pd);
  if (!s.ok()) return support::Error::Wrap("proxyconnect tcp", s.error());
  // For http the connection to the proxy is used as it is; h1Codec then puts the full URL in the
  // request line.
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
  // Stops at the blank line that ends the head; whatever follows belongs to the TLS handshake
  // inside the tunnel. The size bound ends an answer that never gets there.
  while (head.size() < 65536 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    auto n = (*s)->Read(&c, 1, d);  // byte by byte: nothing past the answer may be consumed
    if (!n.ok()) return n.error();
    if (*n == 0) return support::Error::New("unexpected EOF");
    head += c;
  }
  std::string status = head.substr(0, head.find("\r\n"));
  // Drops the protocol version: "HTTP/1.1 200 OK" becomes "200 OK". A refusal is reported with the
  // rest of its status line, such as "407 Proxy Authentication Required".
  auto sp = status.find(' ');
  status = sp == std::string::npos ? status : status.substr(sp + 1);
  if (status.compare(0, 3, "200") != 0) return support::Error::New(status);
  // The handshake gets its own full time-out, and certificate name and ALPN are those of the
  // upstream, not of the proxy.
  return StartTLS(std::move(*s), dialHost_, upstreamDialOptions(http1Only), Clock::now() + o_.tlsHandshakeTimeout);
}

support::Result<std::unique_ptr<conn>> Transport::newConn(bool http1Only) {
  auto s = DialStream(http1Only);
  if (!s.ok()) return s.error();
  // The protocol is known only after the handshake; a plain connection without "h2" gets the
  // HTTP/1.1 client.
  if ((*s)->ALPN() == "h2") return newH2Conn(std::move(*s), o_);
  return std::unique_ptr<conn>(new h1Conn(std::move(*s), o_));
}

// The list is ordered by the time of return, so expiry works from the front and stops at the first
// young entry. Reuse works from the back, where a connection is least likely to have been closed
// by the upstream; dead ones met on the way are dropped.
template <class C>
std::unique_ptr<C> idleList<C>::Take(support::Duration idleTimeout) {
  std::unique_lock<std::mutex> lock(mu_);
  auto now = Clock::now();
  std::vector<std::unique_ptr<C>> drop;  // closed outside the lock
  while (!idle_.empty() && now - idle_.front().since > idleTimeout) {
    drop.push_back(std::move(idle_.front().c));
    idle_.pop_front();
  }
  std::unique_ptr<C> got;
  while (!idle_.empty()) {
    auto c = std::move(idle_.back().c);
    idle_.pop_back();
    if (c->Alive()) {
      got = std::move(c);
      break;
    }
    drop.push_back(std::move(c));
  }
  // drop is declared after lock and would be destroyed first, with the mutex still held; unlocking
  // by hand lets the closing happen outside.
  lock.unlock();
  return got;
}

template <class C>
void idleList<C>::Sweep(support::Duration idleTimeout) {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::vector<std::unique_ptr<C>> drop;  // closed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Clock::now();
  while (!idle_.empty() && now - idle_.front().since > idleTimeout) {
    drop.push_back(std::move(idle_.front().c));
    idle_.pop_front();
  }
}

template <class C>
void idleList<C>::Put(std::unique_ptr<C> c, size_t max) {
  std::unique_ptr<C> drop;
  std::lock_guard<std::mutex> lock(mu_);
  // A full list gives up its oldest connection in favour of the one just used.
  if (idle_.size() >= max) {
    drop = std::move(idle_.front().c);
    idle_.pop_front();
  }
  idle_.push_back({std::move(c), Clock::now()});
}

// Defined here because asyncConn is only declared in the header, and destroying the idle lists
// needs the complete type.
Transport::~Transport() = default;

void Transport::startSweeper() {
  std::call_once(sweeper_, [this] {
    // Half the idle time-out, kept between 10 ms and 30 s. With 60 s it sweeps every 30 s, so an
    // unused connection goes after roughly 60 to 90 s; with 1 s it sweeps every 500 ms.
    auto period = std::clamp<Clock::duration>(o_.idleTimeout / 2, std::chrono::milliseconds(10), std::chrono::seconds(30));
    // The thread holds only a weak reference, so it does not keep the transport alive and ends at
    // the first wake-up after it is gone. This works only for a transport owned by a shared_ptr.
    std::thread([w = weak_from_this(), period] {
      for (;;) {
        std::this_thread::sleep_for(period);
        auto t = w.lock();
        if (!t) return;
        t->idle_.Sweep(t->o_.idleTimeout);
        t->idleAsync_.Sweep(t->o_.idleTimeout);
      }
    }).detach();
  });
}

void Transport::putIdle(std::unique_ptr<conn> c) {
  startSweeper();
  idle_.Put(std::move(c), o_.maxIdlePerHost);
}

void Transport::putIdleAsync(std::unique_ptr<asyncConn> c) {
  auto* idle = idleAsync_.For(c->Context());
  // Without a list for its context the connection is closed when c goes out of scope.
  if (!idle) return;
  startSweeper();
  idle->Put(std::move(c), o_.maxIdlePerHost);
}

// Slots fill from the front and are never given back, so the first empty one ends the search.
// Contexts seen before are found by the first loop without a lock.
idleList<asyncConn>* idleByContext::For(asio::io_context& ioc) {
  for (auto& s : slots_) {
    auto* k = s.ioc.load(std::memory_order_acquire);
    if (k == &ioc) return s.list.get();
    if (!k) break;
  }
  std::lock_guard<std::mutex> lock(claim_);
  // Looks again under the lock, since another thread may have claimed a slot after the first loop
  // ended.
  for (auto& s : slots_) {
    auto* k = s.ioc.load(std::memory_order_relaxed);
    if (k == &ioc) return s.list.get();
    if (k) continue;
    s.list = std::make_unique<idleList<asyncConn>>();
    // Published last with release order: whoever reads this pointer with acquire also sees the
    // finished list.
    s.ioc.store(&ioc, std::memory_order_release);
    return s.list.get();
  }
  return nullptr;
}

void idleByContext::Sweep(support::Duration idleTimeout) {
  for (auto& s : slots_) {
    // Slots beyond the first empty one have no list yet.
    if (!s.ioc.load(std::memory_order_acquire)) break;
    s.list->Sweep(idleTimeout);
  }
}

support::Result<std::unique_ptr<Response>> Transport::RoundTrip(OutRequest& req) {
  if (o_.proxyErr) return o_.proxyErr;
  for (int attempt = 0;; attempt++) {
    std::unique_ptr<conn> c;
    // A protocol switch passes over the pool, whose connections may speak HTTP/2. A second round
    // does so too, because other idle connections may have died along with the first.
    if (!req.upgrade && attempt == 0) c = idle_.Take(o_.idleTimeout);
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
    // All three must hold: a fresh connection that fails points to a real problem, and a request
    // that was answered in part or is not replayable must not be sent twice.
    if (reused && retryable && req.replayable) continue;
    return res.error();
  }
}

}  // namespace portreeve::upstream
