/*
 * Opens the configured HTTP and HTTPS listeners on one shared loop and worker pool, then blocks
 * until the shutdown future is ready. For HTTPS, a detached thread watches the certificate files
 * and swaps in a new pair, while the handshake callback installs whichever pair is current, so the
 * two share only an atomically exchanged pointer. On the request side, the logging handler wraps
 * the response writer, runs the inner handler, and then builds the log line from the status, size
 * and metadata the wrapper collected.
 */
#include "portreeve/server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "portreeve/util/certs.h"
#include "portreeve/util/file.h"
#include "portreeve/util/log.h"
#include "portreeve/util/engine.h"
#include "support/quote.h"
#include "support/timetext.h"
#include "tallowfen/pkg/crypto/crypto.h"

namespace portreeve {
namespace {

struct keyPair {
  std::string cert;
  std::string key;
};

support::Result<std::string> readFile(const std::string& path) {
  if (path.empty()) return support::Error::New("missing file name");
  return util::ReadFile(path);
}

// The parsed form of a pair, built at every handshake so that a renewed pair applies at once.
struct parsedPair {
  // Leaf certificate first, then any intermediates, in file order. The struct owns one reference
  // to each certificate and to the key, and releases them when it goes out of scope.
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;
  ~parsedPair() {
    for (auto* x : chain) X509_free(x);
    EVP_PKEY_free(key);
  }
};

// Fills out, and succeeds only when there is at least one certificate, a readable key, and a match
// between that key and the first certificate. On failure out may be partly filled; its destructor
// still frees that part.
support::Error parsePair(const keyPair& kp, parsedPair& out) {
  BIO* b = BIO_new_mem_buf(kp.cert.data(), static_cast<int>(kp.cert.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) out.chain.push_back(x);
  BIO_free(b);
  // The read loop ends by failing to find another certificate, which leaves an entry in OpenSSL's
  // per-thread error queue. Left there, it could be mistaken for a failure of a later TLS call on
  // the same thread.
  ERR_clear_error();
  if (out.chain.empty()) return support::Error::New("tls: failed to find any PEM data in certificate input");
  b = BIO_new_mem_buf(kp.key.data(), static_cast<int>(kp.key.size()));
  out.key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ERR_clear_error();
  if (!out.key) return support::Error::New("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(out.chain.front(), out.key) != 1) {
    ERR_clear_error();
    return support::Error::New("tls: private key does not match public key");
  }
  return {};
}

// A certificate and key read from two files and reloaded when either changes; readers take the
// current pair with an atomic load.
class certSource {
 public:
  certSource(std::string certFile, std::string keyFile) : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

  support::Error Load() {
    auto c = readFile(certFile_);
    if (!c.ok()) return c.error();
    auto k = readFile(keyFile_);
    if (!k.ok()) return k.error();
    auto kp = std::make_shared<const keyPair>(keyPair{*c, *k});
    // A trial parse whose result is thrown away: it keeps an unreadable or mismatched pair from
    // ever being published. Every error returns before the store, so readers go on with the
    // previous pair.
    parsedPair check;
    if (auto err = parsePair(*kp, check)) return err;
    std::atomic_store(&current_, kp);
    return {};
  }

  std::shared_ptr<const keyPair> Current() const { return std::atomic_load(&current_); }

  // Checks the files once a second until done; a pair that fails to load keeps the old one.
  void Run(std::shared_future<void> done) {
    std::string last = stamp();
    while (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      std::string now = stamp();
      if (now == last) continue;
      // Recorded before loading, so a bad pair is logged once rather than every second, and is
      // tried again only when a file changes. If the certificate is replaced first, the mismatch
      // fails here, and the key's later change triggers the load that succeeds.
      last = now;
      if (auto err = Load()) {
        PR_LOG("failed to load cert/key pair for \"serving\": {}", err.Text());
      } else {
        PR_LOG("Loaded a new cert/key pair for \"serving\"");
      }
    }
  }

 private:
  // Fingerprints both files by inode, size and modification time. Inode 12, 900 bytes, time 5.7
  // with the key file absent gives "12:900:5.7;-;", so a file that vanishes or returns also counts
  // as a change.
  std::string stamp() const {
    std::string s;
    for (const auto* p : {&certFile_, &keyFile_}) {
      struct stat st;
      if (::stat(p->c_str(), &st) == 0) {
        s += fmt::format("{}:{}:{}.{};", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      } else {
        s += "-;";
      }
    }
    return s;
  }

  std::string certFile_;
  std::string keyFile_;
  std::shared_ptr<const keyPair> current_;
};

// OpenSSL's certificate callback: returning 0 fails the handshake. The local shared pointer keeps
// the pair alive even if the watcher publishes another one meanwhile.
int useCurrentCert(SSL* ssl, void* arg) {
  auto* src = static_cast<certSource*>(arg);
  auto kp = src->Current();
  parsedPair p;
  if (!kp || parsePair(*kp, p)) return 0;
  if (SSL_use_certificate(ssl, p.chain.front()) != 1 || SSL_use_PrivateKey(ssl, p.key) != 1) return 0;
  // Adding appends to the list, so it is emptied first. The loop starts at 1 because the leaf is
  // already set, and each add takes its own reference, which lets p free its copies on return.
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < p.chain.size(); i++) SSL_add1_chain_cert(ssl, p.chain[i]);
  return 1;
}

// Client certificates are requested but checked per request, never at the handshake.
int acceptAnyClientCert(int, X509_STORE_CTX*) { return 1; }

}  // namespace

void Server::ListenAndServe(std::shared_future<void> done) {
  if (Opts->HttpAddress.empty() && Opts->HttpsAddress.empty()) PR_FATAL("FATAL: must specify https-address or http-address");
  // These locals hold the running servers until the wait below ends.
  std::shared_ptr<support::http::Server> https, http;
  if (!Opts->HttpsAddress.empty()) https = ServeHTTPS(done);
  if (!Opts->HttpAddress.empty()) http = ServeHTTP();
  done.wait();
}

std::shared_ptr<support::http::Server> Server::newServer(int keepAliveSeconds) {
  auto so = util::EngineOptions();
  so.tcpKeepAliveSeconds = keepAliveSeconds;
  return std::make_shared<support::http::Server>(util::EngineHandler(Handler, Pool), so, Loop);
}

std::shared_ptr<support::http::Server> Server::ServeHTTP() {
  std::string addr = Opts->HttpAddress;
  std::string scheme;
  size_t sep = addr.find("://");
  if (sep != std::string::npos) scheme = addr.substr(0, sep);
  std::string network = (scheme.empty() || scheme == "http") ? "tcp" : scheme;
  size_t slashes = addr.find("//");
  std::string listenAddr = slashes == std::string::npos ? addr : addr.substr(slashes + 2);

  auto srv = newServer(0);
  auto l = srv->Listen(network, listenAddr);
  if (!l.ok()) PR_FATAL("FATAL: listen ({}, {}) failed - {}", network, listenAddr, l.error().Text());
  PR_LOG("HTTP: listening on {}", listenAddr);
  srv->Start(*l);
  return srv;
}

std::shared_ptr<support::http::Server> Server::ServeHTTPS(std::shared_future<void> done) {
  const std::string& addr = Opts->HttpsAddress;
  tallowfen::crypto::TLSConfig tc;
  tallowfen::crypto::ApplyTLSDefaults(tc);
  tc.NextProtos = {"http/1.1"};

  // The source lives as long as the process: handshakes of every connection read it.
  static certSource* src = nullptr;
  src = new certSource(Opts->TLSCertFile, Opts->TLSKeyFile);
  // The first load must succeed or the process ends; once serving, a failed reload is only logged.
  if (auto err = src->Load()) {
    PR_FATAL("FATAL: loading tls config ({}, {}) failed - {}", Opts->TLSCertFile, Opts->TLSKeyFile, err.Text());
  }
  std::thread([done] { src->Run(done); }).detach();

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) PR_FATAL("FATAL: tls context: out of memory");
  if (auto err = tallowfen::crypto::ConfigureContext(ctx, tc)) PR_FATAL("FATAL: {}", err.Text());
  SSL_CTX_set_cert_cb(ctx, useCurrentCert, src);
  // OpenSSL needs a session context to resume sessions when client certificates are requested. The
  // 9 is the length of "portreeve" and must follow the text.
  SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("portreeve"), 9);
  if (!Opts->TLSClientCAFile.empty()) {
    auto pool = util::GetCertPool({Opts->TLSClientCAFile}, false);
    if (!pool.ok()) PR_FATAL("FATAL: {}", pool.error().Text());
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // The subject name belongs to its certificate, so it is copied: the context takes ownership of
    // the list and its names.
    for (const auto& c : pool->certs) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
    SSL_CTX_set_client_CA_list(ctx, names);
    // Without the flag that demands a certificate, a client that sends none still connects.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyClientCert);
  }
  // The context takes over the reference.
  auto tls = std::make_shared<boost::asio::ssl::context>(ctx);

  auto srv = newServer(180);
  auto l = srv->Listen("tcp", addr);
  if (!l.ok()) PR_FATAL("FATAL: listen ({}) failed - {}", addr, l.error().Text());
  PR_LOG("HTTPS: listening on {}", (*l)->Addr());
  srv->Start(*l, tls);
  return srv;
}

// Must run before the headers are sent. Repeated calls are harmless, because an absent header
// leaves the value captured earlier.
void responseLogger::ExtractSarrowMetadata() {
  util::Header& h = w_.Hdr();
  std::string up = h.Get("Sarrow-Upstream-Address");
  if (!up.empty()) {
    upstream_ = up;
    h.Del("Sarrow-Upstream-Address");
  }
  std::string auth = h.Get("Sarrow-Auth");
  if (!auth.empty()) {
    authInfo_ = auth;
    h.Del("Sarrow-Auth");
  }
}

void responseLogger::WriteHeader(int code) {
  ExtractSarrowMetadata();
  w_.WriteHeader(code);
  status_ = code;
}

void responseLogger::beforeWrite() {
  // A body written without an explicit status implies 200; a status already set, such as 404,
  // stays.
  if (status_ == 0) status_ = 200;
  ExtractSarrowMetadata();
}

void responseLogger::wrote(const support::Result<size_t>& n) {
  // A failed write adds nothing to the logged size.
  if (n.ok()) size_ += static_cast<int64_t>(*n);
}

support::Result<size_t> responseLogger::Write(std::string_view data) {
  beforeWrite();
  auto n = w_.Write(data);
  wrote(n);
  return n;
}

// GCC 12 misreads the release of a coroutine frame it allocated itself as a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<support::Result<size_t>> responseLogger::WriteAsync(std::string_view data) {
  beforeWrite();
  auto n = co_await w_.WriteAsync(data);
  wrote(n);
  co_return n;
}
#pragma GCC diagnostic pop

std::string buildLogLine(const std::string& username, const std::string& upstream, const util::Request& req,
                         std::chrono::system_clock::time_point start, int status, int64_t size, const util::URL& url) {
  std::string client = req.Hdr.Get("X-Real-IP");
  if (client.empty()) client = req.RemoteAddr;
  // Drops the port, so "host:5123" is logged as "host"; text that does not split stays whole.
  if (auto hp = util::SplitHostPort(client); hp.ok()) client = hp->host;

  std::string user = username.empty() ? "-" : username;
  // Falls back to the user name in the request URL when no authenticated name was captured.
  if (user == "-" && url.User && !url.User->username.empty()) user = url.User->username;

  std::string when = support::FormatTime(std::chrono::system_clock::to_time_t(start), "%d/%b/%Y:%H:%M:%S %z", false);

  double elapsed = std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
  return fmt::format("{} - {} [{}] {} {} {} {} {} {} {} {} {:0.3f}\n", client, user, when, req.Host, req.Method,
                     upstream.empty() ? "-" : upstream, support::Quote(url.RequestURI()), req.Proto,
                     support::Quote(req.Hdr.Get("User-Agent")), status, size, elapsed);
}

void loggingHandler::ServeHTTP(util::ResponseWriter& w, util::Request& r) {
  auto start = std::chrono::system_clock::now();
  util::URL url = enabled_ ? r.Url : util::URL();  // the target as it came, before handlers change it
  responseLogger logger(w);
  handler_->ServeHTTP(logger, r);
  log(logger, r, start, url);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<bool> loggingHandler::ServeAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) {
  auto start = std::chrono::system_clock::now();
  util::URL url = enabled_ ? r.Url : util::URL();
  responseLogger logger(w);
  // False means the request was not handled here and is left to the blocking path, which writes
  // its own line; logging now would count it twice.
  if (!co_await handler_->ServeAsync(logger, r, x)) co_return false;
  log(logger, r, start, url);
  co_return true;
}
#pragma GCC diagnostic pop

void loggingHandler::log(responseLogger& logger, const util::Request& r, std::chrono::system_clock::time_point start,
                         const util::URL& url) {
  // A handler that wrote nothing never passed through the logger's hooks.
  logger.ExtractSarrowMetadata();
  // Tested only after the extraction, so the metadata headers are removed even with logging off.
  if (!enabled_) return;
  std::string line = buildLogLine(logger.authInfo(), logger.upstream(), r, start, logger.Status(), logger.Size(), url);
  size_t off = 0;
  // A write may take only part of the line, so it resumes at the offset; an error drops the rest
  // without affecting the request.
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace portreeve
