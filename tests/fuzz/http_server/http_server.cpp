// The HTTP/1.1 server engine: request heads, framing checks and bodies (fixed length and chunked)
// read from a real connection. A handler sees only requests whose framing passed, and reads their
// whole body under a small limit.
#include <cstdint>
#include <memory>
#include <string>

#include "support/http/framing.h"
#include "support/http/server.h"
#include "tests/fuzz/exchange.h"

namespace http = support::http;

namespace {

void start(const std::string& socketPath) {
  http::ServerOptions opts;
  opts.maxBodyBytes = 1024;
  opts.errorLog = [](std::string_view) {};
  static auto* server = new http::Server(
      [](http::Request& req, http::Response& resp) -> boost::asio::awaitable<void> {
        if (http::CheckRequestFraming(req.Header(), req.Version(), req.Chunked()) != http::Framing::Ok)
          __builtin_trap();
        auto body = co_await req.ReadAll(512);
        resp.Header().Set("Content-Type", "text/plain");
        if (!body.ok()) resp.WriteHeader(req.BodyTooLarge() ? 413 : 400);
        if (body.ok() && !req.Chunked() && req.ContentLength() && body->size() != *req.ContentLength())
          __builtin_trap();
        co_await resp.Write(body.ok() ? *body : "refused");
      },
      opts, std::make_shared<http::Loop>(2));
  auto l = server->Listen("unix", socketPath);
  if (!l.ok()) std::abort();
  server->Start(*l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::ServeInput("http-server", start, data, size);
}
