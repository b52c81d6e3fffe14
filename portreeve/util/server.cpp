/*
 * Serves HTTP/1.x over TCP, TLS and Unix sockets: I/O threads accept connections, and each
 * connection then runs on a pool thread with blocking reads and writes. For each request the
 * connection parses the head, fills a Request whose body reads through the same parser, and calls
 * the handler with a writer. The writer buffers output until it commits the header, which settles
 * framing and keep-alive. A handler may take the connection over, and its I/O then goes through
 * the I/O threads. Shutdown works through state the connections share, and the I/O context must
 * outlast their sockets.
 */
#include "portreeve/util/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "portreeve/util/h1parser.h"
#include "portreeve/util/log.h"

namespace portreeve::util {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using unixsock = net::local::stream_protocol;
using ec_t = boost::system::error_code;

namespace {

// Worker threads for handlers: reused while busy, created when none is idle, ended after a
// minute without work.
class workerPool : public std::enable_shared_from_this<workerPool> {
 public:
  void Run(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    lock.unlock();
    // Each worker keeps the pool alive; idle ones end on their own.
    std::thread([self = shared_from_this()] { self->loop(); }).detach();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (tasks_.empty()) {
        idle_++;
        // The predicate is tested again at the timeout, so a task queued in the last instant is
        // still taken. The idle count changes under the same lock, so Run does not count a worker
        // that has decided to leave.
        bool got = cv_.wait_for(lock, std::chrono::seconds(60), [this] { return !tasks_.empty(); });
        idle_--;
        if (!got) return;
      }
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      // The lock is released while the task runs, because a connection may occupy its worker for
      // as long as it lives and Run needs the lock meanwhile.
      lock.unlock();
      t();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
};

std::string remoteText(const tcp::socket& s) {
  ec_t ec;
  auto ep = s.remote_endpoint(ec);
  // The peer may have gone between accept and this call; the address is then empty and the
  // connection is still served.
  if (ec) return "";
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// HTTP gives these statuses no body. The writer refuses body bytes for them and commit drops their
// Content-Length.
bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// Guesses a type from the first bytes when the handler named none. Leading blanks are skipped for
// the markup tests, while the search for binary bytes looks at the start of the data as it is.
std::string sniffContentType(std::string_view b) {
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) i++;
  // Sixteen bytes cover the longest pattern below, "<!doctype html" with 14. Patterns must be
  // written in lower case, since only the data is folded.
  std::string_view s = b.substr(i, 16);
  auto startsCI = [&](std::string_view p) {
    if (s.size() < p.size()) return false;
    for (size_t k = 0; k < p.size(); k++) {
      if (std::tolower(static_cast<unsigned char>(s[k])) != p[k]) return false;
    }
    return true;
  };
  if (startsCI("<!doctype html") || startsCI("<html") || startsCI("<head") || startsCI("<body") ||
      startsCI("<script") || startsCI("<p") || startsCI("<!--") || startsCI("<h1") || startsCI("<div")) {
    return "text/html; charset=utf-8";
  }
  if (startsCI("<?xml")) return "text/xml; charset=utf-8";
  if (s.substr(0, 4) == "%PDF") return "application/pdf";
  for (unsigned char c : b.substr(0, 512)) {
    // Control bytes other than tab, line feed, carriage return, form feed and escape mark binary
    // data. Bytes from 0x80 up pass, so UTF-8 counts as text.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string cleanValue(std::string v) {
  for (auto& c : v) {
    // A line break inside a value would end its header line early and turn the rest into another
    // header.
    if (c == '\r' || c == '\n') c = ' ';
  }
  return v;
}

std::string nowHTTPDate() {
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

// What connections share; the io_context is not part of it, so that pending operations never keep
// the context that holds them alive.
struct serverShared {
  std::shared_ptr<Handler> handler;
  ServerOptions opts;
  std::shared_ptr<workerPool> pool = std::make_shared<workerPool>();
  // Counts handler calls, whereas conns counts connection threads, including those waiting for a
  // next request. The destructor waits for the first, wakes the sockets, then waits for the
  // second.
  std::atomic<int> active{0};  // handlers running
  std::atomic<bool> closing{false};

  // Sockets of the connections being served, so that shutting down can wake their threads out
  // of blocking reads; a socket leaves the set before it is closed, so its number is never reused
  // under us.
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> fds;
  int conns = 0;  // connection threads running

  void shutdownAll() {
    std::lock_guard<std::mutex> lock(mu);
    // Shutting down rather than closing makes a blocked read return while the descriptor stays
    // owned by its connection.
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  }
};

struct HTTPServer::Core {
  // Declared first and so destroyed last, after ioc has dropped its pending handlers.
  std::shared_ptr<serverShared> sh = std::make_shared<serverShared>();
  net::io_context ioc;
  // Keeps run() from returning while no operation is pending, for instance before the first Serve.
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  std::vector<std::thread> threads;
};

namespace {

using Core = HTTPServer::Core;

class listenerImpl : public Listener, public std::enable_shared_from_this<listenerImpl> {
 public:
  // Both acceptors exist, but Listen opens just the one that isUnix selects.
  listenerImpl(net::io_context& ioc, bool isUnix) : tcpAcc(ioc), unixAcc(ioc), isUnix(isUnix) {}
  std::string Addr() const override { return addr; }
  void Close() override {
    // Posted because an acceptor must not be used from two threads at once. Closing cancels the
    // pending accept, whose error ends the accept loop and lets Serve return.
    net::post(tcpAcc.get_executor(), [self = shared_from_this()] {
      ec_t ec;
      if (self->isUnix) {
        self->unixAcc.close(ec);
      } else {
        self->tcpAcc.close(ec);
      }
    });
  }
  tcp::acceptor tcpAcc;
  unixsock::acceptor unixAcc;
  bool isUnix;
  std::string addr;
};

template <class Stream>
class conn : public std::enable_shared_from_this<conn<Stream>> {
 public:
  conn(std::shared_ptr<serverShared> core, Stream s, std::string remote, bool isTLS)
      : core_(std::move(core)), stream_(std::move(s)), remote_(std::move(remote)), isTLS_(isTLS) {}

  ~conn() {
    ec_t ec;
    beast::get_lowest_layer(stream_).close(ec);
  }

  static constexpr bool kTLS = std::is_same_v<Stream, net::ssl::stream<tcp::socket>>;

  // Serves the connection on a thread of its own: the handshake, then request after request with
  // blocking reads and writes, so that no request or write changes threads on the way.
  void Start() {
    auto sh = core_;
    {
      std::lock_guard<std::mutex> lock(sh->mu);
      // Counted before the task is queued, so the server's destructor also waits for a connection
      // whose thread has not begun.
      sh->conns++;
    }
    sh->pool->Run([self = this->shared_from_this(), sh]() mutable {
      self->loop();
      // The last reference may close the socket, which must happen while the server's I/O
      // context still exists: the server waits for this count.
      self.reset();
      std::lock_guard<std::mutex> lock(sh->mu);
      sh->conns--;
      sh->cv.notify_all();
    });
  }

  // Taken-over connections may be read and written from two threads at once, which the TLS
  // stream allows only for asynchronous operations on its strand: those go through the I/O
  // threads and are waited for.
  template <class F>
  std::pair<ec_t, size_t> run(F&& f) {
    std::promise<std::pair<ec_t, size_t>> p;
    auto fut = p.get_future();
    // f and p are captured by reference, which holds because the caller stays blocked in get()
    // until the completion handler has set the value. An I/O thread must be free to run it, so the
    // context has to be running.
    net::post(stream_.get_executor(), [&] { f([&p](ec_t ec, size_t n) { p.set_value({ec, n}); }); });
    return fut.get();
  }

  ec_t writeAll(std::string_view data) {
    if (data.empty()) return {};
    // Before a takeover the connection's own thread is the one user of the stream and writes
    // directly; afterwards writes must go through the strand.
    if (takenOver_) {
      return run([&](auto h) { net::async_write(stream_, net::buffer(data.data(), data.size()), h); }).first;
    }
    ec_t ec;
    net::write(stream_, net::buffer(data.data(), data.size()), ec);
    return ec;
  }

  // Body of the current request.
  support::Result<size_t> readBody(char* p, size_t n) {
    // Zero means the end of the body to callers, so a request without a body, whose parser is done
    // from the start, ends at once.
    if (!parser_ || parser_->is_done() || n == 0) return size_t(0);
    // The client may be holding its body back until it sees the interim answer, so that goes out
    // before the first blocking read, and once per request.
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      if (auto ec = writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return support::Error::New("http: " + ec.message());
    }
    for (;;) {
      // Lends the caller's buffer to the parser, which counts outSize down as it fills it. If n is
      // 100 and 30 remain, 70 bytes arrived.
      parser_->out = p;
      parser_->outSize = n;
      ec_t ec;
      http::read_some(stream_, buf_, *parser_, ec);
      // The parser reports a full output buffer in this way; it is a normal stop, not a failure.
      if (ec == http::error::need_buffer) ec = {};
      size_t got = n - parser_->outSize;
      // The buffer belongs to the caller again after the return, so the parser is left no room in
      // it.
      parser_->outSize = 0;
      if (ec) {
        bodyBroken_ = true;
        if (ec == http::error::end_of_stream || ec == net::error::eof || ec == http::error::partial_message) {
          return support::Error::New("unexpected EOF");
        }
        return support::Error::New("http: " + ec.message());
      }
      // A read may consume just chunk framing and yield no data. Returning 0 then would look like
      // the end of the body, so the loop reads on until data arrives or the parser is done.
      if (got > 0 || parser_->is_done()) return got;
    }
  }

  class body : public Body {
   public:
    explicit body(std::shared_ptr<conn> c) : c_(std::move(c)) {}
    support::Result<size_t> Read(char* buf, size_t n) override { return c_->readBody(buf, n); }

   private:
    std::shared_ptr<conn> c_;
  };

  class hijacked : public Conn {
   public:
    hijacked(std::shared_ptr<conn> c, std::string leftover) : c_(std::move(c)), left_(std::move(leftover)) {}
    ~hijacked() override { Close(); }
    support::Result<size_t> Read(char* buf, size_t n) override {
      // Bytes that were read together with the request head come first, or the new protocol would
      // lose its opening bytes. With 10 left and room for 4, the call returns 4 and keeps 6.
      if (!left_.empty()) {
        size_t k = std::min(n, left_.size());
        std::copy(left_.data(), left_.data() + k, buf);
        left_.erase(0, k);
        return k;
      }
      auto [ec, got] = c_->run([&](auto h) { c_->stream_.async_read_some(net::buffer(buf, n), h); });
      // A TLS peer that closes TCP without the closing alert shows up as a truncated stream; with
      // no bytes read it counts as an ordinary end.
      if (ec == net::error::eof || (got == 0 && ec == net::ssl::error::stream_truncated)) return size_t(0);
      if (ec) return support::Error::New(ec.message());
      return got;
    }
    support::Error Write(std::string_view data) override {
      if (auto ec = c_->writeAll(data)) return support::Error::New(ec.message());
      return {};
    }
    void CloseWrite() override {
      // The copy keeps the connection alive until the posted work has run, even if this object is
      // destroyed first.
      auto c = c_;
      net::post(c->stream_.get_executor(), [c] {
        ec_t ec;
        if constexpr (std::is_same_v<Stream, unixsock::socket>) {
          c->stream_.shutdown(unixsock::socket::shutdown_send, ec);
        } else {
          beast::get_lowest_layer(c->stream_).shutdown(tcp::socket::shutdown_send, ec);
        }
      });
    }
    // Runs on the strand so that it does not race with a pending read or write. Closing cancels
    // those, and the blocked callers return. The destructor's second Close finds the socket closed
    // already, which does no harm.
    void Close() override {
      auto c = c_;
      net::post(c->stream_.get_executor(), [c] {
        ec_t ec;
        beast::get_lowest_layer(c->stream_).close(ec);
      });
    }

   private:
    std::shared_ptr<conn> c_;
    std::string left_;
  };

  class writer : public ResponseWriter, public Flusher, public Hijacker {
   public:
    writer(std::shared_ptr<conn> c, bool isHead, int minor) : c_(std::move(c)), head_(isHead), minor_(minor) {}
    Header& Hdr() override { return h_; }
    void WriteHeader(int code) override {
      if (hijacked_ || wroteHeader_) return;
      if (code < 100 || code > 999) code = 500;
      // Ignored without marking the header as written, so after a 103 the handler can still give
      // its final status.
      if (code >= 100 && code < 200 && code != 101) return;  // interim answers are not forwarded
      wroteHeader_ = true;
      // The status is recorded here and sent by commit, so headers may still change until the
      // first flush, a large write or the end of the handler.
      status_ = code;
    }
    support::Result<size_t> Write(std::string_view data) override {
      if (hijacked_) return support::Error::New("http: connection has been hijacked");
      if (failed_) return support::Error::New("http: connection lost");
      if (!wroteHeader_) WriteHeader(200);
      if (!bodyAllowed(status_)) return support::Error::New("http: request method or response status code does not allow body");
      // The declared length is known from commit on. Before that, commit itself trims a buffer
      // longer than the length it declares.
      if (declared_ >= 0 && committed_ && written_ + static_cast<int64_t>(data.size()) > declared_) {
        return support::Error::New("http: wrote more than the declared Content-Length");
      }
      buf_.append(data);
      // Exactly 4096 bytes stay buffered and can go out with a computed Content-Length; one more
      // commits the header, and without a declared length an HTTP/1.1 answer turns chunked.
      if (buf_.size() > kBufferLimit) {
        commit(false);
        if (auto err = flushBuffered()) return err;
      }
      // Reports bytes accepted, which may still be buffered. A failure in sending them sets
      // failed_ and surfaces in a later call or in finish.
      return data.size();
    }
    void Flush() override {
      if (hijacked_) return;
      if (!wroteHeader_) WriteHeader(200);
      commit(false);
      (void)flushBuffered();
    }
    support::Result<std::unique_ptr<Conn>> Hijack() override {
      if (hijacked_) return support::Error::New("http: connection has been hijacked");
      // Once the header is out, the client is reading an HTTP answer and the connection can no
      // longer change its protocol.
      if (committed_) return support::Error::New("http: Hijack after response was written");
      hijacked_ = true;
      return c_->takeOver();
    }

    // After the handler: send what is left. Returns whether the connection may serve another request.
    bool finish() {
      if (hijacked_) return false;
      if (!wroteHeader_) WriteHeader(200);
      commit(true);
      (void)flushBuffered();
      if (chunked_ && !failed_) {
        if (c_->writeAll("0\r\n\r\n")) failed_ = true;
      }
      // The client still waits for the missing bytes and would take the next answer for them, so
      // the connection must end. HEAD and bodiless statuses send none and are exempt.
      if (declared_ >= 0 && written_ < declared_ && bodyAllowed(status_) && !head_) return false;
      return keepAlive_ && !failed_;
    }
    bool hijacked() const { return hijacked_; }

   private:
    static constexpr size_t kBufferLimit = 4096;

    // Fixes headers, framing and keep-alive and sends the head, once per response. The final flag
    // says that the handler is done and the buffer holds the whole body, so its length can be
    // declared.
    void commit(bool final) {
      if (committed_) return;
      committed_ = true;
      bool allowed = bodyAllowed(status_);
      // Framing is decided below, so a value set by the handler, for example one copied from an
      // upstream answer, must not contradict it.
      h_.Del("Transfer-Encoding");
      std::string cl = h_.Get("Content-Length");
      if (!cl.empty()) {
        char* end = nullptr;
        long long v = std::strtoll(cl.c_str(), &end, 10);
        // The whole text must be a number from 0 up: "12" is kept, while "12a" and "-1" are
        // removed and the length is worked out below.
        if (end && *end == '\0' && v >= 0) {
          declared_ = v;
        } else {
          h_.Del("Content-Length");
        }
      }
      keepAlive_ = c_->keepAlive_;
      std::string connHdr = h_.Get("Connection");
      for (auto& ch : connHdr) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (connHdr.find("close") != std::string::npos) keepAlive_ = false;
      if (!allowed) {
        h_.Del("Content-Length");
        declared_ = -1;
      } else if (declared_ < 0) {
        if (final) {
          // For HEAD with nothing written the true length is unknown, and declaring 0 would
          // misinform the client, so the header stays out.
          if (!head_ || !buf_.empty()) {
            declared_ = static_cast<int64_t>(buf_.size());
            h_.Set("Content-Length", std::to_string(buf_.size()));
          }
        } else if (!head_) {
          if (minor_ >= 1) {
            chunked_ = true;
            h_.Set("Transfer-Encoding", "chunked");
          } else {
            // HTTP/1.0 knows no chunked coding, so closing the connection marks the end of the
            // body.
            keepAlive_ = false;
          }
        }
      }
      // Compressed bytes would be judged as binary whatever they contain, so an encoded body
      // without a type is left without one.
      if (allowed && !h_.Has("Content-Type") && !buf_.empty() && !h_.Has("Content-Encoding")) {
        h_.Set("Content-Type", sniffContentType(buf_));
      }
      if (!h_.Has("Date")) h_.Set("Date", nowHTTPDate());
      // Unread request bytes would be parsed as the next request. If they cannot be drained
      // cheaply, the client has to learn of the close now, while headers can still be set.
      if (!c_->bodyDoneOrDrainable()) keepAlive_ = false;
      // A 101 answer needs its own Connection header, which names the upgrade; replacing it would
      // break the handshake.
      if (!keepAlive_ && status_ != 101) {
        h_.Set("Connection", "close");
      } else if (keepAlive_ && minor_ == 0) {
        // An HTTP/1.0 client assumes a close unless told otherwise.
        h_.Set("Connection", "keep-alive");
      }
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
      for (const auto& [k, vs] : h_.Map()) {
        for (const auto& v : vs) head += k + ": " + cleanValue(v) + "\r\n";
      }
      head += "\r\n";
      // The length has been computed and the type sniffed from the buffer by now, so HEAD reports
      // what GET would while sending no body.
      if (head_ || !allowed) buf_.clear();
      if (declared_ >= 0 && buf_.size() > static_cast<size_t>(declared_)) buf_.resize(static_cast<size_t>(declared_));
      if (!buf_.empty() && !chunked_) {
        // One write for small whole responses.
        head += buf_;
        written_ += static_cast<int64_t>(buf_.size());
        buf_.clear();
      }
      if (c_->writeAll(head)) failed_ = true;
    }

    support::Error flushBuffered() {
      if (buf_.empty()) return {};
      if (head_ || failed_) {
        buf_.clear();
        return failed_ ? support::Error::New("http: connection lost") : support::Error();
      }
      std::string out;
      if (chunked_) {
        // A chunk is its size in hexadecimal, a line break, the data and another line break: 4097
        // bytes start with "1001". An empty buffer returns earlier, because a zero size would end
        // the body.
        out = fmt::format("{:x}\r\n", buf_.size());
        out += buf_;
        out += "\r\n";
      } else {
        if (declared_ >= 0 && written_ + static_cast<int64_t>(buf_.size()) > declared_) {
          buf_.resize(static_cast<size_t>(declared_ - written_));
        }
        out.swap(buf_);
      }
      // After the swap the data sits in out, while for chunks it is still in buf_. Either way the
      // framing bytes are not counted.
      written_ += static_cast<int64_t>(chunked_ ? buf_.size() : out.size());
      buf_.clear();
      if (auto ec = c_->writeAll(out)) {
        failed_ = true;
        return support::Error::New(ec.message());
      }
      return {};
    }

    std::shared_ptr<conn> c_;
    Header h_;
    bool head_;
    int minor_;
    int status_ = 200;
    bool wroteHeader_ = false;
    bool committed_ = false;
    bool hijacked_ = false;
    bool chunked_ = false;
    bool keepAlive_ = true;
    bool failed_ = false;
    int64_t declared_ = -1;
    int64_t written_ = 0;
    std::string buf_;
  };

  std::unique_ptr<Conn> takeOver() {
    // From here writeAll goes through the strand. The unparsed bytes move to the new owner, as
    // nothing reads buf_ afterwards.
    takenOver_ = true;
    std::string left = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    return std::make_unique<hijacked>(this->shared_from_this(), std::move(left));
  }

  // Whether the rest of the request body may be read and dropped to keep the connection.
  bool bodyDoneOrDrainable() const {
    if (!parser_ || parser_->is_done()) return true;
    if (bodyBroken_) return false;
    // A client never told to continue may not send its body at all, so draining could block
    // forever.
    if (expectContinue_ && !sentContinue_) return false;
    auto len = parser_->content_length_remaining();
    // A remainder of unknown length is not drained, and a known one up to 262144 bytes is.
    return len && *len <= kDrainLimit;
  }

 private:
  static constexpr uint64_t kDrainLimit = 256 << 10;

  void captureTLS() {
    if constexpr (std::is_same_v<Stream, net::ssl::stream<tcp::socket>>) {
      SSL* ssl = stream_.native_handle();
      TLSState st;
      st.version = SSL_get_version(ssl);
      st.cipher = SSL_get_cipher_name(ssl);
      auto der = [](X509* x) {
        // The first call measures. The second writes and advances the pointer it is given, hence
        // the separate p.
        int len = i2d_X509(x, nullptr);
        std::string out(len > 0 ? static_cast<size_t>(len) : 0, '\0');
        unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
        if (len > 0) i2d_X509(x, &p);
        return out;
      };
      // This call returns a reference that must be freed, while the chain below is borrowed from
      // the session and must not be. On the server side OpenSSL leaves the client's own
      // certificate out of the chain, so it is added first here.
      if (X509* leaf = SSL_get1_peer_certificate(ssl)) {
        st.peerCertificates.push_back(der(leaf));
        X509_free(leaf);
        if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
          for (int i = 0; i < sk_X509_num(chain); i++) st.peerCertificates.push_back(der(sk_X509_value(chain, i)));
        }
      }
      tls_ = std::move(st);
    }
  }

  enum class after { next, close, takenOver };

  void loop() {
    int fd = beast::get_lowest_layer(stream_).native_handle();
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      // Read under the lock together with the insert. The destructor sets closing before
      // shutdownAll takes the same lock, so a connection either sees the flag or has its socket in
      // the set to be woken.
      if (core_->closing) return;
      core_->fds.insert(fd);
    }
    after a = serveAll();
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      // A taken-over socket leaves the set too: shutdown then no longer touches it, and the
      // hijacked object closes it.
      core_->fds.erase(fd);
    }
    if (a != after::takenOver) closeNow();
  }

  after serveAll() {
    if constexpr (kTLS) {
      ec_t ec;
      stream_.handshake(net::ssl::stream_base::server, ec);
      if (ec) {
        PR_LOG("http: TLS handshake error from {}: {}", remote_, ec.message());
        return after::close;
      }
      captureTLS();
    }
    while (!core_->closing) {
      if (!readHeader()) return after::close;
      if (after a = serve(); a != after::next) return a;
    }
    return after::close;
  }

  bool readHeader() {
    // A new parser per request, while buf_ stays, since it may already hold the start of a request
    // the client sent early.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->opts.maxHeaderBytes));
    // Lifts the parser's own bound on body size; a reader that needs one sets it, as with the
    // limit of ReadAll.
    parser_->body_limit((std::numeric_limits<std::uint64_t>::max)());
    expectContinue_ = sentContinue_ = bodyBroken_ = false;
    ec_t ec;
    http::read_header(stream_, buf_, *parser_, ec);
    if (!ec) {
      // A body whose length the server would read differently from a peer is never read or
      // passed on: the request is refused and the connection closed.
      switch (parser_->RequestFraming()) {
        case support::http::Framing::Ok:
          return true;
        case support::http::Framing::BadRequest:
          reject("400 Bad Request");
          return false;
        case support::http::Framing::NotImplemented:
          reject("501 Not Implemented");
          return false;
      }
    }
    if (ec == http::error::header_limit) {
      reject("431 Request Header Fields Too Large");
    } else if (ec != http::error::end_of_stream && ec != net::error::eof && ec != net::error::operation_aborted &&
               ec != net::error::connection_reset && ec != net::ssl::error::stream_truncated &&
               ec != http::error::partial_message) {
      reject("400 Bad Request");
    }
    return false;
  }

  // Answers a request whose header cannot be read; the caller closes the connection.
  void reject(const std::string& status) {
    if (writeAll(fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                             status, status))) {
      return;
    }
    // Half-close and read what the client still sends for a moment before closing, so that the
    // client reads the answer before unread request bytes make the kernel reset the connection.
    shutdownSend();
    int fd = beast::get_lowest_layer(stream_).native_handle();
    // One deadline for the whole wait, so a client that keeps sending holds the thread for about
    // half a second at most.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      // Does not wait even if poll reported data that is gone by now, which would otherwise
      // stretch the deadline.
      if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
    }
  }

  void rejectSync(const std::string& status, const std::string& why) {
    (void)writeAll(fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}: {}",
                               status, status, why));
  }

  after serve() {
    Request r;
    r.Method = parser_->method;
    r.RequestURI = parser_->target;
    // The version is kept as major times ten plus minor, so 11 gives 1 and 1.
    r.ProtoMajor = parser_->version / 10;
    r.ProtoMinor = parser_->version % 10;
    r.Proto = fmt::format("HTTP/{}.{}", r.ProtoMajor, r.ProtoMinor);
    r.RemoteAddr = remote_;
    r.TLS = tls_;
    int hosts = 0;
    for (auto& [name, value] : parser_->fields) {
      // Host moves out of the headers into its own field. The count catches repeated ones, and an
      // HTTP/1.1 request without one is refused below.
      if (beast::iequals(name, "host")) {
        hosts++;
        r.Host = std::move(value);
        continue;
      }
      r.Hdr.Add(name, std::move(value));
    }
    parser_->fields.clear();
    if (hosts > 1) return rejectSync("400 Bad Request", "too many Host headers"), after::close;
    if (hosts == 0 && parser_->version >= 11) return rejectSync("400 Bad Request", "missing required Host header"), after::close;
    auto u = ParseRequestURI(r.RequestURI);
    if (!u.ok()) return rejectSync("400 Bad Request", "malformed request target"), after::close;
    r.Url = *u;
    // A target in absolute form names its own host, which wins over the Host header.
    if (!r.Url.Host.empty()) r.Host = r.Url.Host;
    if (parser_->chunked()) {
      r.ContentLength = -1;
    } else if (auto len = parser_->content_length()) {
      r.ContentLength = static_cast<int64_t>(*len);
    }
    std::string expect = r.Hdr.Get("Expect");
    for (auto& c : expect) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!expect.empty()) {
      if (expect != "100-continue") return rejectSync("417 Expectation Failed", "unsupported Expect"), after::close;
      // Without a body to wait for, no interim answer is due.
      expectContinue_ = !parser_->is_done();
      // The expectation is met on this connection by readBody, so handlers do not see the header
      // and will not pass it on.
      r.Hdr.Del("Expect");
    }
    keepAlive_ = parser_->keep_alive();
    r.body = std::make_shared<body>(this->shared_from_this());

    auto self = this->shared_from_this();
    core_->active++;
    struct done {
      std::atomic<int>& n;
      // Runs on each way out of serve, exceptions included, so the count the destructor waits for
      // cannot stay raised.
      ~done() { n--; }
    } activeGuard{core_->active};
    writer w(self, r.Method == "HEAD", r.ProtoMinor);
    try {
      core_->handler->ServeHTTP(w, r);
    } catch (const std::exception& e) {
      PR_LOG("http: panic serving {}: {}", remote_, e.what());
      // The answer may be half sent, so it is not finished: buffered bytes are dropped and the
      // connection closes, which shows the client that something is missing.
      return w.hijacked() ? after::takenOver : after::close;
    }
    if (w.hijacked()) return after::takenOver;
    bool again = w.finish();
    r.body.reset();
    // Reads off what the handler left, so that the next head starts at the right byte. The writer
    // agreed to keep the connection only after bodyDoneOrDrainable, which bounds the work.
    if (again && !parser_->is_done()) {
      char sink[16384];
      while (!parser_->is_done()) {
        auto n = readBody(sink, sizeof sink);
        if (!n.ok()) {
          again = false;
          break;
        }
      }
    }
    return again ? after::next : after::close;
  }

  void shutdownSend() {
    ec_t ec;
    if constexpr (std::is_same_v<Stream, unixsock::socket>) {
      stream_.shutdown(unixsock::socket::shutdown_send, ec);
    } else {
      beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  void closeNow() {
    shutdownSend();
    ec_t ec;
    beast::get_lowest_layer(stream_).close(ec);
  }

  std::shared_ptr<serverShared> core_;
  Stream stream_;
  std::string remote_;
  bool isTLS_;
  // Bytes read and not parsed yet: a head, or a chunk header whose line has not ended. Bounded, so
  // that an endless chunk extension ends the body read instead of growing the buffer.
  beast::flat_buffer buf_{core_->opts.maxHeaderBytes + (64 << 10)};
  std::optional<MessageParser<true>> parser_;
  std::optional<TLSState> tls_;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool bodyBroken_ = false;
  bool keepAlive_ = true;
  bool takenOver_ = false;
};

// Errors caused by a passing shortage or by one peer giving up. The listener itself still works,
// so accepting can go on after a pause.
bool temporary(const ec_t& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted;
}

void setKeepAlive(tcp::socket& s, int secs) {
  if (secs <= 0) return;
  int fd = s.native_handle();
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // The value serves as both the idle time and the probe interval: with 30, probing starts after
  // 30 silent seconds and repeats every 30.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

struct acceptLoop : std::enable_shared_from_this<acceptLoop> {
  Core* core;  // outlives every pending operation: they are destroyed with its io_context
  std::shared_ptr<listenerImpl> l;
  std::shared_ptr<net::ssl::context> tls;
  std::promise<support::Error> done;
  std::chrono::milliseconds delay{0};
  std::unique_ptr<net::steady_timer> timer;

  void next() {
    auto self = shared_from_this();
    // Each accepted socket gets a strand of its own, which the operations of a taken-over
    // connection later rely on for order.
    auto strand = net::make_strand(core->ioc);
    if (l->isUnix) {
      l->unixAcc.async_accept(strand, [self](ec_t ec, unixsock::socket s) {
        if (self->failed(ec)) return;
        std::make_shared<conn<unixsock::socket>>(self->core->sh, std::move(s), "@", false)->Start();
        self->next();
      });
      return;
    }
    l->tcpAcc.async_accept(strand, [self](ec_t ec, tcp::socket s) {
      if (self->failed(ec)) return;
      // Sends small writes at once instead of holding them back to be merged with later ones.
      s.set_option(tcp::no_delay(true), ec);
      setKeepAlive(s, self->core->sh->opts.keepAliveSeconds);
      std::string remote = remoteText(s);
      if (self->tls) {
        std::make_shared<conn<net::ssl::stream<tcp::socket>>>(
            self->core->sh, net::ssl::stream<tcp::socket>(std::move(s), *self->tls), remote, true)
            ->Start();
      } else {
        std::make_shared<conn<tcp::socket>>(self->core->sh, std::move(s), remote, false)->Start();
      }
      self->next();
    });
  }

  // True when accepting ended; temporary failures are retried with a growing pause.
  bool failed(const ec_t& ec) {
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      return false;
    }
    if (temporary(ec)) {
      // The pause runs 5, 10, 20 and so on up to 640, then stays at 1000 ms; a successful accept
      // sets it back to zero.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      PR_LOG("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count());
      timer = std::make_unique<net::steady_timer>(core->ioc, delay);
      auto self = shared_from_this();
      timer->async_wait([self](ec_t) { self->next(); });
      return true;
    }
    std::string what = ec == net::error::operation_aborted ? "use of closed network connection" : ec.message();
    // Reached once per loop, since no further accept is started after it; a promise can be set a
    // single time.
    done.set_value(support::Error::New(fmt::format("accept {}: {}", l->addr, what)));
    return true;
  }
};

}  // namespace

HTTPServer::HTTPServer(std::shared_ptr<Handler> handler, ServerOptions opts) : core_(std::make_shared<Core>()) {
  core_->sh->handler = std::move(handler);
  core_->sh->opts = opts;
  for (size_t i = 0; i < std::max<size_t>(1, opts.ioThreads); i++) {
    // The raw pointer holds because the destructor joins these threads before Core goes away.
    core_->threads.emplace_back([c = core_.get()] {
      // A failure inside one connection's handler must not end the whole server.
      for (;;) {
        try {
          // After an exception run() may simply be called again; a normal return means the context
          // was stopped or ran out of work.
          c->ioc.run();
          return;
        } catch (const std::exception& e) {
          PR_LOG("http: internal error: {}", e.what());
        }
      }
    });
  }
}

HTTPServer::~HTTPServer() {
  // Running handlers may finish their answers (taken-over connections need the I/O threads);
  // then every connection's blocking read is woken, and its thread ends before the I/O context
  // that its socket belongs to goes away.
  auto& sh = *core_->sh;
  sh.closing = true;
  // Polls up to 500 times at 10 ms, about five seconds, and goes on sooner when no handler is
  // left.
  for (int i = 0; i < 500 && sh.active.load() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sh.shutdownAll();
  {
    std::unique_lock<std::mutex> lock(sh.mu);
    sh.cv.wait_for(lock, std::chrono::seconds(5), [&] { return sh.conns == 0; });
  }
  core_->guard.reset();
  core_->ioc.stop();
  for (auto& t : core_->threads) t.join();
}

// Opens, binds and listens at once, so errors in the address surface here; accepting starts with
// Serve.
support::Result<std::shared_ptr<Listener>> HTTPServer::Listen(const std::string& network, const std::string& address) {
  auto fail = [&](const std::string& op, const ec_t& ec) {
    return support::Error::New(fmt::format("listen {} {}: {}: {}", network, address, op, ec.message()));
  };
  ec_t ec;
  if (network == "unix") {
    auto l = std::make_shared<listenerImpl>(core_->ioc, true);
    unixsock::endpoint ep(address);
    l->unixAcc.open(ep.protocol(), ec);
    if (ec) return fail("socket", ec);
    // Binding creates the socket file and fails if the path already exists, so a leftover from an
    // earlier run must be removed beforehand.
    l->unixAcc.bind(ep, ec);
    if (ec) return fail("bind", ec);
    l->unixAcc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    l->addr = address;
    return std::shared_ptr<Listener>(l);
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return support::Error::New(fmt::format("listen {} {}: unknown network {}", network, address, network));
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return support::Error::New(fmt::format("listen {} {}: {}", network, address, hp.error().Text()));
  tcp::endpoint ep;
  if (hp->host.empty()) {
    // An empty host means the wildcard address: IPv4 for "tcp4", otherwise IPv6, which with
    // v6_only off below takes IPv4 clients too.
    ep = tcp::endpoint(network == "tcp4" ? tcp::v4() : tcp::v6(), 0);
  } else {
    tcp::resolver res(core_->ioc);
    auto results = res.resolve(hp->host, "0", tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail("lookup " + hp->host, ec ? ec : net::error::host_not_found);
    ep = results.begin()->endpoint();
  }
  char* end = nullptr;
  long port = std::strtol(hp->port.c_str(), &end, 10);
  // The whole text must be a number in range: "80x" and "65536" are refused, and 0 lets the kernel
  // pick a free port.
  if (hp->port.empty() || *end != '\0' || port < 0 || port > 65535) {
    return support::Error::New(fmt::format("listen {} {}: address {}: invalid port", network, address, address));
  }
  ep.port(static_cast<unsigned short>(port));
  auto l = std::make_shared<listenerImpl>(core_->ioc, false);
  l->tcpAcc.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  // Lets a restarted server bind again while connections of the previous one linger in the kernel.
  l->tcpAcc.set_option(net::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6() && hp->host.empty()) l->tcpAcc.set_option(net::ip::v6_only(false), ec);
  l->tcpAcc.bind(ep, ec);
  if (ec) return fail("bind", ec);
  l->tcpAcc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // Asks the socket for its address, because with port 0 the real port is known only after
  // binding.
  auto local = l->tcpAcc.local_endpoint(ec);
  l->addr = JoinHostPort(local.address().to_string(), std::to_string(local.port()));
  return std::shared_ptr<Listener>(l);
}

support::Error HTTPServer::Serve(const std::shared_ptr<Listener>& l) { return ServeTLS(l, nullptr); }

// Blocks the caller until accepting ends and returns the reason, so it must not run on the only
// I/O thread. A null ctx means plain HTTP.
support::Error HTTPServer::ServeTLS(const std::shared_ptr<Listener>& l, SSL_CTX* ctx) {
  auto loop = std::make_shared<acceptLoop>();
  loop->core = core_.get();
  loop->l = std::static_pointer_cast<listenerImpl>(l);
  if (ctx) {
    // The Asio context frees the SSL_CTX it is given when it is destroyed; the extra reference
    // keeps the caller's own valid.
    SSL_CTX_up_ref(ctx);
    loop->tls = std::make_shared<net::ssl::context>(ctx);
  }
  auto fut = loop->done.get_future();
  net::post(core_->ioc, [loop] { loop->next(); });
  return fut.get();
}

}  // namespace portreeve::util
