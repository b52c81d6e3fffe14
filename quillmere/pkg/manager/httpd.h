// A small HTTP/1.1 server for the manager's API: one thread per connection so that handlers may
// block (file copies, locks), bodies streamed in both directions, read and write deadlines, a
// limit on request headers; and a router that matches path templates and methods on the escaped
// path, answers unclean paths with a permanent redirect, unknown paths with 404 and known paths
// with another method with 405.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/pkg/utils/http.h"
#include "support/error.h"

namespace quillmere::manager::httpd {

using utils::ResponseWriter;

struct Request {
  std::string method;
  std::string target;    // as the client sent it
  std::string path;      // the escaped path: percent-encoded characters stay encoded
  std::string rawQuery;  // after "?", without it
  std::map<std::string, std::string> vars;  // path template variables, still escaped
  std::function<std::string(std::string_view name)> header;  // "" when absent
  // Reads body bytes into buf; 0 at the end of the body.
  std::function<support::Result<size_t>(char* buf, size_t n)> readBody;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The payload of an error of Request::readBody that is the client's fault: the status to answer
// with (413 for a body larger than the server accepts, 400 for a malformed chunked body).
struct BodyError {
  int status = 400;
};

struct ServerOptions {
  std::chrono::seconds readTimeout{24 * 3600};
  std::chrono::seconds writeTimeout{24 * 3600};
  size_t maxHeaderBytes = 1 << 20;
  // Far above any node archive and far below what a file offset can hold: a larger declared
  // length is refused before the body is read, a chunked body is cut off where it passes it.
  uint64_t maxBodyBytes = uint64_t{1} << 40;
};

// Go's path.Clean for an absolute path, keeping a trailing slash ("//a/./b/" gives "/a/b/").
std::string CleanPath(std::string_view p);

// The escaped form of a request path: the path as sent when its encoding is valid, otherwise the
// decoded path encoded again. An invalid percent sequence is an error.
support::Result<std::string> EscapedPath(std::string_view raw);

class Router {
 public:
  // pattern: "/status", "/nodes/{nodeName}" (a variable matches one non-empty segment).
  void Handle(std::string method, std::string pattern, Handler h);
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  static bool match(const Route& route, std::string_view path, std::map<std::string, std::string>* vars);
  std::vector<Route> routes_;
};

// Listens on the port on every interface (IPv6 with IPv4 mapped, or IPv4 alone) and serves until
// the process ends. Gives an error only when the port cannot be opened.
support::Error ListenAndServe(unsigned short port, Handler handler, ServerOptions opts = {});

// Accepts connections on a listening socket for ever, each served by a thread of its own.
void Serve(int listenFd, Handler handler, ServerOptions opts = {});

}  // namespace quillmere::manager::httpd
