// The proxy's HTTP/1.1 server engine on Boost.Beast. Handlers block (on upstreams and clusters),
// so each accepted connection is served by one thread of a reused pool that does its TLS
// handshake, reads, handler calls and writes itself with blocking calls: a request never changes
// threads. One io_context per server with a small pool of I/O threads accepts connections and
// carries taken-over connections. Destroying the server waits a moment for running handlers and
// then wakes and ends every connection.
//
// Limits and behaviour: request headers up to 1 MiB (431 beyond); a request framed otherwise than
// by one Content-Length or a final chunked coding is answered 400 or 501 and its connection closed
// before any of it reaches the handler; request bodies of any size (a chunk line longer than
// the head limit ends the body with an error),
// streamed as the handler reads them; "Expect: 100-continue" answered when the handler first
// reads the body; responses of up to 4 KiB are sent with a Content-Length, longer or flushed ones
// chunked; keep-alive and pipelining; the connection can be taken over (Hijacker) for WebSocket
// proxying. No time-outs of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "portreeve/util/http.h"
#include "support/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace portreeve::util {

struct ServerOptions {
  size_t maxHeaderBytes = (1 << 20) + 4096;
  size_t ioThreads = 2;  // accepting and taken-over connections
  // TCP keep-alive on accepted connections (0 leaves the system's setting).
  int keepAliveSeconds = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The bound address ("127.0.0.1:4180", "[::]:8443", or the socket path).
  virtual std::string Addr() const = 0;
  virtual void Close() = 0;
};

class HTTPServer {
 public:
  explicit HTTPServer(std::shared_ptr<Handler> handler, ServerOptions opts = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Opens a listening socket: network "tcp" with host:port (an empty host means every address)
  // or "unix" with a socket path. Errors read "listen tcp 127.0.0.1:80: bind: permission denied".
  support::Result<std::shared_ptr<Listener>> Listen(const std::string& network, const std::string& address);
  // Serves HTTP on the listener until accepting fails or the listener is closed; blocks.
  support::Error Serve(const std::shared_ptr<Listener>& l);
  // Serves HTTPS with the given context (the server takes its own reference); blocks.
  support::Error ServeTLS(const std::shared_ptr<Listener>& l, SSL_CTX* ctx);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace portreeve::util
