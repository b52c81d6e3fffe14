#include "quillmere/pkg/manager/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "quillmere/pkg/manager/manager.h"
#include "quillmere/pkg/utils/bundle.h"
#include "quillmere/pkg/utils/http.h"
#include "support/json.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/dir.h"

namespace quillmere::manager {
namespace {

// Streams go through this much memory at a time, whatever the size of the file.
constexpr size_t kCopyBuffer = 256 << 10;
// What an upload holds until its body keeps coming: a stalled upload holds this and no thread.
constexpr size_t kFirstRead = 16 << 10;
// Threads for file work and for the node bookkeeping, whose lock the node phase may hold a while.
constexpr size_t kPoolThreads = 8;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A node name reaches the file system as a file name of the nodes folder: it must stay one.
bool validNodeName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

HttpServer::HttpServer(support::Context ctx, FieldpackManager* m)
    : context(std::move(ctx)), manager(m), pool(std::make_shared<support::http::WorkerPool>(kPoolThreads)) {}

httpd::Router HttpServer::NewRouter() {
  httpd::Router r;
  r.Handle("GET", "/status", [this](httpd::Response& w, httpd::Request& req) { return getStatus(w, req); });
  r.Handle("GET", "/bundle", [this](httpd::Response& w, httpd::Request& req) { return getBundle(w, req); });
  r.Handle("POST", "/nodes/{nodeName}", [this](httpd::Response& w, httpd::Request& req) { return createNodeBundle(w, req); });
  return r;
}

void HttpServer::Run() {
  auto router = std::make_shared<httpd::Router>(NewRouter());
  auto err = httpd::ListenAndServe(kHTTPPort, [router](httpd::Response& w, httpd::Request& r) { return router->Serve(w, r); });
  if (err) return;
  // The handlers use this server until the process ends.
  std::promise<void>().get_future().wait();
}

httpd::asio::awaitable<void> HttpServer::getStatus(httpd::Response& w, httpd::Request&) {
  // A copy taken under the read lock: a slow client never holds up the phases.
  types::ManagerStatus s = manager->status.Get();
  w.SetHeader("Content-Type", "application/json");
  std::string body = support::json::Marshal(types::ToJSON(s));
  body.push_back('\n');
  w.WriteHeader(200);
  (void)w.Write(body);
  co_return;
}

httpd::asio::awaitable<void> HttpServer::getBundle(httpd::Response& w, httpd::Request&) {
  std::string name = manager->bundleFileName();
  if (name.empty()) {
    utils::HttpResponseError(w, 404, support::Error::New("fail to open bundle file: the bundle is not ready yet"));
    co_return;
  }
  std::string path = utils::JoinPath(manager->OutputDir, name);
  struct Opened {
    int fd = -1;
    off_t size = 0;
    support::Error err;
  };
  Opened f = co_await pool->Run([&] {
    Opened o;
    o.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (o.fd < 0) {
      o.err = support::Error::New(fmt::format("fail to open bundle file: {}", support::ErrnoError("open " + path, errno).Text()));
      return o;
    }
    struct stat st;
    if (fstat(o.fd, &st) != 0) {
      o.err = support::Error::New(fmt::format("fail to stat bundle file: {}", support::ErrnoError("stat " + path, errno).Text()));
      return o;
    }
    o.size = st.st_size;
    return o;
  });
  FdCloser closer{f.fd};
  if (f.err) {
    utils::HttpResponseError(w, 404, f.err);
    co_return;
  }
  w.SetHeader("Content-Type", "application/zip");
  w.SetHeader("Content-Length", std::to_string(f.size));
  w.SetHeader("Content-Disposition", "attachment; filename=" + name);
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    ssize_t n = co_await pool->Run([&] {
      ssize_t got;
      do {
        got = ::read(f.fd, buf.get(), kCopyBuffer);
      } while (got < 0 && errno == EINTR);
      return got < 0 ? -errno : got;
    });
    if (n < 0) {
      utils::HttpResponseError(w, 500, support::ErrnoError("read " + path, static_cast<int>(-n)));
      co_return;
    }
    if (n == 0) co_return;
    if (auto err = co_await w.Stream(std::string_view(buf.get(), static_cast<size_t>(n)))) {
      support::log::Std().Error(err.Text());
      co_return;
    }
  }
}

httpd::asio::awaitable<void> HttpServer::createNodeBundle(httpd::Response& w, httpd::Request& r) {
  std::string nodeName = r.vars["nodeName"];
  if (nodeName.empty()) {
    utils::HttpResponseErrorMsg(w, 400, "empty node name");
    co_return;
  }
  if (!validNodeName(nodeName)) {
    utils::HttpResponseErrorMsg(w, 400, fmt::format("invalid node name {}", support::Quote(nodeName)));
    co_return;
  }
  support::log::Std().Debug(fmt::format("Handle create node bundle for {}", nodeName));

  std::string dir = utils::JoinPath(manager->getWorkingDir(), utils::kNodesDir);
  if (auto err = co_await pool->Run([&] { return support::MkdirAll(dir, utils::kNodesDirMode); })) {
    utils::HttpResponseError(w, 500, support::Error::New(fmt::format("fail to create directory {}: {}", dir, err.Text())));
    co_return;
  }
  std::string path = utils::NodeArchiveFile(manager->getWorkingDir(), nodeName);
  auto upload = co_await pool->Run([&] { return NodeUploads::Begin(path); });
  if (!upload.ok()) {
    utils::HttpResponseError(w, 500, support::Error::New(fmt::format("fail to create file {}: {}", path, upload.error().Text())));
    co_return;
  }

  // The body is gathered into large pieces for the file; the buffer starts small so that a
  // stalled upload holds little, and grows once the body keeps coming.
  std::vector<char> buf(kFirstRead);
  size_t filled = 0;
  for (;;) {
    if (filled == buf.size() && buf.size() < kCopyBuffer) buf.resize(kCopyBuffer);
    auto n = co_await r.readBody(buf.data() + filled, buf.size() - filled);
    if (!n.ok()) {
      auto bad = n.error().As<httpd::BodyError>();
      utils::HttpResponseError(w, bad ? bad->status : 500, n.error());
      co_return;
    }
    filled += *n;
    if (filled > 0 && (*n == 0 || filled == buf.size())) {
      // Appending to the temporary file goes to the page cache and is done here; flushing it to
      // disk, the check and the node bookkeeping in Commit run on the pool.
      if (auto err = upload->Write(buf.data(), filled)) {
        utils::HttpResponseError(w, 500, err);
        co_return;
      }
      filled = 0;
    }
    if (*n == 0) break;
  }

  // The node counts as complete only once its archive is in place.
  auto res = co_await pool->Run([&] { return uploads.Commit(std::move(*upload), [&] { manager->completeNode(nodeName); }); });
  if (res.verifyErr) {
    utils::HttpResponseError(w, 400, support::Error::New(fmt::format("fail to verify file {}: {}", path, res.verifyErr.Text())));
    co_return;
  }
  if (res.err) {
    utils::HttpResponseError(w, 500, res.err);
    co_return;
  }
  w.WriteHeader(201);
}

}  // namespace quillmere::manager
