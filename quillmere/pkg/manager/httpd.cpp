#include "quillmere/pkg/manager/httpd.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "support/http/framing.h"
#include "support/log.h"

namespace quillmere::manager::httpd {
namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A blocking socket as a Beast sync stream whose every read and write gives up at a deadline.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    net::mutable_buffer b = firstNonEmpty(buffers);
    if (b.size() == 0) return 0;
    if (!waitFor(POLLIN, readDeadline, ec)) return 0;
    for (;;) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    net::const_buffer b;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer c(*it);
      if (c.size() > 0) {
        b = c;
        break;
      }
    }
    if (b.size() == 0) return 0;
    if (!waitFor(POLLOUT, writeDeadline, ec)) return 0;
    for (;;) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class MutableBufferSequence>
  static net::mutable_buffer firstNonEmpty(const MutableBufferSequence& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer m(*it);
      if (m.size() > 0) return m;
    }
    return {};
  }

  bool waitFor(short events, Clock::time_point deadline, error_code& ec) {
    for (;;) {
      auto now = Clock::now();
      if (now >= deadline) {
        ec = net::error::timed_out;
        return false;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60 * 60 * 1000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
};

// The request parser: Beast's parser core with fields of our own, so that one header may use the
// whole header allowance, and a body that goes straight into the reader's buffer.
class RequestParser : public http::basic_parser<true> {
 public:
  std::string method;
  http::verb verb = http::verb::unknown;
  std::string target;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  // The fields that frame the body, for the framing check.
  http::fields framing;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (boost::beast::iequals(k, name)) return v;
    }
    return "";
  }

  // Where the next body bytes go.
  char* dst = nullptr;
  size_t room = 0;

 private:
  void on_request_impl(http::verb m, boost::beast::string_view methodStr, boost::beast::string_view t, int v,
                       error_code&) override {
    verb = m;
    version = static_cast<unsigned>(v);
    method = std::string(methodStr);
    target = std::string(t);
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field f, boost::beast::string_view name, boost::beast::string_view value, error_code&) override {
    fields.emplace_back(std::string(name), std::string(value));
    if (f == http::field::transfer_encoding || f == http::field::content_length) framing.insert(f, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t put(boost::beast::string_view body, error_code& ec) {
    if (room == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    size_t n = std::min(room, body.size());
    std::memcpy(dst, body.data(), n);
    dst += n;
    room -= n;
    return n;
  }
  size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return put(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return put(body, ec);
  }
  void on_finish_impl(error_code&) override {}
};

std::string httpDate() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Small answers are held back until the handler ends so they go out with a Content-Length; an
// answer that outgrows this goes out chunked unless the handler gave its length.
constexpr size_t kBufferedBody = 4096;

class Connection;

class Writer : public ResponseWriter {
 public:
  Writer(FdStream& stream, bool head) : stream_(stream), head_(head) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (!headerSent_) fields_.set(name, value);
  }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  support::Error Write(std::string_view data) override {
    if (failed_) return failed_;
    if (status_ == 0) status_ = 200;
    if (!bodyAllowed(status_)) return support::Error::New("http: request method or response status code does not allow body");
    if (auto declared = declaredLength(); declared && written_ + buffered_.size() + data.size() > *declared) {
      return support::Error::New("http: wrote more than the declared Content-Length");
    }
    if (!headerSent_) {
      buffered_.append(data);
      if (buffered_.size() <= kBufferedBody) return {};
      std::string pending;
      pending.swap(buffered_);
      if (fields_.find(http::field::content_length) == fields_.end()) {
        chunked_ = true;
        fields_.set(http::field::transfer_encoding, "chunked");
      }
      if (auto err = sendHeader()) return err;
      return sendBody(pending);
    }
    return sendBody(data);
  }

  // Completes the answer after the handler. closing adds "Connection: close".
  support::Error finish(bool closing) {
    if (status_ == 0) status_ = 200;
    if (!headerSent_) {
      if (bodyAllowed(status_) && fields_.find(http::field::content_length) == fields_.end()) {
        fields_.set(http::field::content_length, std::to_string(buffered_.size()));
      }
      auto declared = declaredLength();
      if (closing || (!head_ && declared && *declared > buffered_.size())) {
        fields_.set(http::field::connection, "close");
      }
      std::string pending;
      pending.swap(buffered_);
      if (auto err = sendHeader()) return err;
      if (auto err = sendBody(pending)) return err;
    } else if (chunked_) {
      return failed_ ? failed_ : sendRaw("0\r\n\r\n");
    }
    // A body that falls short of its declared length leaves the connection unusable: the client
    // learns of it when the connection closes.
    if (auto declared = declaredLength(); !failed_ && !head_ && declared && written_ < *declared) {
      return support::Error::New("http: body shorter than the declared Content-Length");
    }
    return failed_;
  }

  bool headerSent() const { return headerSent_; }
  bool failed() const { return static_cast<bool>(failed_); }

 private:
  support::Error sendHeader() {
    headerSent_ = true;
    if (fields_.find(http::field::content_type) == fields_.end() && bodyAllowed(status_) &&
        (chunked_ || !buffered_.empty() || fields_.find(http::field::content_length) != fields_.end())) {
      // The manager's bodies without a declared type are JSON text, which sniffs as plain text.
      fields_.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    fields_.set(http::field::date, httpDate());
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_,
                                   std::string_view(http::obsolete_reason(static_cast<http::status>(status_))));
    for (const auto& f : fields_) {
      head.append(f.name_string());
      head.append(": ");
      head.append(f.value());
      head.append("\r\n");
    }
    head.append("\r\n");
    return sendRaw(head);
  }

  std::optional<uint64_t> declaredLength() const {
    auto it = fields_.find(http::field::content_length);
    if (it == fields_.end()) return std::nullopt;
    uint64_t n = 0;
    for (char c : it->value()) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }

  support::Error sendBody(std::string_view data) {
    if (data.empty() || head_) return {};
    written_ += data.size();
    if (chunked_) {
      if (auto err = sendRaw(fmt::format("{:x}\r\n", data.size()))) return err;
      if (auto err = sendRaw(data)) return err;
      return sendRaw("\r\n");
    }
    return sendRaw(data);
  }

  support::Error sendRaw(std::string_view data) {
    error_code ec;
    net::write(stream_, net::buffer(data.data(), data.size()), ec);
    if (ec) failed_ = support::Error::New(ec.message());
    return failed_;
  }

  FdStream& stream_;
  bool head_;
  int status_ = 0;
  http::fields fields_;
  std::string buffered_;
  bool headerSent_ = false;
  bool chunked_ = false;
  uint64_t written_ = 0;
  support::Error failed_;
};

void writePlain(FdStream& stream, int status, std::string_view body) {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                                 status, std::string_view(http::obsolete_reason(static_cast<http::status>(status))), body);
  error_code ec;
  net::write(stream, net::buffer(text), ec);
}

// Go's server reads at most this much of a body that the handler left unread before it gives up
// on the connection.
constexpr size_t kMaxDiscard = 256 << 10;

// What a body read may add to the buffer beyond a whole header: the buffer never holds more, so a
// chunk header or trailer that never ends cannot grow it without bound.
constexpr size_t kReadAhead = 64 << 10;

void serveConnection(int fd, const Handler& handler, const ServerOptions& opts) {
  FdStream stream(fd);
  boost::beast::flat_buffer buffer(opts.maxHeaderBytes + kReadAhead);
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<uint32_t>(opts.maxHeaderBytes));
    parser.body_limit(opts.maxBodyBytes);
    stream.readDeadline = Clock::now() + opts.readTimeout;
    stream.writeDeadline = Clock::time_point::max();
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        writePlain(stream, 431, "431 Request Header Fields Too Large");
      } else if (ec == http::error::body_limit) {
        writePlain(stream, 413, "413 Request Entity Too Large");
      } else if (ec != http::error::end_of_stream && ec != net::error::eof && ec != net::error::timed_out &&
                 ec != net::error::connection_reset) {
        writePlain(stream, 400, "400 Bad Request");
      }
      break;
    }
    stream.writeDeadline = Clock::now() + opts.writeTimeout;
    // A body whose length the parser and the framing rules might read differently is never read.
    switch (support::http::CheckRequestFraming(parser.framing, parser.version, parser.chunked())) {
      case support::http::Framing::Ok:
        break;
      case support::http::Framing::BadRequest:
        writePlain(stream, 400, "400 Bad Request");
        return;
      case support::http::Framing::NotImplemented:
        writePlain(stream, 501, "501 Not Implemented");
        return;
    }

    Request req;
    req.method = parser.method;
    req.target = parser.target;
    std::string_view target = req.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      auto slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    std::string_view rawPath = target;
    if (auto q = target.find('?'); q != std::string_view::npos) {
      rawPath = target.substr(0, q);
      req.rawQuery = std::string(target.substr(q + 1));
    }
    auto escaped = EscapedPath(rawPath);
    if (!escaped.ok()) {
      writePlain(stream, 400, "400 Bad Request");
      break;
    }
    req.path = *escaped;
    req.header = [&parser](std::string_view name) { return parser.header(name); };

    bool expectContinue = boost::beast::iequals(parser.header("Expect"), "100-continue");
    bool continued = false;
    support::Error readErr;
    auto readBody = [&](char* buf, size_t n) -> support::Result<size_t> {
      if (readErr) return readErr;
      if (parser.is_done() || n == 0) return size_t(0);
      if (expectContinue && !continued) {
        continued = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code wec;
        net::write(stream, net::buffer(kContinue.data(), kContinue.size()), wec);
      }
      while (!parser.is_done()) {
        parser.dst = buf;
        parser.room = n;
        error_code rec;
        http::read(stream, buffer, parser, rec);
        if (rec == http::error::need_buffer) rec = {};
        size_t got = n - parser.room;
        parser.room = 0;
        if (rec == http::error::body_limit) {
          readErr = support::Error::WithPayload("http: request body too large", BodyError{413});
        } else if (rec == http::error::partial_message || rec == net::error::eof) {
          readErr = support::Error::New("unexpected EOF");
        } else if (rec.category() == http::make_error_code(http::error::bad_chunk).category()) {
          readErr = support::Error::WithPayload(rec.message(), BodyError{400});
        } else if (rec) {
          readErr = support::Error::New(rec.message());
        }
        if (rec) {
          if (got > 0) return got;
          return readErr;
        }
        if (got > 0) return got;
      }
      return size_t(0);
    };
    req.readBody = readBody;

    bool keepAlive = parser.keep_alive();
    Writer w(stream, parser.verb == http::verb::head);
    handler(w, req);

    // A body the handler left unread must be consumed before the next request can be read.
    if (!parser.is_done() && !readErr && !(expectContinue && !continued)) {
      char sink[16384];
      size_t discarded = 0;
      while (!parser.is_done() && discarded <= kMaxDiscard) {
        auto n = readBody(sink, sizeof sink);
        if (!n.ok() || *n == 0) break;
        discarded += *n;
      }
    }
    if (!parser.is_done()) keepAlive = false;
    if (w.finish(!keepAlive) || !keepAlive || w.failed()) break;
  }
}

void serveConnectionSafely(int fd, const Handler& handler, const ServerOptions& opts) {
  try {
    serveConnection(fd, handler, opts);
  } catch (const std::exception& e) {
    // Nothing a client sends may end the server; the connection is dropped instead.
    support::log::Std().Error(fmt::format("http: connection dropped: {}", e.what()));
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

// Go's shouldEscape in path mode.
bool shouldEscapePath(unsigned char c) {
  if (isUnreserved(c)) return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view rest = in;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out = "/";
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

support::Result<std::string> EscapedPath(std::string_view raw) {
  std::string decoded;
  bool valid = true;
  for (size_t i = 0; i < raw.size(); i++) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      if (i + 2 >= raw.size() || unhex(raw[i + 1]) < 0 || unhex(raw[i + 2]) < 0) {
        return support::Error::New(fmt::format("invalid URL escape \"{}\"", raw.substr(i, std::min<size_t>(3, raw.size() - i))));
      }
      decoded.push_back(static_cast<char>(unhex(raw[i + 1]) * 16 + unhex(raw[i + 2])));
      i += 2;
      continue;
    }
    decoded.push_back(static_cast<char>(c));
    if (std::string_view("!$&'()*+,;=:@[]").find(static_cast<char>(c)) == std::string_view::npos &&
        shouldEscapePath(c)) {
      valid = false;
    }
  }
  if (valid) return std::string(raw);
  std::string out;
  for (unsigned char c : decoded) {
    if (shouldEscapePath(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void Router::Handle(std::string method, std::string pattern, Handler h) {
  Route r{std::move(method), {}, std::move(h)};
  std::string_view rest = pattern;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  for (;;) {
    auto slash = rest.find('/');
    r.segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  routes_.push_back(std::move(r));
}

bool Router::match(const Route& route, std::string_view path, std::map<std::string, std::string>* vars) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < route.segments.size(); i++) {
    auto slash = path.find('/');
    bool last = i + 1 == route.segments.size();
    if (last != (slash == std::string_view::npos)) return false;
    std::string_view seg = path.substr(0, slash);
    const std::string& want = route.segments[i];
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      if (seg.empty()) return false;
      found[want.substr(1, want.size() - 2)] = std::string(seg);
    } else if (seg != want) {
      return false;
    }
    if (!last) path.remove_prefix(slash + 1);
  }
  *vars = std::move(found);
  return true;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    w.SetHeader("Location", r.rawQuery.empty() ? clean : clean + "?" + r.rawQuery);
    w.WriteHeader(301);
    return;
  }
  bool pathMatched = false;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> vars;
    if (!match(route, r.path, &vars)) continue;
    if (route.method != r.method) {
      pathMatched = true;
      continue;
    }
    r.vars = std::move(vars);
    route.handler(w, r);
    return;
  }
  if (pathMatched) {
    w.WriteHeader(405);
    return;
  }
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

void Serve(int listenFd, Handler handler, ServerOptions opts) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  std::chrono::milliseconds backoff{0};
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: wait a little, as the accept loop of any server does. The
      // first failure of a run of them is logged; the rest would only repeat it.
      if (backoff.count() == 0) {
        support::log::Std().Error(fmt::format("http: accept failed, retrying: {}", support::ErrnoText(errno)));
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = {};
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::thread([fd, shared, opts] { serveConnectionSafely(fd, *shared, opts); }).detach();
    } catch (const std::system_error& e) {
      // No thread to serve it: the client sees the connection closed.
      support::log::Std().Error(fmt::format("http: connection dropped: {}", e.what()));
      ::close(fd);
    }
  }
}

support::Error ListenAndServe(unsigned short port, Handler handler, ServerOptions opts) {
  int one = 1;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return support::ErrnoError("socket", errno);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      ::close(fd);
      return support::ErrnoError(fmt::format("listen tcp :{}", port), e);
    }
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return support::ErrnoError(fmt::format("listen tcp :{}", port), e);
  }
  Serve(fd, std::move(handler), opts);
  return {};
}

}  // namespace quillmere::manager::httpd
