#include "quillmere/pkg/manager/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "quillmere/pkg/manager/manager.h"
#include "quillmere/pkg/utils/bundle.h"
#include "quillmere/pkg/utils/http.h"
#include "support/json.h"
#include "support/log.h"
#include "support/quote.h"

namespace quillmere::manager {
namespace {

// Streams go through this much memory at a time, whatever the size of the file.
constexpr size_t kCopyBuffer = 256 << 10;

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

httpd::Router HttpServer::NewRouter() {
  httpd::Router r;
  r.Handle("GET", "/status", [this](utils::ResponseWriter& w, httpd::Request& req) { getStatus(w, req); });
  r.Handle("GET", "/bundle", [this](utils::ResponseWriter& w, httpd::Request& req) { getBundle(w, req); });
  r.Handle("POST", "/nodes/{nodeName}",
           [this](utils::ResponseWriter& w, httpd::Request& req) { createNodeBundle(w, req); });
  return r;
}

void HttpServer::Run() {
  auto router = std::make_shared<httpd::Router>(NewRouter());
  (void)httpd::ListenAndServe(kHTTPPort, [router](utils::ResponseWriter& w, httpd::Request& r) { router->Serve(w, r); });
}

void HttpServer::getStatus(utils::ResponseWriter& w, httpd::Request&) {
  // A copy taken under the read lock: a slow client never holds up the phases.
  types::ManagerStatus s = manager->status.Get();
  w.SetHeader("Content-Type", "application/json");
  std::string body = support::json::Marshal(types::ToJSON(s));
  body.push_back('\n');
  w.WriteHeader(200);
  (void)w.Write(body);
}

void HttpServer::getBundle(utils::ResponseWriter& w, httpd::Request&) {
  std::string name = manager->bundleFileName();
  if (name.empty()) {
    utils::HttpResponseError(w, 404, support::Error::New("fail to open bundle file: the bundle is not ready yet"));
    return;
  }
  std::string path = utils::JoinPath(manager->OutputDir, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    utils::HttpResponseError(
        w, 404, support::Error::New(fmt::format("fail to open bundle file: {}", support::ErrnoError("open " + path, errno).Text())));
    return;
  }
  FdCloser closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    utils::HttpResponseError(
        w, 404, support::Error::New(fmt::format("fail to stat bundle file: {}", support::ErrnoError("stat " + path, errno).Text())));
    return;
  }
  w.SetHeader("Content-Type", "application/zip");
  w.SetHeader("Content-Length", std::to_string(st.st_size));
  w.SetHeader("Content-Disposition", "attachment; filename=" + name);
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kCopyBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      utils::HttpResponseError(w, 500, support::ErrnoError("read " + path, errno));
      return;
    }
    if (n == 0) return;
    if (auto err = w.Write(std::string_view(buf.get(), static_cast<size_t>(n)))) {
      support::log::Std().Error(err.Text());
      return;
    }
  }
}

void HttpServer::createNodeBundle(utils::ResponseWriter& w, httpd::Request& r) {
  std::string nodeName = r.vars["nodeName"];
  if (nodeName.empty()) {
    utils::HttpResponseErrorMsg(w, 400, "empty node name");
    return;
  }
  if (!validNodeName(nodeName)) {
    utils::HttpResponseErrorMsg(w, 400, fmt::format("invalid node name {}", support::Quote(nodeName)));
    return;
  }
  support::log::Std().Debug(fmt::format("Handle create node bundle for {}", nodeName));

  std::string dir = utils::JoinPath(manager->getWorkingDir(), utils::kNodesDir);
  if (auto err = MkdirAll(dir, utils::kNodesDirMode)) {
    utils::HttpResponseError(w, 500, support::Error::New(fmt::format("fail to create directory {}: {}", dir, err.Text())));
    return;
  }
  std::string path = utils::NodeArchiveFile(manager->getWorkingDir(), nodeName);
  auto upload = NodeUploads::Begin(path);
  if (!upload.ok()) {
    utils::HttpResponseError(w, 500, support::Error::New(fmt::format("fail to create file {}: {}", path, upload.error().Text())));
    return;
  }

  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    auto n = r.readBody(buf.get(), kCopyBuffer);
    if (!n.ok()) {
      auto bad = n.error().As<httpd::BodyError>();
      utils::HttpResponseError(w, bad ? bad->status : 500, n.error());
      return;
    }
    if (*n == 0) break;
    if (auto err = upload->Write(buf.get(), *n)) {
      utils::HttpResponseError(w, 500, err);
      return;
    }
  }

  // The node counts as complete only once its archive is in place.
  auto res = uploads.Commit(std::move(*upload), [&] { manager->completeNode(nodeName); });
  if (res.verifyErr) {
    utils::HttpResponseError(w, 400, support::Error::New(fmt::format("fail to verify file {}: {}", path, res.verifyErr.Text())));
    return;
  }
  if (res.err) {
    utils::HttpResponseError(w, 500, res.err);
    return;
  }
  w.WriteHeader(201);
}

}  // namespace quillmere::manager
