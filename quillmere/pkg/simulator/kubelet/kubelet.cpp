#include "quillmere/pkg/simulator/kubelet/kubelet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "quillmere/pkg/simulator/objects/nodezip.h"
#include "quillmere/pkg/simulator/objects/objects.h"
#include "quillmere/pkg/simulator/objects/reader.h"
#include "quillmere/pkg/utils/bundle.h"
#include "support/file.h"
#include "support/http/server.h"

namespace quillmere::simulator::kubelet {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace shttp = support::http;
using support::Error;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// The kubelet serves a handful of clients: two loop threads, four for file reads.
constexpr std::size_t kLoopThreads = 2;
constexpr std::size_t kPoolThreads = 4;
// No route reads a body; a longer one is refused rather than read and dropped.
constexpr std::uint64_t kMaxBody = 1 << 20;
constexpr char kTLS12Ciphers[] =
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

// The plain line logger: local time and the message on standard error.
void plainLog(const std::string& msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(ts) + " " + msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

bool parseBool(const std::string& s) { return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True"; }

class FileStream : public LogStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  ~FileStream() override { ::close(fd_); }
  support::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return support::ErrnoError("read", errno);
    }
  }

 private:
  int fd_;
};

class ZipStream : public LogStream {
 public:
  explicit ZipStream(std::unique_ptr<objects::ZipEntryReader> r) : r_(std::move(r)) {}
  support::Result<std::size_t> Read(char* buf, std::size_t n) override { return r_->Read(buf, n); }

 private:
  std::unique_ptr<objects::ZipEntryReader> r_;
};

// The resolved form of path when it lies inside the resolved bundle folder.
support::Result<std::string> insideBundle(const std::string& bundlePath, const std::string& path) {
  char root[PATH_MAX], target[PATH_MAX];
  if (!::realpath(bundlePath.c_str(), root)) return support::ErrnoError("open " + path, errno);
  if (!::realpath(path.c_str(), target)) return support::ErrnoError("open " + path, errno);
  std::string r = root, t = target;
  if (r != "/" && !(t.size() > r.size() && t.compare(0, r.size(), r) == 0 && t[r.size()] == '/')) {
    return Error::New("open " + path + ": the file lies outside the bundle");
  }
  return t;
}

}  // namespace

bool IsDNS1123Label(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && i > 0 && i + 1 < s.size())) return false;
  }
  return true;
}

bool IsDNS1123Subdomain(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string label = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Labels of a subdomain follow the label rule but for its length limit.
    if (label.empty() || !IsDNS1123Label(label.size() > 63 ? label.substr(0, 63) : label)) return false;
    if (label.size() > 63 && !IsDNS1123Label(label.substr(label.size() - 63))) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

std::string LogOptions::String(const std::string& container) const {
  auto opt = [](const std::string& v) { return v.empty() ? std::string("nil") : v; };
  return fmt::format(
      "&PodLogOptions{{Container:{},Follow:{},Previous:{},SinceSeconds:{},SinceTime:{},Timestamps:{},TailLines:{},LimitBytes:{},"
      "InsecureSkipTLSVerifyBackend:false,}}",
      container, Follow, Previous, opt(SinceSeconds), SinceTime.empty() ? "<nil>" : SinceTime, Timestamps, opt(TailLines), opt(LimitBytes));
}

support::Result<std::unique_ptr<LogStream>> readZipFiles(const std::string& bundlePath, const std::string& pod, const std::string& container) {
  auto abs = objects::Abs(utils::NodeArchiveFile(bundlePath, pod));
  if (!abs.ok()) return abs.error();
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) {
    return Error::New("unable to find zip file corresponding to pod at path abs: " + support::ErrnoError("stat " + *abs, errno).Text());
  }
  auto resolved = insideBundle(bundlePath, *abs);
  if (!resolved.ok()) return resolved.error();
  auto archive = objects::ZipArchive::Open(*resolved);
  if (!archive.ok()) return Error::New(fmt::format("error reading node zip file {}: {}", pod, archive.error().Text()));
  std::string want = container + ".log";
  zip_int64_t n = (*archive)->NumEntries();
  for (zip_int64_t i = 0; i < n; i++) {
    std::string name = (*archive)->Name(static_cast<zip_uint64_t>(i));
    auto slash = name.rfind('/');
    if ((slash == std::string::npos ? name : name.substr(slash + 1)) != want) continue;
    auto r = objects::ZipEntryReader::Open(*archive, static_cast<zip_uint64_t>(i));
    if (!r.ok()) return r.error();
    return std::unique_ptr<LogStream>(new ZipStream(std::move(*r)));
  }
  return Error::New(fmt::format("could not find log file name {}.log", container));
}

support::Result<std::unique_ptr<LogStream>> readLogFiles(const std::string& bundlePath, const std::string& ns, const std::string& pod,
                                                         const std::string& container, bool previous) {
  if (ns == objects::kNodeInfoNamespace) return readZipFiles(bundlePath, pod, container);
  auto abs = objects::Abs(utils::ContainerLogFile(utils::PodLogDir(bundlePath, ns, pod), container, previous));
  if (!abs.ok()) return abs.error();
  auto resolved = insideBundle(bundlePath, *abs);
  if (!resolved.ok()) return resolved.error();
  auto fd = support::OpenRegularFile(*resolved);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<LogStream>(new FileStream(*fd));
}

support::Result<std::shared_ptr<ssl::context>> loadTLSConfig(const std::string& certFile, const std::string& keyFile, const std::string& caFile,
                                                             bool allowUnauthenticated, bool webhookAuthentication) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  try {
    ctx->use_certificate_chain_file(certFile);
    ctx->use_private_key_file(keyFile, ssl::context::pem);
  } catch (const std::exception& e) {
    return Error::New(std::string("error loading tls certs ") + e.what());
  }
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(native, kTLS12Ciphers);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!caFile.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile.c_str());
    if (!names) {
      if (::access(caFile.c_str(), R_OK) != 0) return support::ErrnoError("open " + caFile, errno);
      return Error::New("error appending ca cert to certificate pool");
    }
    SSL_CTX_set_client_CA_list(native, names);
    if (SSL_CTX_load_verify_locations(native, caFile.c_str(), nullptr) != 1) return Error::New("error appending ca cert to certificate pool");
  }
  if (webhookAuthentication) {
    ctx->set_verify_mode(ssl::verify_peer);  // asked for, not required
  } else if (allowUnauthenticated) {
    ctx->set_verify_mode(ssl::verify_none);
  } else {
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return ctx;
}

support::Result<std::unique_ptr<KubeletSimulator>> KubeletSimulator::New(support::Context ctx, const certs::CertInfo* certs, std::string bundlePath) {
  if (!certs) return Error::New("no certificates provided for bootstrapping kubelet");
  std::unique_ptr<KubeletSimulator> k(new KubeletSimulator());
  k->ctx_ = ctx;
  k->certs_ = *certs;
  k->bundlePath_ = std::move(bundlePath);
  return k;
}

support::Result<std::unique_ptr<LogStream>> KubeletSimulator::getContainerLogs(const std::string& ns, const std::string& pod,
                                                                               const std::string& container, const LogOptions& opts) const {
  plainLog(fmt::format("Get logs for podName {} with opts {}\n", pod, opts.String(container)));
  return readLogFiles(bundlePath_, ns, pod, container, opts.Previous);
}

namespace {

// The fixed answers of the route set: plain text with its length.
asio::awaitable<void> simpleAnswer(shttp::Response& resp, int status, const std::string& body) {
  resp.Header().Set("Content-Type", "text/plain; charset=utf-8");
  resp.Header().Set("X-Content-Type-Options", "nosniff");
  resp.WriteHeader(status);
  (void)co_await resp.Write(body);
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    auto eq = kv.find('=');
    std::string k(kv.substr(0, eq)), v(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    if (!out.count(k)) out[k] = v;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// Answers one request. Files are opened and read on the pool; the log goes out chunked, one
// piece at a time, as fast as the client takes it.
asio::awaitable<void> serveRequest(const KubeletSimulator& k, shttp::WorkerPool& pool, shttp::Request& req, shttp::Response& resp) {
  if (auto len = req.ContentLength(); len && *len > kMaxBody) {
    resp.Header().Set("Connection", "close");
    co_return co_await simpleAnswer(resp, 413, "413 Request Entity Too Large");
  }
  std::string_view target = req.Target();
  auto qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  auto query = parseQuery(qmark == std::string_view::npos ? "" : target.substr(qmark + 1));
  auto seg = splitPath(path);
  bool trailing = seg.size() > 1 && seg.back().empty();
  if (trailing) seg.pop_back();
  bool isLogs = seg.size() == 4 && seg[0] == "containerLogs";
  bool isExec = seg.size() == 4 && seg[0] == "exec";
  bool isPods = seg.size() == 1 && seg[0] == "pods";
  if (!isLogs && !isExec && !isPods) co_return co_await simpleAnswer(resp, 404, "404 request not found");
  if (trailing) {
    resp.Header().Set("Location", std::string(path.substr(0, path.size() - 1)));
    co_return co_await simpleAnswer(resp, 301, "");
  }
  bool get = req.Method() == "GET";
  if (!(get || (isExec && req.Method() == "POST"))) co_return co_await simpleAnswer(resp, 405, "405: Method Not Allowed");
  if (isPods) co_return co_await simpleAnswer(resp, 501, "501 not implemented");
  if (!IsDNS1123Label(seg[1]) || !IsDNS1123Subdomain(seg[2]) || !IsDNS1123Label(seg[3])) {
    co_return co_await simpleAnswer(resp, 400, "invalid namespace, pod or container name in " + std::string(path));
  }
  if (isExec) co_return co_await simpleAnswer(resp, 200, "");
  LogOptions opts;
  opts.Previous = parseBool(query["previous"]);
  opts.Follow = parseBool(query["follow"]);
  opts.Timestamps = parseBool(query["timestamps"]);
  opts.TailLines = query["tailLines"];
  opts.LimitBytes = query["limitBytes"];
  opts.SinceSeconds = query["sinceSeconds"];
  opts.SinceTime = query["sinceTime"];
  auto stream = co_await pool.Run([&] { return k.getContainerLogs(seg[1], seg[2], seg[3], opts); });
  if (!stream.ok()) co_return co_await simpleAnswer(resp, 500, "error getting container logs?): " + stream.error().Text());
  resp.Header().Set("Content-Type", "text/plain");
  if (co_await resp.Flush()) co_return;
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = co_await pool.Run([&] { return (*stream)->Read(buf.data(), buf.size()); });
    // A read failure cannot be reported any more: the answer ends without its last chunk.
    if (!n.ok()) throw std::runtime_error(n.error().Text());
    if (*n == 0) co_return;
    if (co_await resp.Write(std::string_view(buf.data(), *n))) co_return;
  }
}

}  // namespace

Error KubeletSimulator::RunFakeKubelet() {
  auto tls = loadTLSConfig(certs_.KubeletCert, certs_.KubeletCertKey, certs_.CACert, true, false);
  if (!tls.ok()) return tls.error();
  auto pool = std::make_shared<shttp::WorkerPool>(kPoolThreads);
  shttp::ServerOptions opts;
  opts.maxHeaderBytes = 64 * 1024;
  opts.maxBodyBytes = kMaxBody;
  opts.errorLog = [](std::string_view line) { plainLog(std::string(line)); };
  shttp::Server server(
      [this, pool](shttp::Request& req, shttp::Response& resp) { return serveRequest(*this, *pool, req, resp); }, opts,
      std::make_shared<shttp::Loop>(kLoopThreads));
  auto listener = server.Listen("tcp", fmt::format("{}:{}", kListenAddress, kListenPort));
  if (!listener.ok()) return listener.error();
  server.Start(*listener, *tls);
  ctx_.Wait();
  // The context has ended: stop listening and close idle connections; a busy one makes the
  // shutdown fail at once, which ends the process.
  if (!server.Shutdown(std::chrono::milliseconds(0))) {
    plainLog("error shutting down kubelet: context canceled");
    std::_Exit(1);
  }
  return Error::New("http: Server closed");
}

}  // namespace quillmere::simulator::kubelet
