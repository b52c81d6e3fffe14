// The manager's HTTP API: "/status" (progress of the run), "/bundle" (the finished archive) and
// "/nodes/{nodeName}" (uploads of the node agents).
#pragma once

#include <memory>

#include "quillmere/pkg/manager/httpd.h"
#include "quillmere/pkg/manager/uploads.h"
#include "support/context.h"
#include "support/http/server.h"

namespace quillmere::manager {

class FieldpackManager;

class HttpServer {
 public:
  HttpServer(support::Context ctx, FieldpackManager* m);

  // Serves on port 8080 until the process ends; returns at once when the port cannot be opened.
  void Run();

  // The three routes.
  httpd::Router NewRouter();

  // Coroutines on the server's loop; file work and the node bookkeeping run on the pool.
  httpd::asio::awaitable<void> getStatus(httpd::Response& w, httpd::Request& r);
  httpd::asio::awaitable<void> getBundle(httpd::Response& w, httpd::Request& r);
  httpd::asio::awaitable<void> createNodeBundle(httpd::Response& w, httpd::Request& r);

 private:
  support::Context context;
  FieldpackManager* manager;
  NodeUploads uploads;
  std::shared_ptr<support::http::WorkerPool> pool;
};

}  // namespace quillmere::manager
