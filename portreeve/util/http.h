// The HTTP vocabulary shared by the proxy's handlers: headers with canonical keys, cookies, the
// incoming request with its streamed body, and the response writer with its two optional
// abilities (flushing, connection takeover), which callers probe with dynamic_cast like
// interface checks. The server that fills these is in server.h.
//
// A handler serves in one of two ways: ServeHTTP blocks a worker thread, ServeAsync runs as a
// coroutine on the event loop and must never block it (body reads, writes and upstream I/O are
// awaited; blocking parts are handed to the worker pool).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "portreeve/util/url.h"
#include "support/error.h"
#include "support/http/server.h"

namespace portreeve::util {

// "content-type" -> "Content-Type". Keys holding characters outside the token set stay as given.
std::string CanonicalHeaderKey(std::string_view key);

// Request or response headers: canonical key -> values in arrival order. A key given in its
// canonical form is looked up as it is, without a folded copy.
class Header {
 public:
  using map = std::map<std::string, std::vector<std::string>, std::less<>>;
  std::string Get(std::string_view key) const;  // first value or ""
  const std::vector<std::string>* Values(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  const map& Map() const { return m_; }
  map& Map() { return m_; }

 private:
  map m_;
};

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::optional<std::chrono::system_clock::time_point> Expires;
  bool Secure = false;
  bool HttpOnly = false;
  SameSite SameSiteMode = SameSite::Default;

  // The Set-Cookie header value ("name=value; Path=/; Domain=x; Expires=...; HttpOnly; Secure").
  std::string String() const;
};

// The cookies of a request's "Cookie" headers, in order; malformed pairs are skipped.
std::vector<Cookie> ReadCookies(const Header& h);
// RFC 7230 token characters.
bool IsTokenChar(char c);
bool ValidCookieName(std::string_view name);

// The request body, read as a stream. Read returns 0 at the end. Reading sends the interim
// "100 Continue" first when the client asked for it.
class Body {
 public:
  virtual ~Body() = default;
  virtual support::Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads from a coroutine of the event loop; a body held in memory answers at once.
  virtual boost::asio::awaitable<support::Result<size_t>> ReadAsync(char* buf, size_t n);
  // Reads to the end; fails when more than limit bytes arrive.
  support::Result<std::string> ReadAll(size_t limit = SIZE_MAX);
};

// A body held in memory (for requests built by handlers and tests).
class StringBody : public Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  support::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string s_;
  size_t off_ = 0;
};

struct TLSState {
  std::vector<std::string> peerCertificates;  // DER, the client's own certificate first
  std::string version;                        // "TLSv1.3"
  std::string cipher;
};

struct Request {
  std::string Method;
  URL Url;                  // parsed request target
  std::string RequestURI;   // the request target exactly as received
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Header Hdr;               // without Host
  std::string Host;         // the Host header (or the target's host in absolute form)
  std::string RemoteAddr;   // "ip:port", "@" on a Unix socket
  int64_t ContentLength = 0;  // -1 when unknown (chunked)
  std::shared_ptr<Body> body;  // never null; empty body reads 0 at once
  std::optional<TLSState> TLS;

  // The first cookie with that name.
  std::optional<Cookie> GetCookie(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Hdr() = 0;
  // Sends the status and headers (once; later calls are ignored).
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes; the status becomes 200 when none was written.
  virtual support::Result<size_t> Write(std::string_view data) = 0;
  // Write for a coroutine of the event loop: waits for the socket without blocking the loop. A
  // writer that does not wait for the network answers with Write.
  virtual boost::asio::awaitable<support::Result<size_t>> WriteAsync(std::string_view data);
};

// Optional ability: push buffered response bytes to the client now.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual void Flush() = 0;
  // Flush for a coroutine of the event loop; a writer that does not wait for the network
  // answers with Flush.
  virtual boost::asio::awaitable<void> FlushAsync();
};

// A connection taken over from the server (for WebSocket proxying). Read and Write may run at
// the same time from two threads; Close unblocks both.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual support::Result<size_t> Read(char* buf, size_t n) = 0;  // 0 at end of stream
  virtual support::Error Write(std::string_view data) = 0;
  virtual void CloseWrite() = 0;
  virtual void Close() = 0;
  // Gives up the engine's connection underneath, for copying bytes from coroutines of the loop;
  // null when there is none. The Conn is then no longer usable.
  virtual std::shared_ptr<support::http::TakenOver> Release() { return nullptr; }
};

// Optional ability: take over the connection. After success the server neither reads from nor
// writes to it, and the handler owns it.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  virtual support::Result<std::unique_ptr<Conn>> Hijack() = 0;
  // Hijack for a coroutine of the event loop: the engine's connection itself.
  virtual support::Result<std::shared_ptr<support::http::TakenOver>> TakeOver() = 0;
};

// What a handler running on the event loop has besides its request and answer.
struct Async {
  boost::asio::io_context& ioc;
  support::http::WorkerPool& pool;
  // Runs fn, which may block, on the pool and waits for it without holding the loop.
  boost::asio::awaitable<void> Blocking(std::function<void()> fn);
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
  // Serves the request as a coroutine on the event loop. False, with nothing read, written or
  // changed, leaves the request to ServeHTTP on a worker; that is all a handler without a
  // non-blocking path does. A handler that has begun may hand what blocks to x.Blocking.
  virtual boost::asio::awaitable<bool> ServeAsync(ResponseWriter& w, Request& r, Async& x);
};

// Standard status text ("Not Found"), "" for unknown codes.
std::string_view StatusText(int code);

// Writes a plain-text error body with the given status ("404 page not found" style helpers use it).
void WriteError(ResponseWriter& w, std::string_view text, int code);
boost::asio::awaitable<void> WriteErrorAsync(ResponseWriter& w, std::string_view text, int code);

}  // namespace portreeve::util
