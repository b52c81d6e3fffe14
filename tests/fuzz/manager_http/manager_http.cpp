// The manager's HTTP API as the node agents and the fetcher reach it: its own HTTP/1.1 server on a
// real connection, the router (escaped and cleaned paths, methods) and the three routes, uploads
// included (streamed to a temporary file, verified as a zip, renamed into place).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "quillmere/pkg/manager/httpd.h"
#include "quillmere/pkg/manager/manager.h"
#include "quillmere/pkg/manager/server.h"
#include "tests/fuzz/exchange.h"

namespace mgr = quillmere::manager;

namespace {

const std::string outputDir = "/dev/shm/fuzz-manager-" + std::to_string(::getpid());

void start(const std::string& socketPath) {
  std::filesystem::create_directories(outputDir);
  static auto* manager = new mgr::FieldpackManager();
  manager->OutputDir = outputDir;
  static auto* api = new mgr::HttpServer(support::Context::Background(), manager);
  static auto* router = new mgr::httpd::Router(api->NewRouter());
  auto err = mgr::httpd::Serve("unix", socketPath, [](mgr::httpd::Response& w, mgr::httpd::Request& r) { return router->Serve(w, r); });
  if (err) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ServeInput("manager-http", start, data, size);
  // Node archives that passed verification stay; keep the folder small over a long run.
  static unsigned runs = 0;
  if (++runs % 4096 == 0) {
    std::error_code ec;
    std::filesystem::remove_all(outputDir + "/bundle/nodes", ec);
  }
  return 0;
}
