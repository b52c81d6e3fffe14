// The HTTPS front of the API server: TLS with optional client certificates checked against the
// client CA, then bearer tokens; bounded request heads and bodies, keep-alive, and streamed answers
// for watches and logs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.h"
#include "support/http/server.h"

namespace kubeapi::server {

struct User {
  bool authenticated = false;
  std::string name;
  std::vector<std::string> groups;
};

struct Request {
  std::string method;
  std::string path;                     // percent-decoded
  std::vector<std::string> segments;    // path split on "/", each percent-decoded
  std::multimap<std::string, std::string> query;
  std::string accept;
  std::string contentType;
  std::string body;
  User user;

  std::string Query(const std::string& key, const std::string& def = "") const;
};

struct Response;

// The stream of an answer that lasts (watches, logs): it runs as a coroutine on the server's event
// loop and must hold no worker thread while its client is slow. Blocking work goes to Pool().
class Stream {
 public:
  virtual ~Stream() = default;
  // Sends the header of the streamed answer: the status and content type of the Response that
  // carries the stream, chunked, with the connection closed after it.
  virtual boost::asio::awaitable<bool> Begin() = 0;
  // Sends one piece at once; false once the client has gone or the server stops.
  virtual boost::asio::awaitable<bool> Write(std::string_view data) = 0;
  // Answers with a complete response instead of the stream; only before Begin().
  virtual boost::asio::awaitable<void> Reply(Response r) = 0;
  // True while the client is still connected and the server is not shutting down.
  virtual bool Alive() = 0;
  // Ends the connection at once: a write waiting for the client fails. From the stream's executor.
  virtual void Abort() = 0;
  virtual support::http::WorkerPool& Pool() = 0;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // When set, the answer is this coroutine's, run on the event loop once the handler returns.
  std::function<boost::asio::awaitable<void>(Stream&)> stream;
  // Header fields beyond the content type, on a complete answer.
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Response(const Request&)>;
// The user a bearer token stands for; an unauthenticated user when the token is not accepted.
using TokenAuthenticator = std::function<User(std::string_view token)>;

struct HTTPSConfig {
  std::string address = "127.0.0.1";
  int port = 6443;
  std::string certFile;
  std::string keyFile;
  std::string clientCAFile;
  size_t maxBody = 3u << 20;
  size_t maxConnections = 1024;  // served at once, counted once their TLS handshake is done
  size_t workers = 32;           // threads for the handlers, which block on etcd
};

// Serves HTTPS on the shared event engine: a coroutine per connection, the TLS handshake with a
// deadline off the accept path, handlers (token check, etcd calls) on a bounded worker pool, and
// streamed answers as coroutines on the loop.
class HTTPSServer {
 public:
  HTTPSServer(HTTPSConfig cfg, Handler handler, TokenAuthenticator tokens = nullptr);
  ~HTTPSServer();

  // Binds and starts accepting.
  support::Error Start();
  // Stops accepting, ends the streams and the connections, waiting a short while for running
  // requests.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kubeapi::server
