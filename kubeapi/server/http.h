// The HTTPS front of the API server: TLS with optional client certificates checked against the
// client CA, bounded request heads and bodies, keep-alive, and streamed (chunked) answers for
// watches and logs. Accepting runs on one io_context; each connection is served by a thread of
// its own with blocking I/O, so a long watch or log stream holds no shared I/O thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error.h"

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

// Writes the chunks of a streamed answer; false once the client has gone or the server stops.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool Write(std::string_view data) = 0;
  // True while the client is still connected and the server is not shutting down.
  virtual bool Alive() = 0;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // When set, the answer is streamed: the status and content type are sent first.
  std::function<void(StreamWriter&)> stream;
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
  size_t maxConnections = 1024;
};

class HTTPSServer {
 public:
  HTTPSServer(HTTPSConfig cfg, Handler handler, TokenAuthenticator tokens = nullptr);
  ~HTTPSServer();

  // Binds and starts accepting.
  support::Error Start();
  // Stops accepting, closes every connection and waits for their threads.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string PercentDecode(std::string_view s);
std::string PercentEncode(std::string_view s);

}  // namespace kubeapi::server
