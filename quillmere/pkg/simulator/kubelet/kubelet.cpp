#include "quillmere/pkg/simulator/kubelet/kubelet.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "quillmere/pkg/simulator/objects/nodezip.h"
#include "quillmere/pkg/simulator/objects/objects.h"
#include "quillmere/pkg/simulator/objects/reader.h"
#include "quillmere/pkg/utils/bundle.h"
#include "support/http/framing.h"

namespace quillmere::simulator::kubelet {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using support::Error;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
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
  int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::ErrnoError("open " + *abs, errno);
  return std::unique_ptr<LogStream>(new FileStream(fd));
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

support::Result<std::unique_ptr<KubeletSimulator>> KubeletSimulator::New(std::stop_token ctx, const certs::CertInfo* certs, std::string bundlePath) {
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

// Connections of the server, so that a shutdown can close the idle ones and see busy ones.
struct ServerState {
  std::mutex mu;
  struct Conn {
    int fd;
    bool active;
  };
  std::map<int, Conn> conns;
  int next = 0;
  bool closed = false;
};

using Stream = ssl::stream<tcp::socket>;

void writeAll(Stream& s, std::string_view data, beast::error_code& ec) { net::write(s, net::buffer(data.data(), data.size()), ec); }

void simpleAnswer(Stream& s, int status, std::string_view reason, const std::string& body, beast::error_code& ec,
                  const std::string& extraHeaders = "") {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n{}Content-Length: {}\r\n\r\n",
                                 status, reason, extraHeaders, body.size());
  writeAll(s, head + body, ec);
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

// Answers one request; false when the connection must close.
bool serveRequest(const KubeletSimulator& k, Stream& s, const http::request<http::string_body>& req, beast::error_code& ec) {
  std::string_view target(req.target().data(), req.target().size());
  auto qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  auto query = parseQuery(qmark == std::string_view::npos ? "" : target.substr(qmark + 1));
  auto seg = splitPath(path);
  bool trailing = seg.size() > 1 && seg.back().empty();
  if (trailing) seg.pop_back();
  bool isLogs = seg.size() == 4 && seg[0] == "containerLogs";
  bool isExec = seg.size() == 4 && seg[0] == "exec";
  bool isPods = seg.size() == 1 && seg[0] == "pods";
  if (!isLogs && !isExec && !isPods) {
    simpleAnswer(s, 404, "Not Found", "404 request not found", ec);
    return true;
  }
  if (trailing) {
    std::string to(path.substr(0, path.size() - 1));
    simpleAnswer(s, 301, "Moved Permanently", "", ec, "Location: " + to + "\r\n");
    return true;
  }
  bool get = req.method() == http::verb::get;
  if (!(get || (isExec && req.method() == http::verb::post))) {
    simpleAnswer(s, 405, "Method Not Allowed", "405: Method Not Allowed", ec);
    return true;
  }
  if (isPods) {
    simpleAnswer(s, 501, "Not Implemented", "501 not implemented", ec);
    return true;
  }
  if (!IsDNS1123Label(seg[1]) || !IsDNS1123Subdomain(seg[2]) || !IsDNS1123Label(seg[3])) {
    simpleAnswer(s, 400, "Bad Request", "invalid namespace, pod or container name in " + std::string(path), ec);
    return true;
  }
  if (isExec) {
    simpleAnswer(s, 200, "OK", "", ec);
    return true;
  }
  LogOptions opts;
  opts.Previous = parseBool(query["previous"]);
  opts.Follow = parseBool(query["follow"]);
  opts.Timestamps = parseBool(query["timestamps"]);
  opts.TailLines = query["tailLines"];
  opts.LimitBytes = query["limitBytes"];
  opts.SinceSeconds = query["sinceSeconds"];
  opts.SinceTime = query["sinceTime"];
  auto stream = k.getContainerLogs(seg[1], seg[2], seg[3], opts);
  if (!stream.ok()) {
    simpleAnswer(s, 500, "Internal Server Error", "error getting container logs?): " + stream.error().Text(), ec);
    return true;
  }
  writeAll(s, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n", ec);
  std::vector<char> buf(kChunk);
  while (!ec) {
    auto n = (*stream)->Read(buf.data(), buf.size());
    if (!n.ok()) return false;  // the answer cannot be completed: end the connection mid-body
    if (*n == 0) break;
    writeAll(s, fmt::format("{:x}\r\n", *n), ec);
    if (!ec) writeAll(s, std::string_view(buf.data(), *n), ec);
    if (!ec) writeAll(s, "\r\n", ec);
  }
  if (!ec) writeAll(s, "0\r\n\r\n", ec);
  return !ec;
}

void serveConnection(const KubeletSimulator& k, std::shared_ptr<ssl::context> tls, std::shared_ptr<ServerState> state, tcp::socket sock) {
  int id;
  {
    std::lock_guard lock(state->mu);
    if (state->closed) return;
    id = state->next++;
    state->conns[id] = {sock.native_handle(), true};
  }
  auto setActive = [&](bool a) {
    std::lock_guard lock(state->mu);
    state->conns[id].active = a;
  };
  {
    Stream s(std::move(sock), *tls);
    beast::error_code ec;
    s.handshake(ssl::stream_base::server, ec);
    beast::flat_buffer buf;
    while (!ec) {
      setActive(false);
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(1 << 20);
      http::read_header(s, buf, parser, ec);
      if (!ec) {
        // The body's framing is checked before any of it is read; a request framed otherwise
        // than by one Content-Length or a final chunked ends the connection.
        auto framing = support::http::CheckRequestFraming(parser.get(), parser.get().version(), parser.chunked());
        if (framing == support::http::Framing::NotImplemented) {
          simpleAnswer(s, 501, "Not Implemented", "501 Not Implemented: unsupported transfer encoding", ec, "Connection: close\r\n");
          break;
        }
        if (framing != support::http::Framing::Ok) {
          simpleAnswer(s, 400, "Bad Request", "400 Bad Request: invalid transfer encoding", ec, "Connection: close\r\n");
          break;
        }
        http::read(s, buf, parser, ec);
      }
      if (ec == http::error::body_limit) {
        simpleAnswer(s, 413, "Request Entity Too Large", "413 Request Entity Too Large", ec, "Connection: close\r\n");
        break;
      }
      if (ec && ec.category() == beast::error_code(http::error::bad_version).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        simpleAnswer(s, 400, "Bad Request", "400 Bad Request", ec, "Connection: close\r\n");
        break;
      }
      if (ec) break;
      setActive(true);
      auto req = parser.release();
      if (!serveRequest(k, s, req, ec) || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    s.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }
  std::lock_guard lock(state->mu);
  state->conns.erase(id);
}

}  // namespace

Error KubeletSimulator::RunFakeKubelet() {
  auto tls = loadTLSConfig(certs_.KubeletCert, certs_.KubeletCertKey, certs_.CACert, true, false);
  if (!tls.ok()) return tls.error();
  net::io_context ioc;
  tcp::acceptor acceptor(ioc);
  try {
    tcp::endpoint ep(net::ip::make_address(kListenAddress), kListenPort);
    acceptor.open(ep.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  } catch (const std::exception& e) {
    return Error::New(fmt::format("listen tcp {}:{}: {}", kListenAddress, kListenPort, e.what()));
  }
  auto state = std::make_shared<ServerState>();
  int listenFd = acceptor.native_handle();
  // When the context ends: stop listening, close idle connections; a busy one makes the
  // shutdown fail at once, which ends the process.
  std::stop_callback watcher(ctx_, [state, listenFd] {
    std::lock_guard lock(state->mu);
    state->closed = true;
    ::shutdown(listenFd, SHUT_RDWR);
    for (const auto& [id, c] : state->conns) {
      if (c.active) {
        plainLog("error shutting down kubelet: context canceled");
        std::_Exit(1);
      }
    }
    for (const auto& [id, c] : state->conns) ::shutdown(c.fd, SHUT_RDWR);
  });
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(ioc);
    acceptor.accept(sock, ec);
    {
      std::lock_guard lock(state->mu);
      if (state->closed) break;
    }
    if (ec) {
      if (ec == net::error::interrupted || ec == net::error::connection_aborted) continue;
      return Error::New("accept: " + ec.message());
    }
    std::thread([this, tls = *tls, state, s = std::move(sock)]() mutable { serveConnection(*this, tls, state, std::move(s)); }).detach();
  }
  return Error::New("http: Server closed");
}

}  // namespace quillmere::simulator::kubelet
