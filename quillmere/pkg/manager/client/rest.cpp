#include "quillmere/pkg/manager/client/rest.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "support/log.h"

namespace quillmere::manager::client {
namespace {

using support::Error;
using support::Result;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::ErrnoError("open " + path, errno);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "Get", "Post", "Delete": the method as the error texts spell it.
std::string methodWord(const std::string& m) {
  std::string w = m;
  for (size_t i = 1; i < w.size(); i++) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

// The generic texts of answers without a Status object, by status code.
struct CodeText {
  long code;
  const char* reason;
  const char* message;
};
constexpr CodeText kCodeTexts[] = {
    {400, "BadRequest", "the server rejected our request for an unknown reason"},
    {401, "Unauthorized", "the server has asked for the client to provide credentials"},
    {403, "Forbidden", "the server does not allow access to the requested resource"},
    {404, "NotFound", "the server could not find the requested resource"},
    {405, "MethodNotAllowed", "the server does not allow this method on the requested resource"},
    {406, "NotAcceptable", "the server was unable to respond with a content type that the client supports"},
    {409, "Conflict", "the server reported a conflict"},
    {422, "Invalid", "the server rejected our request due to an error in our request"},
    {429, "TooManyRequests", "the server has received too many requests and has asked us to try again later"},
    {503, "ServiceUnavailable", "the server is currently unable to handle the request"},
    {504, "Timeout",
     "the server was unable to return a response in the time allotted, but may still be processing the request"},
};

struct Progress {
  const support::Context* ctx;
};

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* pr = static_cast<Progress*>(p);
  return pr->ctx->Done() ? 1 : 0;
}

struct BodySink {
  std::string* body;
  size_t limit;
  bool overflow = false;
};

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<BodySink*>(p);
  size_t len = size * n;
  if (s->body->size() + len > s->limit) {
    s->overflow = true;
    return 0;
  }
  s->body->append(data, len);
  return len;
}

}  // namespace

Result<RestConfig> InClusterConfig(std::string_view saDir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !*host || !port || !*port) {
    return Error::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  }
  RestConfig cfg;
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  cfg.Host = "https://" + h + ":" + port;
  cfg.BearerTokenFile = std::string(saDir) + "/token";
  auto token = readFile(cfg.BearerTokenFile);
  if (!token.ok()) return token.error();
  std::string ca = std::string(saDir) + "/ca.crt";
  if (auto caText = readFile(ca); caText.ok()) {
    cfg.CAFile = ca;
  } else {
    support::log::Std().Error(fmt::format("Expected to load root CA config from {}, but got err: {}", ca,
                                          caText.error().Text()));
  }
  return cfg;
}

Error ValidateURL(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error::New(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  return Error();
}

bool IsNotFound(const Error& err) {
  const StatusError* s = err.As<StatusError>();
  return s && (s->Reason == "NotFound" || (s->Reason.empty() && s->Code == 404));
}

bool IsForbidden(const Error& err) {
  const StatusError* s = err.As<StatusError>();
  return s && (s->Reason == "Forbidden" || (s->Reason.empty() && s->Code == 403));
}

TokenBucket::TokenBucket(double qps, int burst)
    : qps_(qps), burst_(burst), tokens_(burst), last_(std::chrono::steady_clock::now()) {}

Error TokenBucket::Wait(const support::Context& ctx) {
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
    last_ = now;
    // The token is taken now; a negative balance is the time the caller has to wait for it.
    tokens_ -= 1;
    if (tokens_ < 0) wait = std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / qps_ * 1e9));
  }
  if (ctx.Done()) return ctx.Err();
  if (wait.count() > 0 && ctx.WaitFor(wait)) return ctx.Err();
  return Error();
}

Error ResponseError(const Request& req, long status, std::string_view contentType, std::string_view body) {
  if (auto j = support::json::Parse(body, kMaxJSONDepth); j.ok() && j->is_object() && j->value("kind", "") == "Status") {
    StatusError s;
    s.Code = j->value("code", static_cast<int>(status));
    s.Reason = j->value("reason", "");
    s.Message = j->value("message", "");
    std::string text = s.Message;
    return Error::WithPayload(std::move(text), std::move(s));
  }
  StatusError s;
  s.Code = static_cast<int>(status);
  s.Message = fmt::format("the server responded with the status code {} but did not return more information", status);
  for (const auto& c : kCodeTexts) {
    if (c.code == status) {
      s.Reason = c.reason;
      s.Message = c.message;
    }
  }
  if (status == 409 && req.method == "POST") s.Reason = "AlreadyExists";
  if (s.Reason.empty() && status >= 500) {
    std::string serverMessage = "unknown";
    if (contentType.starts_with("text/plain")) {
      std::string_view b = body.substr(0, 1024);
      while (!b.empty() && std::isspace(static_cast<unsigned char>(b.back()))) b.remove_suffix(1);
      while (!b.empty() && std::isspace(static_cast<unsigned char>(b.front()))) b.remove_prefix(1);
      serverMessage = std::string(b);
    }
    s.Reason = "InternalError";
    s.Message = fmt::format("an error on the server ({}) has prevented the request from succeeding",
                            support::json::Marshal(support::json::Json(serverMessage)));
  }
  if (!req.resource.empty()) {
    std::string verb = req.method;
    std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::tolower(c); });
    s.Message += req.name.empty() ? fmt::format(" ({} {})", verb, req.resource)
                                  : fmt::format(" ({} {} {})", verb, req.resource, req.name);
  }
  std::string text = s.Message;
  return Error::WithPayload(std::move(text), std::move(s));
}

// Connection cache, TLS sessions and DNS shared by every request of one client, and the token.
struct RestClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  mutable std::mutex tokenMu;
  mutable std::string token;
  mutable struct timespec tokenMtime {};
  mutable off_t tokenSize = -1;

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<Shared*>(p)->locks[d].lock(); }
  static void unlock(CURL*, curl_lock_data d, void* p) { static_cast<Shared*>(p)->locks[d].unlock(); }
};

RestClient::RestClient(RestConfig cfg) : cfg_(std::move(cfg)), shared_(std::make_unique<Shared>()) {
  globalInit();
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

RestClient::~RestClient() {
  if (shared_->share) curl_share_cleanup(shared_->share);
}

// The token as the file holds it now; read again only when the file's time or size changed.
std::string RestClient::bearerToken() const {
  if (cfg_.BearerTokenFile.empty()) return "";
  std::lock_guard lock(shared_->tokenMu);
  struct stat st;
  if (stat(cfg_.BearerTokenFile.c_str(), &st) == 0 &&
      (st.st_mtim.tv_sec != shared_->tokenMtime.tv_sec || st.st_mtim.tv_nsec != shared_->tokenMtime.tv_nsec ||
       st.st_size != shared_->tokenSize)) {
    if (auto t = readFile(cfg_.BearerTokenFile); t.ok()) {
      std::string tok = *t;
      while (!tok.empty() && std::isspace(static_cast<unsigned char>(tok.back()))) tok.pop_back();
      shared_->token = tok;
      shared_->tokenMtime = st.st_mtim;
      shared_->tokenSize = st.st_size;
    }
  }
  return shared_->token;
}

namespace {

// One prepared easy handle with its header list.
struct Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Progress progress;
  std::string url;
  ~Handle() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

void prepare(Handle& h, const RestConfig& cfg, CURLSH* share, const std::string& token, const Request& req,
             const support::Context& ctx, bool withTimeout) {
  h.easy = curl_easy_init();
  h.url = cfg.Host + req.path;
  h.progress.ctx = &ctx;
  curl_easy_setopt(h.easy, CURLOPT_URL, h.url.c_str());
  curl_easy_setopt(h.easy, CURLOPT_SHARE, share);
  curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, h.errbuf);
  curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.easy, CURLOPT_PROTOCOLS_STR, "https,http");
  if (!cfg.CAFile.empty()) curl_easy_setopt(h.easy, CURLOPT_CAINFO, cfg.CAFile.c_str());
  curl_easy_setopt(h.easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h.easy, CURLOPT_XFERINFODATA, &h.progress);
  curl_easy_setopt(h.easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.easy, CURLOPT_USERAGENT, "quillmere");
  if (withTimeout && cfg.Timeout.count() > 0) curl_easy_setopt(h.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg.Timeout.count()));
  curl_easy_setopt(h.easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (!token.empty()) h.headers = curl_slist_append(h.headers, ("Authorization: Bearer " + token).c_str());
  if (!req.accept.empty()) h.headers = curl_slist_append(h.headers, ("Accept: " + req.accept).c_str());
  if (req.method == "GET") {
    curl_easy_setopt(h.easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h.easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
      curl_easy_setopt(h.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h.easy, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (!req.contentType.empty()) h.headers = curl_slist_append(h.headers, ("Content-Type: " + req.contentType).c_str());
  }
  h.headers = curl_slist_append(h.headers, "Expect:");
  curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, h.headers);
}

// `Get "url": cause`, carrying the context's error when the request was cancelled.
Error transportError(const Handle& h, const Request& req, CURLcode code, const support::Context& ctx) {
  std::string prefix = fmt::format("{} \"{}\"", methodWord(req.method), h.url);
  if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
    return Error::WithCause(prefix + ": " + ctx.Err().Text(), ctx.Err());
  }
  std::string detail = h.errbuf[0] ? h.errbuf : curl_easy_strerror(code);
  return Error::New(prefix + ": " + detail);
}

std::string contentTypeOf(CURL* easy) {
  char* ct = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &ct);
  return ct ? ct : "";
}

}  // namespace

Result<Response> RestClient::Do(const support::Context& ctx, const Request& req) const {
  if (ctx.Done()) return Error::WithCause(fmt::format("{} \"{}{}\": {}", methodWord(req.method), cfg_.Host, req.path,
                                                       ctx.Err().Text()),
                                           ctx.Err());
  Handle h;
  prepare(h, cfg_, shared_->share, bearerToken(), req, ctx, true);
  Response resp;
  BodySink sink{&resp.body, kMaxBody};
  curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h.easy);
  if (sink.overflow) {
    return Error::New(fmt::format("{} \"{}\": response body exceeds {} bytes", methodWord(req.method), h.url, kMaxBody));
  }
  if (rc != CURLE_OK) return transportError(h, req, rc, ctx);
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.contentType = contentTypeOf(h.easy);
  if (resp.status < 200 || resp.status > 299) return ResponseError(req, resp.status, resp.contentType, resp.body);
  return resp;
}

Result<support::json::Json> RestClient::DoJSON(const support::Context& ctx, const Request& req) const {
  auto resp = Do(ctx, req);
  if (!resp.ok()) return resp.error();
  auto j = support::json::Parse(resp->body, kMaxJSONDepth);
  if (!j.ok()) return Error::Wrap("decoding the answer of " + req.path, j.error());
  return j;
}

// The body of one transfer driven through a multi handle, so that the caller pulls the bytes and
// at most kHigh bytes wait in memory (the transfer pauses above that).
class CurlStream : public ByteStream {
 public:
  static constexpr size_t kHigh = size_t{1} << 20;

  CurlStream(const RestClient& c, const support::Context& ctx, const Request& req) : ctx_(ctx), req_(req) {
    prepare(h_, c.cfg_, c.shared_->share, c.bearerToken(), req_, ctx_, false);
    curl_easy_setopt(h_.easy, CURLOPT_WRITEFUNCTION, &CurlStream::onData);
    curl_easy_setopt(h_.easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h_.easy, CURLOPT_HEADERFUNCTION, &CurlStream::onHeader);
    curl_easy_setopt(h_.easy, CURLOPT_HEADERDATA, this);
    multi_ = curl_multi_init();
    curl_multi_add_handle(multi_, h_.easy);
  }
  ~CurlStream() override { Close(); }

  // Runs the transfer until the final answer's headers are in; an error status is read whole.
  Error Open() {
    while (!headersDone_ && !finished_) {
      if (Error e = step(); e) return e;
    }
    if (finished_ && result_ != CURLE_OK) return transportError(h_, req_, result_, ctx_);
    long status = 0;
    curl_easy_getinfo(h_.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return Error();
    errorBody_ = true;
    while (!finished_) {
      if (Error e = step(); e) return e;
    }
    return ResponseError(req_, status, contentTypeOf(h_.easy), buf_);
  }

  Result<size_t> Read(char* out, size_t n) override {
    while (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (finished_) {
        if (result_ != CURLE_OK) return transportError(h_, req_, result_, ctx_);
        return size_t{0};
      }
      if (paused_) {
        paused_ = false;
        curl_easy_pause(h_.easy, CURLPAUSE_CONT);
      }
      if (Error e = step(); e) return e;
    }
    size_t k = std::min(n, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, k, out);
    pos_ += k;
    return k;
  }

  Error Close() override {
    if (multi_) {
      curl_multi_remove_handle(multi_, h_.easy);
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    return Error();
  }

 private:
  static size_t onData(char* data, size_t size, size_t n, void* p) {
    auto* s = static_cast<CurlStream*>(p);
    size_t len = size * n;
    if (s->errorBody_ || !s->headersDone_) {
      if (s->buf_.size() < 64 * 1024) s->buf_.append(data, std::min(len, 64 * 1024 - s->buf_.size()));
      return len;
    }
    if (s->buf_.size() - s->pos_ >= kHigh) {
      s->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s->buf_.append(data, len);
    return len;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* s = static_cast<CurlStream*>(p);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      s->interim_ = line.size() > 9 && line.substr(9, 1) == "1";
    } else if (line == "\r\n" || line == "\n") {
      if (!s->interim_) s->headersDone_ = true;
    }
    return len;
  }

  // One round of the transfer: perform, collect completion, wait for the socket (at most 1 s).
  Error step() {
    if (ctx_.Done()) return transportError(h_, req_, CURLE_ABORTED_BY_CALLBACK, ctx_);
    size_t before = buf_.size();
    bool hadHeaders = headersDone_;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      return Error::New(fmt::format("{} \"{}\": {}", methodWord(req_.method), h_.url, curl_multi_strerror(mc)));
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = m->data.result;
      }
    }
    if (!finished_ && buf_.size() == before && hadHeaders == headersDone_) {
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return Error();
  }

  support::Context ctx_;
  Request req_;
  Handle h_;
  CURLM* multi_ = nullptr;
  std::string buf_;
  size_t pos_ = 0;
  bool headersDone_ = false;
  bool interim_ = false;
  bool errorBody_ = false;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

Result<std::unique_ptr<ByteStream>> RestClient::Stream(const support::Context& ctx, const Request& req) const {
  auto s = std::make_unique<CurlStream>(*this, ctx, req);
  if (Error e = s->Open(); e) return e;
  return std::unique_ptr<ByteStream>(std::move(s));
}

}  // namespace quillmere::manager::client
