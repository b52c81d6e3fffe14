// Routing by path and the static file server of file routes.
//
// The mux: a pattern ending in "/" covers its subtree, any other only itself, and the longest
// pattern wins; a path that only the "/"-ended form of a pattern matches is redirected there
// (301), as is a path holding ".", ".." or "//" elements to its cleaned form; no match is
// "404 page not found".
//
// The file server resolves every name beneath its folder with openat2(RESOLVE_BENEATH), so
// neither ".." (also when it came encoded) nor a symbolic link can lead out of the folder.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "portreeve/util/http.h"
#include "support/error.h"

namespace portreeve::upstream {

class ServeMux : public util::Handler {
 public:
  // Fails on an empty pattern and on a pattern registered before.
  support::Error Handle(const std::string& pattern, std::shared_ptr<util::Handler> h);
  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override;
  // The route's own ServeAsync; redirects and "not found" go to ServeHTTP.
  boost::asio::awaitable<bool> ServeAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) override;

 private:
  // The route of r, or null; redirectTo is set when r is to be redirected instead.
  util::Handler* route(const util::Request& r, std::optional<std::string>& redirectTo) const;
  util::Handler* match(const std::string& path) const;

  std::map<std::string, std::shared_ptr<util::Handler>> exact_;
  std::vector<std::pair<std::string, util::Handler*>> subtrees_;  // longest first
};

// Serves the folder root for requests below prefix (which is stripped first): files, folder
// listings and index pages, with Last-Modified, If-Modified-Since and single byte ranges.
class FileServer : public util::Handler {
 public:
  FileServer(std::string prefix, std::string root) : prefix_(std::move(prefix)), root_(std::move(root)) {}
  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override;

 private:
  void serveFile(util::ResponseWriter& w, util::Request& r, const std::string& urlPath);
  std::string prefix_;
  std::string root_;
};

// A redirect: Location (cleaned, non-ASCII escaped), a short HTML body for GET.
void Redirect(util::ResponseWriter& w, const util::Request& r, std::string url, int code);

}  // namespace portreeve::upstream
