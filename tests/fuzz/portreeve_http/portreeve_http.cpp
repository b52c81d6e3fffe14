// portreeve's listeners on a real connection (the server engine with the proxy's options and its
// handler bridge): request heads, framing checks and bodies, then routing by path to a file route
// (paths, folder listings, conditional and range requests) or to a handler that reads the body.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "portreeve/upstream/mux.h"
#include "portreeve/util/engine.h"
#include "support/http/server.h"
#include "tests/fuzz/exchange.h"

namespace util = portreeve::util;

namespace {

class bodyReader : public util::Handler {
 public:
  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override {
    auto body = r.body->ReadAll(1024);
    if (body.ok() && r.ContentLength >= 0 && body->size() != static_cast<size_t>(r.ContentLength)) __builtin_trap();
    w.Hdr().Set("Content-Type", "text/plain");
    if (!body.ok()) w.WriteHeader(400);
    (void)w.Write(body.ok() ? *body : "refused");
  }
};

void start(const std::string& socketPath) {
  std::string root = "/dev/shm/fuzz-portreeve-www-" + std::to_string(::getpid());
  std::filesystem::create_directories(root + "/sub");
  std::ofstream(root + "/index.html") << "<html>index</html>\n";
  std::ofstream(root + "/app.css") << "body { color: red; }\n";
  std::ofstream(root + "/sub/data.txt") << std::string(3000, 'x');
  auto mux = std::make_shared<portreeve::upstream::ServeMux>();
  (void)mux->Handle("/static/", std::make_shared<portreeve::upstream::FileServer>("/static/", root));
  (void)mux->Handle("/", std::make_shared<bodyReader>());
  // The proxy's listeners: the server engine with the proxy's options, handlers on a worker pool.
  static auto* server = new support::http::Server(
      util::EngineHandler(mux, std::make_shared<support::http::WorkerPool>(2)), util::EngineOptions(),
      std::make_shared<support::http::Loop>(2));
  auto l = server->Listen("unix", socketPath);
  if (!l.ok()) std::abort();
  server->Start(*l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::ServeInput("portreeve-http", start, data, size);
}
