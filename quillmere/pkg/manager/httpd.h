// The manager's API on the server engine: a router that matches path templates and methods on
// the escaped path, answers unclean paths with a permanent redirect, unknown paths with 404 and
// known paths with another method with 405; handlers are coroutines, so an upload from a slow
// node holds no thread. Read and write deadlines of 24 hours and request headers up to 1 MiB.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillmere/pkg/utils/http.h"
#include "support/error.h"

namespace quillmere::manager::httpd {

namespace asio = boost::asio;

// The answer of a handler: small answers go through the ResponseWriter operations and are sent
// when the handler ends; Stream sends at once and waits until the client has taken the bytes.
class Response : public utils::ResponseWriter {
 public:
  virtual asio::awaitable<support::Error> Stream(std::string_view data) = 0;
};

struct Request {
  std::string method;
  std::string target;    // as the client sent it
  std::string path;      // the escaped path: percent-encoded characters stay encoded
  std::string rawQuery;  // after "?", without it
  std::map<std::string, std::string> vars;  // path template variables, still escaped
  std::function<std::string(std::string_view name)> header;  // "" when absent
  // Reads body bytes into buf; 0 at the end of the body.
  std::function<asio::awaitable<support::Result<size_t>>(char* buf, size_t n)> readBody;
};

using Handler = std::function<asio::awaitable<void>(Response&, Request&)>;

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

// The escaped form of a request path: the path as sent when its encoding is valid, otherwise the
// decoded path encoded again. An invalid percent sequence is an error.
support::Result<std::string> EscapedPath(std::string_view raw);

class Router {
 public:
  // pattern: "/status", "/nodes/{nodeName}" (a variable matches one non-empty segment).
  void Handle(std::string method, std::string pattern, Handler h);
  asio::awaitable<void> Serve(Response& w, Request& r) const;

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

// Listens on the engine's network ("tcp" or "unix") and address and serves until the process ends.
support::Error Serve(std::string_view network, std::string_view address, Handler handler, ServerOptions opts = {});

}  // namespace quillmere::manager::httpd
