// The manager's HTTP API: "/status" (progress of the run), "/bundle" (the finished archive) and
// "/nodes/{nodeName}" (uploads of the node agents).
#pragma once

#include "quillmere/pkg/manager/httpd.h"
#include "quillmere/pkg/manager/uploads.h"
#include "support/context.h"

namespace quillmere::manager {

class FieldpackManager;

class HttpServer {
 public:
  HttpServer(support::Context ctx, FieldpackManager* m) : context(std::move(ctx)), manager(m) {}

  // Serves on port 8080 until the process ends; returns at once when the port cannot be opened.
  void Run();

  // The three routes.
  httpd::Router NewRouter();

  void getStatus(utils::ResponseWriter& w, httpd::Request& r);
  void getBundle(utils::ResponseWriter& w, httpd::Request& r);
  void createNodeBundle(utils::ResponseWriter& w, httpd::Request& r);

 private:
  support::Context context;
  FieldpackManager* manager;
  NodeUploads uploads;
};

}  // namespace quillmere::manager
