// The HTTP/1.1 server engine every program here serves with.
//
// Model. A Server runs on a Loop: a few threads (one per core at most), each with an io_context of
// its own. Every accepted connection is one coroutine, never a thread, handed to the loop threads
// in turn and kept on its thread, so an idle keep-alive connection costs its socket, its buffer
// and a coroutine frame, and a busy one never waits for a lock another thread holds. The TLS handshake
// runs inside the connection's coroutine with a deadline, so a client that never starts TLS holds
// nothing but its own connection; the connection cap counts served connections only after the
// handshake. A failing accept (out of descriptors, buffers or memory) is logged once per spell and
// retried after a pause: accepting never ends on its own, and nothing a client does ends the process.
//
// Handlers are coroutines: they read the request body and write the answer with co_await, and
// each write waits for the socket (back-pressure), so a slow client holds only its coroutine.
// Work that blocks (locks held by slow work, file systems, child processes, outbound calls) goes
// to a bounded WorkerPool and is awaited there (co_await pool.Run(fn)). Bridge() runs a blocking
// handler on the pool; its body reads and answer writes hop back to the loop. A bridged handler
// holds a pool thread while its client is slow, so only handlers that never wait on a client
// (no uploads, downloads, watches or streams) may be bridged.
//
// Every request header passes the framing rules of framing.h before a body byte is read. The
// engine answers by itself: 431 for a header over the limit, 400 for a malformed or badly framed
// request, 501 for an unknown transfer coding, 417 for an unknown expectation; each of these
// closes the connection. "Expect: 100-continue" is answered when the handler first reads the body.
// Answers of up to 4 KiB that the handler completes are sent with a Content-Length; longer or
// flushed ones without a declared length go out chunked (HTTP/1.1) or end with the connection
// (HTTP/1.0). A handler that throws ends its connection, answer unfinished, and the engine logs
// it. A handler may take the connection over (WebSocket, upgrades). Shutdown stops
// accepting, wakes idle connections, lets running requests finish within a bound, then closes
// what is left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/error.h"

typedef struct ssl_st SSL;

namespace support::http {

namespace asio = boost::asio;

// Header fields in arrival order; names compare without regard to case. Values may be as long as
// the header limit allows.
class Fields {
 public:
  using Entry = std::pair<std::string, std::string>;
  std::string_view Get(std::string_view name) const;  // the first value, "" when absent
  bool Has(std::string_view name) const { return Count(name) > 0; }
  size_t Count(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every field of that name
  void Del(std::string_view name);
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// A fixed number of threads, each running an io_context of its own; several servers may share
// one. A connection lives on one thread for its whole life: its coroutines never hop threads and
// need no locks among themselves.
class Loop {
 public:
  explicit Loop(size_t threads = 0);  // 0: one per usable core
  ~Loop();                            // stops the contexts and joins their threads
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  size_t Size() const { return iocs_.size(); }
  asio::io_context& Context(size_t i = 0) { return *iocs_[i % iocs_.size()]; }
  // The context of the next connection, in turn.
  asio::io_context& Next() { return Context(next_.fetch_add(1, std::memory_order_relaxed)); }

 private:
  // A context that can be shut down apart from its destruction: work left in one context may
  // own objects of another (a connection's frame holds its server's listener), so every context
  // drops its work before any is freed.
  struct Ctx : asio::io_context {
    using asio::io_context::io_context;
    void DropWork() { shutdown(); }
  };
  std::vector<std::unique_ptr<Ctx>> iocs_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// A fixed number of threads for blocking work. Run() queues fn and resumes the awaiting
// coroutine on its own executor with fn's result (or its exception). Work goes to the thread
// that became idle last, whose stack and caches are still warm; the others stay asleep.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();  // runs what is queued, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A queued piece of work; move-only, so that it may own a coroutine's completion handler.
  class Task {
   public:
    virtual ~Task() = default;
    virtual void Run() = 0;
  };
  void Post(std::unique_ptr<Task> t);

  template <class F>
  asio::awaitable<std::invoke_result_t<F>> Run(F fn) {
    using R = std::invoke_result_t<F>;
    // The result travels in an optional, filled on a pool thread while the coroutine waits.
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::exception_ptr failure;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          Post(makeTask([&, handler = std::move(handler), work = asio::make_work_guard(ex)]() mutable {
            try {
              if constexpr (std::is_void_v<R>) {
                fn();
                result.emplace(true);
              } else {
                result.emplace(fn());
              }
            } catch (...) {
              failure = std::current_exception();
            }
            auto back = work.get_executor();
            asio::post(back, std::move(handler));
          }));
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  }

 private:
  template <class F>
  static std::unique_ptr<Task> makeTask(F f) {
    struct T : Task {
      explicit T(F g) : f(std::move(g)) {}
      void Run() override { f(); }
      F f;
    };
    return std::make_unique<T>(std::move(f));
  }
  struct Worker;
  void work(Worker& w);

  std::mutex mu_;
  std::deque<std::unique_ptr<Task>> queue_;
  std::vector<Worker*> idle_;  // the last one became idle last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// Runs op on ex and blocks the calling thread, which must not be one of ex's, until it is done;
// for blocking code on a WorkerPool that reads or writes through the loop.
template <class T>
T RunOnLoop(const asio::any_io_executor& ex, std::function<asio::awaitable<T>()> op) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        try {
          p.set_value(co_await op());
        } catch (...) {
          p.set_exception(std::current_exception());
        }
      },
      asio::detached);
  return f.get();
}

class ConnBase;

// The request being served. Its header is complete and framed; the body is read on demand.
class Request {
 public:
  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }  // as sent
  unsigned Version() const { return version_; }        // 10 or 11
  const Fields& Header() const { return fields_; }
  std::string_view RemoteAddr() const;  // "host:port", or "@" for a Unix socket
  SSL* TLS() const;                     // the connection's TLS session; null without TLS
  bool Chunked() const { return chunked_; }
  std::optional<uint64_t> ContentLength() const { return contentLength_; }  // as declared

  // Reads up to n body bytes; 0 at the end of the body. Fails on a body cut short ("unexpected
  // EOF"), a read deadline passed ("i/o timeout"), a malformed body, or a body over the server's
  // limit (BodyMalformed() and BodyTooLarge() then tell).
  asio::awaitable<Result<size_t>> Read(char* buf, size_t n);
  // The whole body when it is at most limit bytes; a longer one fails and sets BodyTooLarge().
  asio::awaitable<Result<std::string>> ReadAll(size_t limit);
  bool BodyTooLarge() const { return tooLarge_; }
  // Whether a failed body read met a malformed body (a bad chunk, a chunk header without end).
  bool BodyMalformed() const { return malformed_; }
  // True once the client has shut its side of the connection down or the connection has failed;
  // reads nothing, so a handler streaming an answer can tell that nobody is listening any more.
  bool ClientGone() const;

 private:
  friend class ConnBase;
  template <class S>
  friend class Conn;
  ConnBase* conn_ = nullptr;
  std::string method_, target_;
  unsigned version_ = 11;
  Fields fields_;
  bool chunked_ = false;
  std::optional<uint64_t> contentLength_;
  bool tooLarge_ = false;
  bool malformed_ = false;
};

// A connection taken over from the engine: raw bytes both ways, no HTTP framing. The bytes the
// client sent past the request header come first. Reads and writes may run at the same time from
// two coroutines of the connection's executor.
class TakenOver {
 public:
  virtual ~TakenOver() = default;
  virtual asio::any_io_executor Executor() = 0;
  virtual asio::awaitable<Result<size_t>> Read(char* buf, size_t n) = 0;  // 0 at the end
  virtual asio::awaitable<Error> Write(std::string_view data) = 0;
  virtual void CloseWrite() = 0;  // half-close
  virtual void Close() = 0;
};

// The answer being written.
class Response {
 public:
  // Header fields to send; changes after the header has gone out have no effect.
  Fields& Header() { return fields_; }
  // Sets the status; only the first call counts. 200 when body bytes come first.
  void WriteHeader(int status);
  int Status() const { return status_; }
  // Writes body bytes, sending the header first when it is due; waits until the socket has taken
  // them (the first 4 KiB may be held back to go out with a Content-Length).
  asio::awaitable<Error> Write(std::string_view data);
  // Sends the header and everything held back now.
  asio::awaitable<Error> Flush();
  bool HeaderSent() const { return committed_; }
  // Takes the connection over; the answer so far must not have been sent. The engine then leaves
  // the connection alone.
  Result<std::unique_ptr<TakenOver>> TakeOver();
  // Ends the connection at once: a write waiting for the client fails and the answer is cut short
  // (a client too slow for a stream, a stalled peer).
  void Abort();

 private:
  friend class ConnBase;
  template <class S>
  friend class Conn;
  std::string head(bool final);
  asio::awaitable<Error> finish(bool& keepAlive);
  asio::awaitable<Error> sendBody(std::string_view data);

  ConnBase* conn_ = nullptr;
  bool isHead_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  Fields fields_;
  int status_ = 0;
  std::string buffered_;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  bool takenOver_ = false;
  Error failed_;
};

using Handler = std::function<asio::awaitable<void>(Request&, Response&)>;

// The view a blocking handler has of its request and answer. Every call blocks the pool thread
// while the loop does the I/O.
class BlockingExchange {
 public:
  BlockingExchange(Request& req, Response& resp, asio::any_io_executor ex) : req_(req), resp_(resp), ex_(std::move(ex)) {}
  const Request& Req() const { return req_; }
  Result<size_t> Read(char* buf, size_t n);
  Fields& Header() { return resp_.Header(); }
  void WriteHeader(int status) { resp_.WriteHeader(status); }
  Error Write(std::string_view data);
  Error Flush();

 private:
  Request& req_;
  Response& resp_;
  asio::any_io_executor ex_;
};
using BlockingHandler = std::function<void(BlockingExchange&)>;

// A handler that runs h on the pool.
Handler Bridge(std::shared_ptr<WorkerPool> pool, BlockingHandler h);

struct ServerOptions {
  size_t maxHeaderBytes = 1 << 20;         // request line and fields; 431 beyond
  std::optional<uint64_t> maxBodyBytes;    // request bodies; none: unbounded
  std::chrono::milliseconds readTimeout{0};   // reading one request, from the wait for it; 0: none
  std::chrono::milliseconds writeTimeout{0};  // writing one answer, from its request's header; 0: none
  std::chrono::milliseconds handshakeTimeout{10000};
  size_t maxConnections = 0;  // served (handshaken) connections at once; 0: no cap
  int tcpKeepAliveSeconds = 0;  // TCP keep-alive period of accepted connections; 0: system setting
  // Where the engine's own lines go (accept failures, dropped connections); stderr by default.
  std::function<void(std::string_view)> errorLog;
  // The reason phrase of a handler's status line, for a program that must keep its own table
  // ("" gives "HTTP/1.1 299 "). By default the standard phrase, or "status code N" when unknown.
  std::function<std::string_view(int)> reasonPhrase;
};

class Listener;

class Server {
 public:
  // Runs on loop, or on a loop of its own (one thread per usable core) when none is given.
  Server(Handler handler, ServerOptions opts = {}, std::shared_ptr<Loop> loop = nullptr);
  ~Server();  // Shutdown(0)
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a listening socket: network "tcp" (also "tcp4", "tcp6") with "host:port" (an empty host
  // listens on every address, IPv6 with IPv4 mapped where available), or "unix" with a socket
  // path. Errors read "listen tcp 127.0.0.1:80: bind: Permission denied".
  Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address);
  // Accepts on the listener until it is closed or the server shuts down; with tls, every
  // connection does a TLS handshake with that context first. Returns at once.
  void Start(std::shared_ptr<Listener> l, std::shared_ptr<asio::ssl::context> tls = nullptr);

  // Stops accepting, closes idle connections, lets running requests finish for up to grace (each
  // connection closes after its answer), then closes every connection left and waits for their
  // coroutines to end. True when no request had to be cut off. Call it from outside the loop.
  bool Shutdown(std::chrono::milliseconds grace);

  // Connections being served (after their handshake), and requests being handled.
  size_t Connections() const;
  size_t ActiveRequests() const;

  struct State;

 private:
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<State> st_;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual std::string Addr() const = 0;  // "127.0.0.1:8080", "[::]:8443" or the socket path
  virtual void Close() = 0;
};

}  // namespace support::http
