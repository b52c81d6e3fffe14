/*
 * Serves HTTP/1 over TCP, TLS and Unix sockets with coroutines, each connection staying on one
 * loop thread. acceptLoop hands a new socket to startConn, which registers a Conn and spawns its
 * run(); that does the handshake and calls serveOne for one request after another. serveOne parses
 * the head, checks its framing and runs the handler with a Request and a Response that read and
 * write through the connection. Response holds a small answer back until it grows, is flushed or
 * the handler ends, and then settles its framing once. Server::State ties connections, accept
 * loops and Shutdown together, and WorkerPool with BlockingExchange lets blocking handlers run off
 * the loop.
 */
#include "support/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "support/http/framing.h"
#include "support/http/parser.h"
#include "support/timetext.h"

namespace support::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using unixsock = asio::local::stream_protocol;
using ec_t = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// ---- Fields -------------------------------------------------------------------------------------

std::string_view Fields::Get(std::string_view name) const {
  // The first match wins. A missing field and an empty value both give an empty view, which Count
  // can tell apart. The view points into the stored entry, so changing the fields may leave it
  // dangling.
  for (const auto& [k, v] : entries_) {
    if (beast::iequals(k, name)) return v;
  }
  return {};
}

size_t Fields::Count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return beast::iequals(e.first, name); }));
}

// Values keep the order in which the fields were added. The framing check relies on it: "gzip" in
// one field and "chunked" in the next read as one list that ends in chunked.
std::vector<std::string_view> Fields::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_) {
    if (beast::iequals(k, name)) out.push_back(v);
  }
  return out;
}

void Fields::Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

// Replaces every field of that name, whatever its case, with a single one at the end of the list.
// Del runs first because Add moves name away.
void Fields::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Fields::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return beast::iequals(e.first, name); });
}

// ---- Loop and pool ------------------------------------------------------------------------------

namespace {

// The affinity mask counts the cores this process may run on: pinned to 2 of 64 cores, it gives 2.
// hardware_concurrency may return 0, hence the floor of 1.
size_t usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Text and newline go out in one fwrite, which holds the stream's lock, so lines from several
// threads do not mix.
void stderrLine(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace

// Zero threads means one for each usable core. Each context is run by a single thread, so handlers
// on one context never overlap, and a connection's members need no lock among its coroutines.
Loop::Loop(size_t threads) {
  if (threads == 0) threads = usableCores();
  for (size_t i = 0; i < threads; i++) {
    iocs_.push_back(std::make_unique<Ctx>(1));
    // The services behind sockets and timers (and the reactor's own descriptors) come into being
    // with their first object: here, rather than at an accept when descriptors may have run out.
    tcp::socket warmSocket(*iocs_.back());
    unixsock::socket warmUnix(*iocs_.back());
    asio::steady_timer warmTimer(*iocs_.back());
  }
  for (auto& ioc : iocs_) {
    threads_.emplace_back([ctx = ioc.get()] {
      // Without the guard, run() would return as soon as the context had nothing to do, and the
      // thread would end before the first connection.
      auto guard = asio::make_work_guard(*ctx);
      for (;;) {
        try {
          // After an exception run() can be called again without a restart, and goes on with the
          // remaining handlers. With the guard held, a normal return means that stop() was called.
          ctx->run();
          return;
        } catch (const std::exception& e) {
          // Nothing a connection does may stop the loop.
          stderrLine(std::string("http: internal error: ") + e.what());
        }
      }
    });
  }
}

// The threads are joined first, so nothing runs on a context while DropWork is called on it. The
// contexts are freed only after the last of those calls, because a coroutine on one can hold a
// socket made on another, as acceptLoop does.
Loop::~Loop() {
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : threads_) t.join();
  for (auto& ioc : iocs_) ioc->DropWork();
  iocs_.clear();
}

// Each thread has its own condition variable, so Post wakes exactly the one it took from idle_.
// woken changes under the pool's mutex and tells a real wake from a spurious one.
struct WorkerPool::Worker {
  std::condition_variable cv;
  bool woken = false;
  std::thread thread;
};

WorkerPool::WorkerPool(size_t threads) {
  // With no thread at all, a posted task would never run.
  threads = std::max<size_t>(1, threads);
  for (size_t i = 0; i < threads; i++) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) w->thread = std::thread([this, w = w.get()] { work(*w); });
}

// Tasks still queued are run before the threads end, because work() looks at stopping_ only once
// the queue is empty. Busy threads are not in idle_ and see the flag when they come back for more.
WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto* w : idle_) {
      w->woken = true;
      w->cv.notify_one();
    }
    idle_.clear();
  }
  for (auto& w : workers_) w->thread.join();
}

void WorkerPool::Post(std::unique_ptr<Task> t) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(t));
  if (idle_.empty()) return;  // every thread is busy; the first to finish takes it
  // The thread that went idle last is taken first. Removing it under the lock keeps two Posts from
  // picking the same one.
  Worker* w = idle_.back();
  idle_.pop_back();
  w->woken = true;
  // Unlocked before the notify, so that the woken thread does not run straight into a mutex still
  // held here.
  lock.unlock();
  w->cv.notify_one();
}

// Runs tasks in the order they were posted, with the mutex released meanwhile. A woken thread may
// find the queue empty because a busy one got there first; it then just goes idle again.
void WorkerPool::work(Worker& w) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto t = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // Nothing catches here, so Run must not let an exception out: one that leaves a thread's
      // function ends the process.
      t->Run();
      // Destroyed before the mutex is taken again, so a destructor that is slow or posts another
      // task cannot block the pool.
      t.reset();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    // Cleared before the worker shows up in idle_, both under the mutex; a flag left from the last
    // wake would end the wait at once.
    w.woken = false;
    idle_.push_back(&w);
    w.cv.wait(lock, [&] { return w.woken; });
  }
}

// ---- Connection core ----------------------------------------------------------------------------

namespace {

using RequestParser = MessageParser<true>;

// Covers the status alone. An answer to HEAD also goes without a body, but it still describes one,
// so isHead_ is tested separately.
bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// The type of an answer whose handler named none, from its first bytes.
std::string sniffContentType(std::string_view b) {
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) i++;
  // Sixteen bytes hold the longest tag looked for, "<!doctype html" with 14.
  std::string_view s = b.substr(i, 16);
  auto startsCI = [&](std::string_view p) { return s.size() >= p.size() && beast::iequals(s.substr(0, p.size()), p); };
  // These are plain prefixes, compared without case: "<p" also matches "<pre>".
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<p", "<!--", "<h1", "<div"}) {
    if (startsCI(tag)) return "text/html; charset=utf-8";
  }
  if (startsCI("<?xml")) return "text/xml; charset=utf-8";
  if (s.substr(0, 4) == "%PDF") return "application/pdf";
  // Looks at the bytes from the very start, not from after the blanks. One control byte such as
  // NUL makes the body binary; bytes from 0x80 up pass, so UTF-8 text stays text.
  for (unsigned char c : b.substr(0, 512)) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// The server's own reasonPhrase wins over Beast's table. A code missing from that table still gets
// a reason: 299 becomes "299 status code 299". opts may be null.
std::string reasonLine(int status, const ServerOptions* opts) {
  if (opts && opts->reasonPhrase) return fmt::format("{:03d} {}", status, opts->reasonPhrase(status));
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") return fmt::format("{:03d} status code {}", status, status);
  return fmt::format("{} {}", status, reason);
}

constexpr char kCRLF[] = "\r\n";
// The zero-size chunk and the empty line that ends the trailer. Senders pass a length of 5 to
// leave out the array's closing NUL.
constexpr char kLastChunk[] = "0\r\n\r\n";

// What a body read may hold in the buffer beyond a whole header: a chunk header or trailer that
// never ends cannot grow it without bound.
constexpr size_t kReadAhead = 64 << 10;

// A body the handler left unread is read and dropped up to this much to keep the connection.
constexpr size_t kMaxDrain = 256 << 10;
// Answers up to this size that the handler completes go out with a Content-Length.
constexpr size_t kHeldBack = 4096;

// Accepts digits only: no sign, no blanks, not empty. Nineteen digits reach at most
// 9999999999999999999, below the 64-bit maximum of 18446744073709551615, so the sum cannot
// overflow and needs no check.
std::optional<uint64_t> parseLength(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

// What the connections of one server share.
struct Server::State {
  Handler handler;
  ServerOptions opts;
  Loop* loop = nullptr;  // outlives every use: Shutdown waits for the connections to end

  // Guards stopped, stopResult, conns, served and listeners. cv is notified when a connection
  // leaves or unregisters and, during a shutdown, when a request ends.
  std::mutex mu;
  std::condition_variable cv;
  // Read by every request without the lock; changed under it, so that a waiter on cv misses no
  // change.
  std::atomic<bool> closing{false};
  // stopResult is kept so that a Shutdown after the first, such as the destructor's, returns the
  // same answer without stopping anything again.
  bool stopped = false;
  bool stopResult = true;
  // Weak, so that the registry does not keep a finished connection alive; run() erases its entry
  // as it ends.
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;  // every connection coroutine
  size_t served = 0;  // after their handshake
  std::atomic<size_t> busy{0};  // from a request's header to the end of its answer
  std::vector<std::shared_ptr<Listener>> listeners;

  void log(std::string_view line) {
    if (opts.errorLog) {
      opts.errorLog(line);
    } else {
      stderrLine(line);
    }
  }
  bool isClosing() const { return closing.load(); }
  // Test and count share one hold of the lock, so connections arriving together cannot pass the
  // limit, and none is admitted once Shutdown has set closing. A limit of 0 means none. Each
  // success must be paired with one leave().
  bool admit() {
    std::lock_guard lock(mu);
    if (closing || (opts.maxConnections > 0 && served >= opts.maxConnections)) return false;
    served++;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    served--;
    cv.notify_all();
  }
  // Only a shutdown waits for the count to fall; it sets closing first, so the lock is taken
  // only then.
  void setBusy(bool b) {
    if (b) {
      busy++;
      return;
    }
    // The order matters: lower the count, then read closing. Shutdown sets closing before it reads
    // the count, so either it sees the lower count or this thread sees closing and notifies.
    // Taking the mutex keeps the notify from falling between the waiter's test and its sleep.
    busy--;
    if (closing.load()) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
};

// What Request, Response and Shutdown need from a connection, independent of its socket type. Conn
// fills it in for plain TCP, Unix and TLS streams.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  virtual ~ConnBase() = default;
  // Gives decoded body bytes, without chunk framing. Zero means the end of the body, or that n was
  // 0.
  virtual asio::awaitable<Result<size_t>> readBody(Request& req, char* buf, size_t n) = 0;
  virtual asio::awaitable<ec_t> write(std::vector<asio::const_buffer> bufs) = 0;
  asio::awaitable<ec_t> writeOne(asio::const_buffer b) { return write(std::vector<asio::const_buffer>(1, b)); }
  virtual Result<std::unique_ptr<TakenOver>> takeOver() = 0;
  // From any thread: closes the connection when it waits for a request (wake) or in any case (kill).
  virtual void wake() = 0;
  virtual void kill() = 0;
  virtual int nativeHandle() = 0;

  std::string remote;
  // Stays null on a plain connection and until a TLS handshake has succeeded.
  SSL* ssl = nullptr;
  const ServerOptions* opts = nullptr;
};

namespace {

template <class S>
constexpr bool kIsTLS = std::is_same_v<S, asio::ssl::stream<tcp::socket>>;

}  // namespace

// One connection, from accept to close. Its coroutines run on the stream's executor; wake and kill
// may come from any thread and therefore post there before they touch a member.
template <class S>
class Conn : public ConnBase {
 public:
  Conn(std::shared_ptr<Server::State> st, S stream, std::shared_ptr<asio::ssl::context> tls)
      : st_(std::move(st)),
        stream_(std::move(stream)),
        tls_(std::move(tls)),
        timer_(stream_.get_executor()),
        buf_(st_->opts.maxHeaderBytes + kReadAhead) {
    // setDeadline only ever moves the expiry earlier, so the timer has to start at the latest
    // possible time.
    timer_.expires_at(Clock::time_point::max());
    // Points into the State that st_ keeps alive, so it stays valid as long as the connection.
    opts = &st_->opts;
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // self keeps the connection alive from the spawn on: the coroutine may start on another
  // thread after the spawner has let go of it.
  asio::awaitable<void> run(std::shared_ptr<Conn> self);

  asio::awaitable<Result<size_t>> readBody(Request& req, char* buf, size_t n) override;
  asio::awaitable<ec_t> write(std::vector<asio::const_buffer> bufs) override;
  Result<std::unique_ptr<TakenOver>> takeOver() override;
  void wake() override {
    asio::post(stream_.get_executor(), [self = shared()] {
      // idle_ is tested on the connection's own thread, not by the caller, since a request may
      // have begun by the time this runs. Such a request is left to finish.
      if (self->idle_) self->cancelIo();
    });
  }
  int nativeHandle() override { return beast::get_lowest_layer(stream_).native_handle(); }
  void kill() override {
    asio::post(stream_.get_executor(), [self = shared()] {
      // A connection that was taken over belongs to its taker, and a shutdown of the server leaves
      // it open.
      if (self->takenOver_) return;
      ec_t ec;
      // The socket shutdown makes later reads and writes fail too; cancelling alone would end just
      // those pending now.
      beast::get_lowest_layer(self->stream_).shutdown(asio::socket_base::shutdown_both, ec);
      self->cancelIo();
    });
  }

 private:
  template <class T>
  friend class Taken;

  std::shared_ptr<Conn> shared() { return std::static_pointer_cast<Conn>(shared_from_this()); }

  // Cancels on the socket itself. A TLS operation fails along with it, as it is built from reads
  // and writes of that socket.
  void cancelIo() {
    ec_t ec;
    beast::get_lowest_layer(stream_).cancel(ec);
  }

  // Deadlines: a watchdog coroutine sleeps until the earliest one and cancels the socket's
  // operations when a read or write is still pending past its deadline.
  bool watched() const { return watchdog_; }
  // A duration of 0 means no deadline. The timer is moved only when the new deadline is earlier,
  // which wakes watch(); a later one costs nothing here. With a 5 s timeout armed at 0 s and again
  // at 3 s, the timer still fires at 5 s, and watch() then moves it to 8 s.
  void setDeadline(Clock::time_point& which, std::chrono::milliseconds d) {
    which = d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
    if (watchdog_ && which < timer_.expiry()) timer_.expires_at(which);
  }
  asio::awaitable<void> watch(std::shared_ptr<Conn> self) {
    (void)self;  // keeps the connection alive while it is watched
    for (;;) {
      ec_t ec;
      // The error is dropped because a cancelled wait is normal: either setDeadline moved the
      // expiry or run() wants the watch to end, which watchdog_ tells.
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!watchdog_) co_return;
      auto now = Clock::now();
      if ((reading_ > 0 && now >= readBy_) || (writing_ > 0 && now >= writeBy_)) {
        // Nothing resets this flag. The operation that was cancelled reads it to report a timeout
        // instead of an aborted operation.
        timedOut_ = true;
        cancelIo();
      }
      auto next = Clock::time_point::max();
      for (auto d : {readBy_, writeBy_}) {
        // Deadlines already past are left out, or the timer would fire again and again while a
        // handler computes with no operation pending. That is why an operation tests pastDeadline
        // itself before it starts.
        if (d > now) next = std::min(next, d);
      }
      if (next != timer_.expiry()) timer_.expires_at(next);
    }
  }
  // Marks an operation of one kind as pending while it runs; fails it at once when its deadline
  // has passed.
  struct Pending {
    int& count;
    explicit Pending(int& c) : count(c) { count++; }
    ~Pending() { count--; }
  };
  bool pastDeadline(Clock::time_point by) const { return by != Clock::time_point::max() && Clock::now() >= by; }

  asio::awaitable<ec_t> handshake();
  asio::awaitable<ec_t> waitForRequest();
  asio::awaitable<void> reject(std::string_view status, std::string_view detail);
  asio::awaitable<bool> serveOne();
  asio::awaitable<void> drainBody(Request& req);
  // Ends the sending side before closing. Errors are ignored, so closing twice or after the peer
  // has gone does no harm.
  void close() {
    ec_t ec;
    auto& s = beast::get_lowest_layer(stream_);
    s.shutdown(asio::socket_base::shutdown_send, ec);
    s.close(ec);
  }

  std::shared_ptr<Server::State> st_;
  S stream_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::steady_timer timer_;
  // Bytes read and not parsed yet: a head, or a chunk line that has not ended. Bounded, so that a
  // chunk extension without end fails the body read instead of growing the buffer.
  beast::flat_buffer buf_;
  // Made anew for each request and kept while the handler runs, since readBody goes on parsing the
  // body with it.
  std::optional<RequestParser> parser_;
  Clock::time_point readBy_ = Clock::time_point::max();
  Clock::time_point writeBy_ = Clock::time_point::max();
  int reading_ = 0;
  int writing_ = 0;
  // True while watch() should run; clearing it and cancelling the timer ends that coroutine.
  bool watchdog_ = false;
  bool timedOut_ = false;
  // True during a TLS handshake and while waiting for a request, the times when wake() may cut the
  // connection.
  bool idle_ = false;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  // Once set, further reads of this body fail, because the parser's place in the stream can no
  // longer be relied on.
  bool bodyBroken_ = false;
  // Decoded bytes delivered for the current request, compared with the body limit and with the
  // declared length.
  uint64_t bodyRead_ = 0;
  bool limitArmed_ = false;
  bool takenOver_ = false;
};

// The raw byte stream left after a takeover. It shares ownership of the connection, so the socket
// outlives run(), and its destructor closes it. Reads and writes go straight to the stream,
// without the connection's deadlines.
template <class S>
class Taken : public TakenOver {
 public:
  Taken(std::shared_ptr<Conn<S>> c, std::string left) : c_(std::move(c)), left_(std::move(left)) {}
  ~Taken() override { Close(); }
  asio::any_io_executor Executor() override { return c_->stream_.get_executor(); }
  asio::awaitable<Result<size_t>> Read(char* buf, size_t n) override {
    // Bytes read along with the request head belong to the new protocol and must come out before
    // anything from the socket.
    if (!left_.empty()) {
      size_t k = std::min(n, left_.size());
      std::memcpy(buf, left_.data(), k);
      left_.erase(0, k);
      co_return k;
    }
    ec_t ec;
    size_t got = co_await c_->stream_.async_read_some(asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    // A TLS peer that drops the socket without a closing message counts as a normal end, given as
    // zero bytes.
    if (ec == asio::error::eof || (got == 0 && ec == asio::ssl::error::stream_truncated)) co_return size_t(0);
    if (ec) co_return Error::New(ec.message());
    co_return got;
  }
  asio::awaitable<Error> Write(std::string_view data) override {
    ec_t ec;
    co_await asio::async_write(c_->stream_, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::New(ec.message());
    co_return Error();
  }
  void CloseWrite() override {
    asio::post(c_->stream_.get_executor(), [c = c_] {
      ec_t ec;
      beast::get_lowest_layer(c->stream_).shutdown(asio::socket_base::shutdown_send, ec);
    });
  }
  void Close() override {
    // The posted function owns the connection, so it still works after this object is gone, as
    // when the destructor calls it.
    asio::post(c_->stream_.get_executor(), [c = c_] { c->close(); });
  }

 private:
  std::shared_ptr<Conn<S>> c_;
  std::string left_;
};

template <class S>
Result<std::unique_ptr<TakenOver>> Conn<S>::takeOver() {
  // Set first: from here kill() leaves the socket alone and run() ends without closing it.
  // Response::TakeOver refuses a second call before it gets here.
  takenOver_ = true;
  std::string left(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  return std::unique_ptr<TakenOver>(new Taken<S>(shared(), std::move(left)));
}

template <class S>
asio::awaitable<ec_t> Conn<S>::write(std::vector<asio::const_buffer> bufs) {
  ec_t ec;
  // The watchdog acts only on operations already pending, so a write started too late has to be
  // refused here.
  if (pastDeadline(writeBy_)) co_return asio::error::timed_out;
  if constexpr (!kIsTLS<S>) {
    // The socket is non-blocking and mostly takes a whole answer at once: sent from here, it
    // needs no trip through the reactor and the scheduler. What it does not take goes on below.
    size_t n = stream_.write_some(bufs, ec);
    // A full socket buffer is no failure; the remaining bytes go through the reactor below.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    ec = {};
    // Drops what was sent and trims the first buffer left. With buffers of 100 and 4000 bytes and
    // 1500 sent, the first goes, 1400 of the second are skipped and 2600 remain.
    while (!bufs.empty() && n >= bufs.front().size()) {
      n -= bufs.front().size();
      bufs.erase(bufs.begin());
    }
    if (bufs.empty()) co_return ec;
    bufs.front() += n;
  }
  {
    Pending p(writing_);
    co_await asio::async_write(stream_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (timedOut_) ec = asio::error::timed_out;
  co_return ec;
}

template <class S>
asio::awaitable<Result<size_t>> Conn<S>::readBody(Request& req, char* buf, size_t n) {
  // No parser, a finished body and a zero-size buffer all read as the end, without touching the
  // socket.
  if (!parser_ || parser_->is_done() || n == 0) co_return size_t(0);
  if (bodyBroken_) co_return Error::New(req.tooLarge_ ? "http: request body too large" : "http: body read after an error");
  const auto& limit = st_->opts.maxBodyBytes;
  // A declared length over the limit is refused before any byte is read and before "100 Continue"
  // would invite the client to send it.
  if (limit && req.contentLength_ && *req.contentLength_ > *limit) {
    bodyBroken_ = req.tooLarge_ = true;
    co_return Error::New("http: request body too large");
  }
  if (limit && bodyRead_ == 0 && !limitArmed_) {
    // From here the parser refuses a chunk larger than what the limit leaves, before its data.
    parser_->body_limit(*limit);
    limitArmed_ = true;
  }
  // The go-ahead waits for the first read, so a handler that refuses the request without reading
  // never asks for the body. The flag is set before the write, so it is tried once at most.
  if (expectContinue_ && !sentContinue_) {
    sentContinue_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto ec = co_await writeOne(asio::buffer(kContinue.data(), kContinue.size()))) {
      bodyBroken_ = true;
      co_return Error::New(ec.message());
    }
  }
  // Body reads take what the socket has, up to the read-ahead: the buffer was trimmed while the
  // connection waited.
  if (buf_.capacity() < kReadAhead) buf_.reserve(kReadAhead);
  // Loops because one read may bring nothing but a chunk header. Returning its zero bytes would
  // look like the end of the body.
  for (;;) {
    // The parser advances out and lowers outSize as it copies, so both are set again in each
    // round.
    parser_->out = buf;
    parser_->outSize = n;
    ec_t ec;
    if (pastDeadline(readBy_)) {
      ec = asio::error::timed_out;
    } else {
      Pending p(reading_);
      co_await bhttp::async_read_some(stream_, buf_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
      if (timedOut_) ec = asio::error::timed_out;
    }
    // Only says that the caller's buffer is full, which is a successful read.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::body_limit) {
      bodyBroken_ = req.tooLarge_ = true;
      co_return Error::New("http: request body too large");
    }
    // What the parser used up of the lent buffer: with n at 16384 and 12288 left over, 4096 bytes
    // arrived.
    size_t got = n - parser_->outSize;
    // The buffer was lent for this call only; with no room left the parser cannot write to it
    // later.
    parser_->outSize = 0;
    bodyRead_ += got;
    if (!ec && limit && bodyRead_ > *limit) {
      bodyBroken_ = req.tooLarge_ = true;
      co_return Error::New("http: request body too large");
    }
    if (ec) {
      bodyBroken_ = true;
      // The stream ended inside the body. The different errors for it become one text, so a
      // cut-off body is not taken for a complete one.
      if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::ssl::error::stream_truncated) {
        co_return Error::New("unexpected EOF");
      }
      if (ec == asio::error::timed_out) co_return Error::New("i/o timeout");
      // An error in Beast's own category means that the client sent bad syntax; other categories
      // are failures of the transport and do not mark the request malformed.
      if (ec.category() == make_error_code(bhttp::error::bad_chunk).category()) req.malformed_ = true;
      co_return Error::New(ec.message());
    }
    if (got > 0 || parser_->is_done()) co_return got;
  }
}

template <class S>
asio::awaitable<ec_t> Conn<S>::handshake() {
  if constexpr (kIsTLS<S>) {
    ec_t ec;
    idle_ = true;  // a shutdown drops connections that have not finished their handshake
    setDeadline(readBy_, st_->opts.handshakeTimeout);
    SSL_set_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);  // an idle connection keeps no TLS buffers
    {
      Pending p(reading_);
      co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    }
    idle_ = false;
    // Tells the two causes of a cancel apart: a deadline becomes a timeout, while a shutdown keeps
    // operation_aborted, which run() does not log.
    if (timedOut_) ec = asio::error::timed_out;
    if (!ec) ssl = stream_.native_handle();
    co_return ec;
  } else {
    co_return ec_t();
  }
}

// Waits for the first byte of the next request, as an idle connection that a shutdown may close.
template <class S>
asio::awaitable<ec_t> Conn<S>::waitForRequest() {
  constexpr bool kTLS = kIsTLS<S>;
  ec_t ec;
  // A client may send its next request without waiting for the answer. Bytes left from the last
  // read are then enough to go on.
  if (buf_.size() > 0) co_return ec;
  idle_ = true;
  // Tested after idle_ is set. Shutdown sets closing and then posts wake(), so either this test
  // sees the flag or wake() finds the connection idle; the other order could miss both and leave
  // it waiting.
  if (st_->isClosing()) {
    idle_ = false;
    co_return asio::error::operation_aborted;
  }
  // The buffer is empty here, so this gives back what body reads had reserved and an idle
  // connection holds little memory.
  buf_.shrink_to_fit();
  {
    Pending p(reading_);
    // The wait is a read of a small buffer: the reactor reads when the socket becomes readable,
    // where waiting for readiness alone would re-register the socket with the reactor for every
    // request and read afterwards. A TLS layer may already hold the next request's bytes, so
    // readiness of its socket would tell nothing anyway. A short head arrives whole in this read.
    size_t n = co_await stream_.async_read_some(buf_.prepare(kTLS ? 4096 : 1024), asio::redirect_error(asio::use_awaitable, ec));
    buf_.commit(n);
  }
  idle_ = false;
  if (timedOut_) ec = asio::error::timed_out;
  co_return ec;
}

// Answers a request that cannot be served and lingers a moment, reading what the client still
// sends, so that it reads the answer before unread bytes make the kernel reset the connection.
template <class S>
asio::awaitable<void> Conn<S>::reject(std::string_view status, std::string_view detail) {
  std::string text = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}{}{}",
                                 status, status, detail.empty() ? "" : ": ", detail);
  // If the answer cannot be sent there is nobody to linger for.
  if (co_await writeOne(asio::buffer(text))) co_return;
  ec_t ec;
  beast::get_lowest_layer(stream_).shutdown(asio::socket_base::shutdown_send, ec);
  asio::steady_timer linger(stream_.get_executor(), std::chrono::milliseconds(500));
  auto self = shared();
  // Holds the connection because the handler may still run after this coroutine has returned.
  // Being cancelled gives it an error, and it then does nothing.
  linger.async_wait([self](ec_t e) {
    if (!e) self->cancelIo();
  });
  char sink[4096];
  // The second bound beside the timer: 64 reads of 4096 bytes take at most 256 KiB from a client
  // that keeps sending.
  for (int i = 0; i < 64; i++) {
    co_await beast::get_lowest_layer(stream_).async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  linger.cancel();
}

// Reads and serves one request; false when the connection must end.
template <class S>
asio::awaitable<bool> Conn<S>::serveOne() {
  const auto& opts = st_->opts;
  parser_.emplace();
  // Beast takes a 32-bit limit, so a larger setting is capped instead of being cut to its low
  // bits.
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.maxHeaderBytes, UINT32_MAX)));
  // With a limit set during the head, Beast would fail on a large Content-Length before the
  // handler saw the request. The limit is put in place after the head instead.
  parser_->body_limit(boost::none);
  // Makes the parser stop after the head, so the framing check runs before a body byte is
  // consumed.
  parser_->eager(false);
  expectContinue_ = sentContinue_ = bodyBroken_ = false;
  bodyRead_ = 0;
  limitArmed_ = false;
  // Set before the first byte arrives, so this one deadline covers the idle wait, the head and the
  // body together.
  setDeadline(readBy_, opts.readTimeout);

  ec_t ec = co_await waitForRequest();
  if (!ec && buf_.size() > 0) {
    // A head mostly arrives whole with the first read: parsed here, it needs no read operation,
    // which would complete through the scheduler even when it has nothing to read. A part of a
    // head stays in the buffer for the read below.
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    // An incomplete head is no error; is_header_done below sends it on to the regular read.
    if (ec == bhttp::error::need_more) ec = {};
  }
  if (!ec && !parser_->is_header_done()) {
    if (pastDeadline(readBy_)) {
      ec = asio::error::timed_out;
    } else {
      Pending p(reading_);
      co_await bhttp::async_read_header(stream_, buf_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (timedOut_) ec = asio::error::timed_out;
  }
  // Starts when the head has arrived or failed, so it counts the handler's time too. It is set
  // before the error check so that the refusals below are bounded as well.
  setDeadline(writeBy_, opts.writeTimeout);
  if (ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      // A parse error is answered with 400. A client that simply closed, a socket error or a
      // timeout falls through, and the connection ends without an answer.
      co_await reject("431 Request Header Fields Too Large", "");
    } else if (ec.category() == make_error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream) {
      co_await reject("400 Bad Request", "");
    }
    co_return false;
  }

  // Chunk sizes are checked against the body limit as they come (a declared length in readBody).
  if (opts.maxBodyBytes) parser_->body_limit(*opts.maxBodyBytes);
  Request req;
  req.conn_ = this;
  req.method_ = std::move(parser_->method);
  req.target_ = std::move(parser_->target);
  req.version_ = parser_->version;
  req.fields_ = std::move(parser_->fields);
  req.chunked_ = parser_->chunked();
  if (auto len = parser_->content_length()) req.contentLength_ = *len;

  // After a refusal the connection must end: without agreed framing, nobody can say where the next
  // request starts.
  switch (CheckRequestFraming(req.fields_, req.version_, req.chunked_)) {
    case Framing::Ok:
      break;
    case Framing::BadRequest:
      co_await reject("400 Bad Request", "invalid transfer encoding");
      co_return false;
    case Framing::NotImplemented:
      co_await reject("501 Not Implemented", "unsupported transfer encoding");
      co_return false;
  }
  size_t hosts = req.fields_.Count("Host");
  if (hosts > 1) {
    co_await reject("400 Bad Request", "too many Host headers");
    co_return false;
  }
  // HTTP/1.0 requests may leave Host out; from 1.1 on it is required.
  if (hosts == 0 && req.version_ >= 11) {
    co_await reject("400 Bad Request", "missing required Host header");
    co_return false;
  }
  if (auto expect = req.fields_.Get("Expect"); !expect.empty()) {
    if (!beast::iequals(expect, "100-continue")) {
      co_await reject("417 Expectation Failed", "unsupported Expect");
      co_return false;
    }
    // A body that is absent or already complete needs no go-ahead, and an HTTP/1.0 client would
    // not understand one.
    expectContinue_ = req.version_ >= 11 && !parser_->is_done();
  }

  Response resp;
  resp.conn_ = this;
  resp.isHead_ = req.method_ == "HEAD";
  resp.version_ = req.version_;
  resp.keepAlive_ = parser_->keep_alive() && !beast::iequals(req.fields_.Get("Connection"), "close");

  st_->setBusy(true);
  // Lowers the count on every way out, exceptions and early returns included. It lives until
  // finish() is done, so a shutdown waits for the answer to be sent as well as for the handler.
  struct BusyGuard {
    Server::State& st;
    ~BusyGuard() { st.setBusy(false); }
  } busy{*st_};
  bool failed = false;
  try {
    co_await st_->handler(req, resp);
  } catch (const std::exception& e) {
    // No error answer is sent, as part of one may already be out. The client sees the connection
    // close.
    st_->log(fmt::format("http: panic serving {}: {}", remote, e.what()));
    failed = true;
  }
  // The socket now belongs to the taker. False ends the loop in run(), which then leaves it open.
  if (resp.takenOver_) co_return false;
  if (failed) co_return false;

  bool keepAlive = resp.keepAlive_;
  if (!parser_->is_done()) {
    // Only a body of known, small remaining length is read and dropped before the answer; a
    // chunked one could announce any size and hold the answer back, so its connection closes.
    bool small = req.contentLength_ && *req.contentLength_ - std::min(*req.contentLength_, bodyRead_) <= kMaxDrain;
    // A client still waiting for "100 Continue" is left alone: draining goes through readBody,
    // which would ask it to send the body just to throw it away.
    if (small && !bodyBroken_ && !(expectContinue_ && !sentContinue_)) co_await drainBody(req);
    if (!parser_->is_done()) keepAlive = false;
  }
  // Read after the handler, so an answer finished during a shutdown already tells the client that
  // the connection closes.
  if (st_->isClosing()) keepAlive = false;
  if (co_await resp.finish(keepAlive)) co_return false;
  co_return keepAlive;
}

// Its buffer lives in a frame of its own: a coroutine frame that holds it would be allocated for
// every request, and frames that large are not recycled.
template <class S>
asio::awaitable<void> Conn<S>::drainBody(Request& req) {
  char sink[16384];
  size_t dropped = 0;
  while (!parser_->is_done() && dropped <= kMaxDrain) {
    auto got = co_await readBody(req, sink, sizeof sink);
    // Stopping early is fine: the parser is then not done, and serveOne closes the connection for
    // that.
    if (!got.ok() || *got == 0) break;
    dropped += *got;
  }
}

template <class S>
asio::awaitable<void> Conn<S>::run(std::shared_ptr<Conn> self) {
  // Declared first and so destroyed last, after the socket has been dealt with. Shutdown waits for
  // conns to be empty, so this entry must not go while the coroutine still uses the server.
  struct Unregister {
    Server::State& st;
    ConnBase* c;
    ~Unregister() {
      std::lock_guard lock(st.mu);
      st.conns.erase(c);
      st.cv.notify_all();
    }
  } unregister{*st_, this};

  const auto& opts = st_->opts;
  if constexpr (!kIsTLS<S>) {
    ec_t ignored;
    stream_.non_blocking(true, ignored);  // for the direct writes of write()
  }
  watchdog_ = opts.readTimeout.count() > 0 || opts.writeTimeout.count() > 0 || (kIsTLS<S> && opts.handshakeTimeout.count() > 0);
  // The watch gets its own reference, since it may wake once more after run() has ended.
  if (watchdog_) asio::co_spawn(stream_.get_executor(), watch(self), asio::detached);

  if (auto ec = co_await handshake()) {
    if (ec != asio::error::operation_aborted) st_->log(fmt::format("http: TLS handshake error from {}: {}", remote, ec.message()));
    watchdog_ = false;
    timer_.cancel();
    close();
    co_return;
  }
  if (watchdog_ && opts.readTimeout.count() == 0 && opts.writeTimeout.count() == 0) {
    watchdog_ = false;  // the handshake was all it watched
    timer_.cancel();
  }
  // Over the limit or during a shutdown the connection closes without an answer. It was not
  // counted, so leave() must not be called.
  if (!st_->admit()) {
    close();
    co_return;
  }
  for (;;) {
    bool again = false;
    // An exception, for instance from a failed allocation, ends this connection only, and leave()
    // below still runs.
    try {
      again = co_await serveOne();
    } catch (const std::exception& e) {
      st_->log(fmt::format("http: connection from {} dropped: {}", remote, e.what()));
    }
    if (!again) break;
  }
  st_->leave();
  // Cancelling wakes watch() and the cleared flag makes it return. Otherwise it would hold on to
  // the connection and might cancel operations of a taker.
  watchdog_ = false;
  timer_.cancel();
  if (!takenOver_) close();
}

// ---- Request and response -----------------------------------------------------------------------

std::string_view Request::RemoteAddr() const { return conn_->remote; }
SSL* Request::TLS() const { return conn_->ssl; }

bool Request::ClientGone() const {
  // A zero timeout makes this a mere look, and no bytes are consumed. A client that closed just
  // its sending side counts as gone too. poll skips negative descriptors, so a closed socket is
  // tested separately.
  pollfd p{conn_->nativeHandle(), POLLRDHUP, 0};
  return p.fd < 0 || (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
}

asio::awaitable<Result<size_t>> Request::Read(char* buf, size_t n) { return conn_->readBody(*this, buf, n); }

asio::awaitable<Result<std::string>> Request::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = co_await Read(buf, sizeof buf);
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return out;
    // A body of exactly limit bytes passes and one more fails. The test comes before the append,
    // so the text never grows past the limit.
    if (out.size() + *n > limit) {
      tooLarge_ = true;
      co_return Error::New("http: request body too large");
    }
    out.append(buf, *n);
  }
}

// The first status wins and nothing is sent yet. The call has no effect once the header is out or
// a Write has settled on 200.
void Response::WriteHeader(int status) {
  if (status_ == 0 && !committed_) status_ = status;
}

void Response::Abort() {
  // An earlier error is kept. From here on Write and Flush fail, even before the posted kill() has
  // reached the socket.
  if (!failed_) failed_ = Error::New("http: connection aborted");
  keepAlive_ = false;
  conn_->kill();
}

// Possible only while no header has been sent, since the taker writes the first bytes of the
// answer itself. Body text still held back is dropped.
Result<std::unique_ptr<TakenOver>> Response::TakeOver() {
  if (takenOver_) return Error::New("http: connection has been hijacked");
  if (committed_) return Error::New("http: Hijack after response was written");
  takenOver_ = true;
  return conn_->takeOver();
}

// Fixes the framing of the answer and gives its header. final: the handler has ended, so what is
// held back is the whole body.
std::string Response::head(bool final) {
  // Runs once per answer; the callers test committed_ first. They must also call it before they
  // empty buffered_, whose size and first bytes it needs.
  committed_ = true;
  if (status_ == 0) status_ = 200;
  bool allowed = bodyAllowed(status_);
  // The framing is chosen here alone, so a handler's own Transfer-Encoding would contradict the
  // bytes that follow.
  fields_.Del("Transfer-Encoding");
  if (fields_.Has("Content-Length")) {
    declared_ = parseLength(fields_.Get("Content-Length"));
    // An unreadable length is dropped, and the answer is framed as if none had been given.
    if (!declared_) fields_.Del("Content-Length");
  }
  if (!allowed) {
    // A 304 may state the length of the body it stands for; the other statuses without a body must
    // not. The reset below keeps finish() from seeing the absent body as one cut short.
    if (status_ != 304) fields_.Del("Content-Length");
    declared_.reset();
  } else if (declared_) {
  } else if (final) {
    // For HEAD this is the length of the text the handler wrote, though that text is not sent.
    fields_.Set("Content-Length", std::to_string(buffered_.size()));
  } else if (version_ >= 11) {
    chunked_ = true;
    fields_.Set("Transfer-Encoding", "chunked");
  } else {
    // HTTP/1.0 knows no chunks, so closing the connection marks the end of the body.
    closeDelimited_ = true;
    keepAlive_ = false;
  }
  if (allowed && !fields_.Has("Content-Type") && !buffered_.empty()) fields_.Set("Content-Type", sniffContentType(buffered_));
  if (!fields_.Has("Date")) fields_.Set("Date", support::NowHTTPDate());
  if (beast::iequals(fields_.Get("Connection"), "close")) keepAlive_ = false;
  if (!keepAlive_) {
    fields_.Set("Connection", "close");
  } else if (version_ < 11) {
    // HTTP/1.0 closes by default, so staying open has to be said.
    fields_.Set("Connection", "keep-alive");
  }
  std::string h = "HTTP/1.1 " + reasonLine(status_, conn_ ? conn_->opts : nullptr) + "\r\n";
  for (const auto& [k, v] : fields_.Entries()) {
    h.append(k);
    h.append(": ");
    // A line break inside a value would end the field and start another, so each CR or LF becomes
    // a blank: "a\r\nb" goes out as "a  b".
    for (char c : v) h.push_back(c == '\r' || c == '\n' ? ' ' : c);
    h.append("\r\n");
  }
  h.append("\r\n");
  return h;
}

asio::awaitable<Error> Response::sendBody(std::string_view data) {
  // An empty chunk is the mark that ends a chunked body, so an empty write must not produce one.
  if (data.empty()) co_return Error();
  // Counted before the HEAD test, so written_ means what the handler wrote, not what went out.
  written_ += data.size();
  if (isHead_) co_return Error();
  std::string size;
  std::vector<asio::const_buffer> bufs;
  if (chunked_) {
    // The size line is hexadecimal: 5000 bytes give "1388". The string has to live until the write
    // is done, because the buffers only point to it.
    size = fmt::format("{:x}\r\n", data.size());
    bufs.push_back(asio::buffer(size));
    bufs.push_back(asio::buffer(data.data(), data.size()));
    bufs.push_back(asio::buffer(kCRLF, 2));
  } else {
    bufs.push_back(asio::buffer(data.data(), data.size()));
  }
  if (auto ec = co_await conn_->write(std::move(bufs))) failed_ = Error::New(ec == asio::error::timed_out ? "i/o timeout" : ec.message());
  co_return failed_;
}

asio::awaitable<Error> Response::Write(std::string_view data) {
  if (takenOver_) co_return Error::New("http: connection has been hijacked");
  if (failed_) co_return failed_;
  if (status_ == 0) status_ = 200;
  if (!bodyAllowed(status_)) co_return Error::New("http: request method or response status code does not allow body");
  std::optional<uint64_t> declared = committed_ ? declared_ : parseLength(fields_.Get("Content-Length"));
  // The whole write is refused, not shortened: with 10 declared and 8 held back, 3 more bytes fail
  // and the 8 remain. Extra bytes would be read as the start of the next answer.
  if (declared && written_ + buffered_.size() + data.size() > *declared) {
    co_return Error::New("http: wrote more than the declared Content-Length");
  }
  if (committed_) co_return co_await sendBody(data);
  buffered_.append(data);
  // A total of exactly 4096 bytes is still held back. One more commits the header while the final
  // length is unknown, so the body goes out chunked unless a length was declared.
  if (buffered_.size() <= kHeldBack) co_return Error();
  co_return co_await Flush();
}

asio::awaitable<Error> Response::Flush() {
  if (takenOver_) co_return Error::New("http: connection has been hijacked");
  if (failed_) co_return failed_;
  if (committed_) co_return Error();
  // Built before buffered_ is emptied, because the content type is guessed from it.
  std::string h = head(false);
  std::string pending;
  pending.swap(buffered_);
  if (auto ec = co_await conn_->writeOne(asio::buffer(h))) {
    failed_ = Error::New(ec.message());
    co_return failed_;
  }
  co_return co_await sendBody(pending);
}

// Completes the answer after the handler; keepAlive turns false when the connection cannot serve
// another request.
asio::awaitable<Error> Response::finish(bool& keepAlive) {
  if (takenOver_) co_return Error();
  // The caller can only take keep-alive away; a connection the answer has already given up stays
  // that way.
  if (!keepAlive) keepAlive_ = false;
  if (!committed_) {
    if (status_ == 0) status_ = 200;
    auto declared = parseLength(fields_.Get("Content-Length"));
    // The handler declared more than it wrote, say 100 bytes and 40 written. The connection has to
    // close, and this must be known before head() writes the Connection field.
    if (!isHead_ && bodyAllowed(status_) && declared && *declared > buffered_.size()) keepAlive_ = false;
    std::string h = head(true);
    std::string body;
    body.swap(buffered_);
    std::vector<asio::const_buffer> bufs;
    bufs.push_back(asio::buffer(h));
    // Header and body leave in one write, which for a short answer usually means a single system
    // call.
    if (!isHead_ && bodyAllowed(status_)) bufs.push_back(asio::buffer(body));
    written_ += body.size();
    if (auto ec = co_await conn_->write(std::move(bufs))) failed_ = Error::New(ec.message());
  } else if (chunked_ && !failed_) {
    if (auto ec = co_await conn_->writeOne(asio::buffer(kLastChunk, 5))) failed_ = Error::New(ec.message());
  }
  if (!keepAlive_ || closeDelimited_) keepAlive = false;
  // A body that falls short of its declared length leaves the connection unusable.
  if (declared_ && !isHead_ && written_ < *declared_) keepAlive = false;
  co_return failed_;
}

// ---- Bridge -------------------------------------------------------------------------------------

Result<size_t> BlockingExchange::Read(char* buf, size_t n) {
  return RunOnLoop<Result<size_t>>(ex_, [&] { return req_.Read(buf, n); });
}

Error BlockingExchange::Write(std::string_view data) {
  return RunOnLoop<Error>(ex_, [&] { return resp_.Write(data); });
}

Error BlockingExchange::Flush() {
  return RunOnLoop<Error>(ex_, [&] { return resp_.Flush(); });
}

Handler Bridge(std::shared_ptr<WorkerPool> pool, BlockingHandler h) {
  // The coroutine uses pool and h from the closure, not from copies, so the closure must outlive
  // its calls. The handler kept in State does.
  return [pool, h = std::move(h)](Request& req, Response& resp) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The coroutine stays suspended until the handler is done, which keeps req, resp and ex valid
    // for the worker while the loop thread serves others.
    co_await pool->Run([&] {
      BlockingExchange x(req, resp, ex);
      h(x);
    });
  };
}

// ---- Listening and accepting --------------------------------------------------------------------

namespace {

// Holds an acceptor of each kind, with isUnix telling which one is in use. Close is posted because
// the accept loop works with the acceptors on that executor.
class listenerImpl : public Listener, public std::enable_shared_from_this<listenerImpl> {
 public:
  explicit listenerImpl(asio::io_context& ioc) : ex(ioc.get_executor()), tcpAcc(ioc), unixAcc(ioc) {}
  std::string Addr() const override { return addr; }
  void Close() override {
    asio::post(ex, [self = shared_from_this()] {
      ec_t ec;
      self->tcpAcc.close(ec);
      self->unixAcc.close(ec);
    });
  }
  asio::any_io_executor ex;
  tcp::acceptor tcpAcc;
  unixsock::acceptor unixAcc;
  bool isUnix = false;
  std::string addr;
};

// Brackets keep an IPv6 address apart from its port: "::1" and 8080 give "[::1]:8080".
std::string joinHostPort(const std::string& host, unsigned short port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// These concern one connection or one call, not a lack of resources, so a pause would just delay
// the other clients.
bool retryAtOnce(const ec_t& ec) { return ec == asio::error::connection_aborted || ec == asio::error::interrupted; }

template <class S>
void startConn(const std::shared_ptr<Server::State>& st, S stream, std::string remote, std::shared_ptr<asio::ssl::context> tls) {
  auto c = std::make_shared<Conn<S>>(st, std::move(stream), std::move(tls));
  c->remote = std::move(remote);
  {
    std::lock_guard lock(st->mu);
    // Registered before the coroutine starts, because run() erases the entry as it ends; the other
    // way round, a short connection could leave its entry behind.
    st->conns.emplace(c.get(), c);
  }
  auto ex = c->executor();
  asio::co_spawn(ex, c->run(c), [st](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      st->log(std::string("http: connection ended: ") + x.what());
    }
  });
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server::State> st, std::shared_ptr<listenerImpl> l,
                                 std::shared_ptr<asio::ssl::context> tls) {
  std::chrono::milliseconds pause{0};
  bool failing = false;
  for (;;) {
    ec_t ec;
    // The connection goes to the next loop thread and stays there.
    auto& home = st->loop->Next();
    std::optional<tcp::socket> tsock;
    std::optional<unixsock::socket> usock;
    if (l->isUnix) {
      usock.emplace(home);
      co_await l->unixAcc.async_accept(*usock, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      tsock.emplace(home);
      co_await l->tcpAcc.async_accept(*tsock, asio::redirect_error(asio::use_awaitable, ec));
    }
    // Looked at before ec: closing the listener also fails the pending accept, and that should end
    // the loop quietly instead of being logged and retried.
    bool open = l->isUnix ? l->unixAcc.is_open() : l->tcpAcc.is_open();
    if (!open || st->isClosing()) co_return;
    if (ec) {
      if (retryAtOnce(ec)) continue;
      // Out of descriptors, buffers or memory: say so once, then try again after a pause.
      if (!failing) {
        st->log(fmt::format("http: accept failed, retrying: {}",
                            ec.category() == boost::system::system_category() ? ErrnoText(ec.value()) : ec.message()));
      }
      failing = true;
      // The pause doubles from 10 ms through 20, 40 and so on up to 640, then stays at 1000. A
      // successful accept puts it back to 0.
      pause = std::clamp(pause * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
      asio::steady_timer t(l->ex, pause);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (failing) {
      st->log(fmt::format("http: accepting again on {}", l->addr));
      failing = false;
      pause = std::chrono::milliseconds(0);
    }
    try {
      if (l->isUnix) {
        startConn(st, std::move(*usock), "@", nullptr);
      } else {
        ec_t ignored;
        // Without this the kernel may hold back small segments while earlier ones are
        // unacknowledged, which delays short answers.
        tsock->set_option(tcp::no_delay(true), ignored);
        if (int secs = st->opts.tcpKeepAliveSeconds; secs > 0) {
          int fd = tsock->native_handle();
          int on = 1;
          setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
          setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
          setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
        }
        auto ep = tsock->remote_endpoint(ignored);
        std::string remote = joinHostPort(ep.address().to_string(), ep.port());
        if (tls) {
          startConn(st, asio::ssl::stream<tcp::socket>(std::move(*tsock), *tls), std::move(remote), tls);
        } else {
          startConn(st, std::move(*tsock), std::move(remote), nullptr);
        }
      }
    } catch (const std::exception& e) {
      // Out of memory for the connection: it is closed with its socket; accepting goes on.
      st->log(fmt::format("http: cannot serve a connection on {}: {}", l->addr, e.what()));
    }
  }
}

}  // namespace

Server::Server(Handler handler, ServerOptions opts, std::shared_ptr<Loop> loop)
    : loop_(loop ? std::move(loop) : std::make_shared<Loop>()), st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->opts = std::move(opts);
  st_->loop = loop_.get();
}

// Cuts off whatever still runs, or returns at once after an earlier Shutdown. It waits for the
// connections to end on their loop threads, so a server must not be destroyed on one of those.
Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

size_t Server::Connections() const {
  std::lock_guard lock(st_->mu);
  return st_->served;
}

size_t Server::ActiveRequests() const {
  std::lock_guard lock(st_->mu);
  return st_->busy.load();
}

// Binds and listens without accepting: clients queue in the kernel's backlog until Start. Failures
// come back as an error that names the step.
Result<std::shared_ptr<Listener>> Server::Listen(std::string_view network, std::string_view address) {
  auto fail = [&](std::string_view op, const ec_t& ec) {
    return Error::New(fmt::format("listen {} {}: {}: {}", network, address, op, ec.message()));
  };
  auto l = std::make_shared<listenerImpl>(st_->loop->Next());  // listeners spread over the threads too
  ec_t ec;
  if (network == "unix") {
    unixsock::endpoint ep{std::string(address)};
    l->isUnix = true;
    l->unixAcc.open(ep.protocol(), ec);
    if (ec) return fail("socket", ec);
    // The path is not removed beforehand, so a file already there makes bind fail.
    l->unixAcc.bind(ep, ec);
    if (ec) return fail("bind", ec);
    l->unixAcc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    l->addr = std::string(address);
    return std::shared_ptr<Listener>(l);
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error::New(fmt::format("listen {} {}: unknown network {}", network, address, network));
  }
  // The last colon is the one before the port, as an IPv6 host has colons too: "[::1]:8080" splits
  // into "[::1]" and "8080", and the brackets come off below.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::New(fmt::format("listen {} {}: address {}: missing port in address", network, address, address));
  std::string host(address.substr(0, colon));
  std::string_view portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parseLength(portText);
  // An empty port is refused. Port 0 passes and lets the kernel choose; Addr then gives the real
  // one.
  if (!port || *port > 65535) return Error::New(fmt::format("listen {} {}: address {}: invalid port", network, address, address));
  std::vector<tcp::endpoint> candidates;
  // For "tcp" the IPv6 wildcard comes first and takes IPv4 clients too, as v6_only is turned off
  // for it. The IPv4 wildcard is the fallback on hosts without IPv6.
  if (host.empty()) {
    if (network != "tcp4") candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(*port));
    if (network != "tcp6") candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(*port));
  } else {
    tcp::resolver res(st_->loop->Context());
    // Resolves on the calling thread, which waits for it, and just the first address found is
    // used.
    auto results = res.resolve(host, std::string(portText), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail("lookup " + host, ec ? ec : asio::error::host_not_found);
    candidates.push_back(results.begin()->endpoint());
  }
  Error last;
  for (const auto& ep : candidates) {
    ec_t e;
    // Clears what a failed candidate left open, since an open acceptor cannot be opened again. On
    // the first round it has nothing to do.
    l->tcpAcc.close(e);
    l->tcpAcc.open(ep.protocol(), e);
    if (e) {
      last = fail("socket", e);
      continue;
    }
    // Lets a restarted server bind its port while old connections on it still linger in the
    // kernel.
    l->tcpAcc.set_option(asio::socket_base::reuse_address(true), e);
    if (ep.address().is_v6() && host.empty()) l->tcpAcc.set_option(asio::ip::v6_only(false), e);
    l->tcpAcc.bind(ep, e);
    if (e) {
      last = fail("bind", e);
      continue;
    }
    l->tcpAcc.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      last = fail("listen", e);
      continue;
    }
    auto local = l->tcpAcc.local_endpoint(e);
    l->addr = joinHostPort(local.address().to_string(), local.port());
    return std::shared_ptr<Listener>(l);
  }
  // No candidate worked; the error is that of the last one tried.
  return last;
}

void Server::Start(std::shared_ptr<Listener> l, std::shared_ptr<asio::ssl::context> tls) {
  // The cast is unchecked, so the listener must be one that Listen returned.
  auto impl = std::static_pointer_cast<listenerImpl>(l);
  {
    std::lock_guard lock(st_->mu);
    // Shares the lock with Shutdown: either the listener is on the list in time to be closed, or
    // it is never started.
    if (st_->closing.load()) return;
    st_->listeners.push_back(l);
  }
  auto st = st_;
  asio::co_spawn(impl->ex, acceptLoop(st, impl, std::move(tls)), [st](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      st->log(std::string("http: accepting ended: ") + x.what());
    }
  });
}

// Stops in steps: refuse new work, close idle connections, give running requests the grace period,
// cut the rest and wait for their coroutines. True means that the requests ended in time.
bool Server::Shutdown(std::chrono::milliseconds grace) {
  auto& st = *st_;
  std::vector<std::shared_ptr<ConnBase>> conns;
  {
    std::lock_guard lock(st.mu);
    if (st.stopped) return st.stopResult;
    st.closing.store(true);
    for (auto& l : st.listeners) l->Close();
    // Strong references are gathered under the lock and used after it, so a connection cannot
    // vanish between the lookup and the call.
    for (auto& [p, w] : st.conns) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) c->wake();
  conns.clear();
  std::unique_lock lock(st.mu);
  // A grace of 0 still tests once, so a server without running requests returns true.
  bool ok = st.cv.wait_for(lock, grace, [&] { return st.busy.load() == 0; });
  // Gathered afresh, because connections may have ended or been registered during the wait.
  for (auto& [p, w] : st.conns) {
    if (auto c = w.lock()) conns.push_back(std::move(c));
  }
  lock.unlock();
  for (auto& c : conns) c->kill();
  conns.clear();
  lock.lock();
  // Has no time limit. Killed sockets make reads and writes fail, but a handler still has to
  // return, so one that never does holds this up for good.
  st.cv.wait(lock, [&] { return st.conns.empty(); });
  st.stopped = true;
  st.stopResult = ok;
  return ok;
}

}  // namespace support::http
