/*
 * Sends HTTP requests through libcurl and returns answers whole or as streams. Both paths borrow a
 * configured handle from the pool, apply the request, let libcurl call back into a Head and a body
 * sink, then give the handle back. Do runs the transfer in one blocking call; Open drives it round
 * by round through a multi handle, so later rounds happen inside Read. The pool and libcurl's
 * shared caches have separate mutexes, while a handle serves one request at a time. A stream
 * returns its handle when destroyed, so the Client must outlive it.
 */
#include "support/httpclient/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace support::httpclient {
namespace {

constexpr size_t kMaxIdleHandles = 32;
// Bound on the bytes of one answer's head, interim answers included.
constexpr size_t kMaxHeadBytes = size_t{1} << 20;
// A stream keeps at most this many unread bytes before it pauses the transfer.
constexpr size_t kStreamHigh = size_t{1} << 20;
// How long a stream waits on its socket before it looks at its Context again.
constexpr int kPollMillis = 200;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalFold(std::string_view a, std::string_view b) {
  // The size test comes first because this form of std::equal reads b for the whole length of a.
  // The casts below keep bytes above 127 from reaching tolower as negative values, which is
  // undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The lower-case name wins, and a variable set to nothing counts as unset, so the upper-case one
// is still looked at.
std::string envEither(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (const char* v = std::getenv(upper); v && *v) return v;
  return "";
}

// The head of the answer being received: the final answer's header lines, bounded.
struct Head {
  Headers headers;
  size_t bytes = 0;
  bool interim = false;
  bool done = false;
  bool tooLarge = false;

  // False aborts the transfer.
  bool line(std::string_view l) {
    // The count is not reset by a new status line, so a run of interim answers cannot get past the
    // bound.
    bytes += l.size();
    if (bytes > kMaxHeadBytes) {
      tooLarge = true;
      return false;
    }
    if (l.starts_with("HTTP/")) {
      headers.clear();  // a new answer: after an interim one or through a proxy's CONNECT
      size_t sp = l.find(' ');
      // Looks at the first digit of the status: in "HTTP/1.1 100 Continue" the space is at 8 and
      // l[9] is '1', so the blank line that follows does not mark the head as done.
      interim = sp != std::string_view::npos && sp + 1 < l.size() && l[sp + 1] == '1';
      done = false;
      return true;
    }
    if (l == "\r\n" || l == "\n") {
      if (!interim) done = true;
      return true;
    }
    size_t colon = l.find(':');
    // A line without a colon is skipped and the transfer goes on.
    if (colon == std::string_view::npos) return true;
    std::string_view v = l.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    headers.emplace_back(std::string(l.substr(0, colon)), std::string(v));
    return true;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  // Returning fewer bytes than were handed over makes libcurl abort the transfer; Head's tooLarge
  // flag then tells why.
  return static_cast<Head*>(p)->line(std::string_view(data, size * n)) ? size * n : 0;
}

// Every connection's TLS context trusts exactly the client's store.
CURLcode onSSLContext(CURL*, void* sslctx, void* store) {
  // SSL_CTX_set_cert_store takes over one reference and drops it with the SSL_CTX. Without this
  // extra one, closing connections would free the store while the client still holds it.
  X509_STORE_up_ref(static_cast<X509_STORE*>(store));
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which transportError turns
// into a cancellation once it sees that the Context is done.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(p)->Done() ? 1 : 0;
}

struct WholeBody {
  std::string* out;
  size_t limit;
  bool tooLarge = false;
};

size_t onWhole(char* data, size_t size, size_t n, void* p) {
  auto* w = static_cast<WholeBody*>(p);
  size_t len = size * n;
  // An answer of exactly limit bytes passes. One more byte refuses the whole chunk, and the flag
  // tells this abort from other write errors.
  if (w->out->size() + len > w->limit) {
    w->tooLarge = true;
    return 0;
  }
  w->out->append(data, len);
  return len;
}

// One transfer handle with the client's fixed settings, reused request after request.
struct Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ~Handle() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

Error canceledError(const Context& ctx) {
  // Falls back to the plain canceled error when the Context gives none, so the result has a cause
  // in either case.
  Error cause = ctx.Err() ? ctx.Err() : Context::Canceled();
  return Error::WithPayload(cause.Text(), TransportError{CURLE_ABORTED_BY_CALLBACK, true, false, 0}, cause);
}

Error transportError(const Handle& h, CURLcode rc, const Context& ctx) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return canceledError(ctx);
  // The error buffer has the more specific text but libcurl may leave it empty; prepare empties it
  // beforehand, so what is found here belongs to this request.
  std::string detail = h.errbuf[0] ? std::string(h.errbuf) : std::string(curl_easy_strerror(rc));
  return Error::WithPayload(std::move(detail), TransportError{static_cast<int>(rc), false, false, 0});
}

Error tooLargeError(size_t limit) {
  return Error::WithPayload(fmt::format("response body larger than {} bytes", limit), TransportError{0, false, true, limit});
}

}  // namespace

std::string HeaderOf(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::string CodeText(int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

std::string NoProxyList() {
  std::string list = "localhost,127.0.0.0/8,::1";
  if (std::string env = envEither("no_proxy", "NO_PROXY"); !env.empty()) list += "," + env;
  return list;
}

Result<std::string> BodyStream::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    // Past the limit the loop goes on reading and drops the bytes, so a failure later in the body
    // is still returned. With limit 20000 and two full reads of 16384, the first is kept whole and
    // the second gives 3616.
    if (out.size() < limit) out.append(buf, std::min(*n, limit - out.size()));
  }
}

Error ReadLines(BodyStream& s, size_t maxLine, const std::function<bool(std::string_view)>& onLine) {
  std::string pending;
  char buf[16384];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      // No more input follows, so the callback's answer no longer matters.
      if (!pending.empty()) onLine(pending);
      return Error();
    }
    pending.append(buf, *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The view points into pending and is good only during the call. A false return ends the
      // reading without an error and leaves the rest of the body unread.
      if (!onLine(std::string_view(pending).substr(start, nl - start))) return Error();
    }
    // Erased once per read and not once per line. From "ab\ncd" the callback gets "ab", start
    // becomes 3, and "cd" stays to be joined with the next read.
    pending.erase(0, start);
    // Complete lines are gone by now, so this bounds the memory an unfinished line can take up.
    if (pending.size() > maxLine) {
      return Error::WithPayload(fmt::format("a line of the answer is longer than {} bytes", maxLine), LineTooLong{maxLine});
    }
  }
}

struct Client::Impl {
  // Refers to the Client's opts_, which is declared before impl_ and therefore is destroyed after
  // it.
  const Options& o;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, picked by the number libcurl passes to the callbacks.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::string noProxy;
  // Guards idle only; transfers run without it.
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;

  explicit Impl(const Options& opts) : o(opts) {
    globalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    // The callbacks find the mutexes through this pointer, so an Impl must not move once built.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (o.proxyFromEnvironment) noProxy = NoProxyList();
  }
  ~Impl() {
    idle.clear();  // the handles go before the share they use
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<Impl*>(p)->locks[d].lock(); }
  static void unlock(CURL*, curl_lock_data d, void* p) { static_cast<Impl*>(p)->locks[d].unlock(); }

  // A handle with the client's settings; a new one is configured once, a reused one keeps them.
  std::unique_ptr<Handle> take() {
    {
      // Held only for the pool lookup, so that making and configuring a new handle does not block
      // other threads.
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->easy = curl_easy_init();
    // The caller has to check easy: a Handle without it is returned when libcurl cannot make one,
    // and must not go back to the pool.
    if (!h->easy) return h;
    configure(h->easy, h->errbuf);
    return h;
  }

  void give(std::unique_ptr<Handle> h) {
    if (h->headers) {
      // Detached before the list is freed, since libcurl keeps the pointer and not a copy. The
      // reset to null matters too: prepare appends to whatever list it finds.
      curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, nullptr);
      curl_slist_free_all(h->headers);
      h->headers = nullptr;
    }
    // Nothing of the finished request may stay pointed at.
    curl_easy_setopt(h->easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h->easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h->easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h->easy, CURLOPT_XFERINFODATA, nullptr);
    std::lock_guard lock(mu);
    // With 32 handles already idle this one is destroyed instead. Its connections sit in the
    // share, so they do not depend on the handle.
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }

  void configure(CURL* c, char* errbuf) const {
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for time-outs, which does not go together with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
    // The progress callback runs only with this at 0; without it a canceled Context would not stop
    // Do.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    if (!o.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.userAgent.c_str());
    if (o.http1Only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (o.proxyFromEnvironment) {
      curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    } else {
      // An empty string, unlike an unset option, also makes libcurl disregard the proxy variables.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    const TLSOptions& t = o.tls;
    // The first source that is set wins: store, PEM text, file. With none of them libcurl's
    // default roots stay in place.
    if (t.caStore) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, t.caStore.get());
    } else if (!t.caPEM.empty()) {
      // CURL_BLOB_COPY lets the local blob go out of scope after the call.
      curl_blob b{const_cast<char*>(t.caPEM.data()), t.caPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &b);
      // Clears the default certificate directory, which would otherwise add its roots to the ones
      // given.
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    } else if (!t.caFile.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, t.caFile.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if (!t.certPEM.empty()) {
      curl_blob b{const_cast<char*>(t.certPEM.data()), t.certPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &b);
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    } else if (!t.certFile.empty()) {
      curl_easy_setopt(c, CURLOPT_SSLCERT, t.certFile.c_str());
    }
    if (!t.keyPEM.empty()) {
      curl_blob b{const_cast<char*>(t.keyPEM.data()), t.keyPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &b);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    } else if (!t.keyFile.empty()) {
      curl_easy_setopt(c, CURLOPT_SSLKEY, t.keyFile.c_str());
    }
    if (t.insecureSkipVerify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // This value means TLS 1.2 or later, so it sets a floor and not a fixed version.
    if (t.minVersion == TLSVersion::TLS12) curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (t.minVersion == TLSVersion::TLS13) curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    if (!t.cipherList.empty()) curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, t.cipherList.c_str());
  }

  // The request's own settings on a handle that may have served another request before.
  void prepare(Handle& h, const Request& req, const Context& ctx, std::chrono::milliseconds timeout, Head* head) const {
    CURL* c = h.easy;
    h.errbuf[0] = 0;
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // clears the previous request's method and body
    bool withBody = req.body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (withBody) {
      const std::string& b = req.body ? *req.body : emptyBody;
      // The length is given outright because a body may contain zero bytes, at which libcurl would
      // otherwise stop measuring.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      // libcurl keeps this pointer without copying, so the body must live as long as it is being
      // sent; that is why the empty one is a static member.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, b.data());
    }
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    bool plain = req.method == "GET" || req.method == "HEAD" || (req.method == "POST" && withBody);
    // A PUT runs as libcurl's POST with the method name replaced, a DELETE without a body as a
    // GET. Null removes a name left by the handle's previous request.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, plain ? nullptr : req.method.c_str());
    for (const auto& [k, v] : req.headers) {
      std::string line = k;
      line += v.empty() ? ";" : ": " + v;  // "Name;" sends the header with an empty value
      h.headers = curl_slist_append(h.headers, line.c_str());
    }
    // A name with nothing after the colon removes the header, so libcurl does not hold a larger
    // body back to wait for "100 Continue".
    h.headers = curl_slist_append(h.headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    // Set even when 0, since a reused handle still has the previous request's time-out.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, head);
  }

  static inline const std::string emptyBody;
};

// Impl is built in the body, when opts_ already has its final value to refer to.
Client::Client(Options o) : opts_(std::move(o)) { impl_ = std::make_unique<Impl>(opts_); }

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  if (ctx.Done()) return canceledError(ctx);
  auto h = impl_->take();
  if (!h->easy) return Error::New("cannot make an HTTP client handle");
  Head head;
  impl_->prepare(*h, req, ctx, req.timeout.value_or(opts_.timeout), &head);
  Response resp;
  WholeBody sink{&resp.body, opts_.maxBodyBytes};
  curl_easy_setopt(h->easy, CURLOPT_WRITEFUNCTION, &onWhole);
  curl_easy_setopt(h->easy, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h->easy);
  curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &resp.status);
  Error err;
  // The flags are looked at before rc, because both aborts reach here as a plain write error that
  // would hide the reason.
  if (sink.tooLarge) {
    err = tooLargeError(opts_.maxBodyBytes);
  } else if (head.tooLarge) {
    err = Error::WithPayload("response head too large", TransportError{CURLE_WRITE_ERROR, false, false, 0});
  } else if (rc != CURLE_OK) {
    err = transportError(*h, rc, ctx);
  }
  // Comes after the last use of the handle and its error text, and before sink and head, to which
  // the handle still points, go out of scope.
  impl_->give(std::move(h));
  if (err) return err;
  resp.headers = std::move(head.headers);
  return resp;
}

namespace {

// The transfer of one streamed answer, driven through its own multi handle so that the reader
// pulls the bytes; at most about kStreamHigh unread bytes wait in memory.
class CurlBodyStream : public BodyStream {
 public:
  CurlBodyStream(Client::Impl* impl, std::unique_ptr<Handle> h, const Context& ctx)
      : impl_(impl), h_(std::move(h)), ctx_(ctx) {}
  ~CurlBodyStream() override {
    if (multi_) {
      // The easy handle must leave the multi handle before the pool gets it, as another thread may
      // take it at once.
      curl_multi_remove_handle(multi_, h_->easy);
      curl_multi_cleanup(multi_);
    }
    // A transfer cut off in the middle leaves its connection closed by libcurl; the handle
    // itself is fine to reuse.
    give();
  }

  Error Start(const Request& req, std::chrono::milliseconds timeout) {
    implPrepare(req, timeout);
    multi_ = curl_multi_init();
    if (!multi_) return Error::New("cannot make an HTTP client handle");
    curl_multi_add_handle(multi_, h_->easy);
    // Body bytes that arrive in the same round as the head wait in buf_ for the first Read.
    while (!head_.done && !finished_) {
      if (Error e = step(); e) return e;
    }
    // A transfer that has already failed is reported here even if its head came in whole.
    if (finished_ && result_ != CURLE_OK) return failure();
    curl_easy_getinfo(h_->easy, CURLINFO_RESPONSE_CODE, &status_);
    return Error();
  }

  long Status() const override { return status_; }
  const Headers& ResponseHeaders() const override { return head_.headers; }

  Result<size_t> Read(char* out, size_t n) override {
    // Buffered bytes are handed out first; the end of the body or a failure shows only once they
    // are used up.
    while (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (finished_) {
        if (result_ != CURLE_OK) return failure();
        return size_t{0};
      }
      if (paused_) {
        // Cleared before the call, because resuming may run onData at once and pause the transfer
        // again.
        paused_ = false;
        curl_easy_pause(h_->easy, CURLPAUSE_CONT);
      }
      if (Error e = step(); e) return e;
    }
    size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  void implPrepare(const Request& req, std::chrono::milliseconds timeout);
  void give();

  static size_t onData(char* data, size_t size, size_t n, void* p) {
    auto* s = static_cast<CurlBodyStream*>(p);
    size_t len = size * n;
    // Tested before the chunk is added, so the buffer can pass the mark by one chunk: with 1048575
    // bytes unread, 16384 more are still taken. libcurl delivers a refused chunk again after the
    // pause.
    if (s->buf_.size() - s->pos_ >= kStreamHigh) {
      s->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s->buf_.append(data, len);
    return len;
  }

  Error failure() const {
    if (head_.tooLarge) return Error::WithPayload("response head too large", TransportError{CURLE_WRITE_ERROR, false, false, 0});
    return transportError(*h_, result_, ctx_);
  }

  // One round of the transfer: perform, collect completion, wait briefly for the socket.
  Error step() {
    if (ctx_.Done()) return canceledError(ctx_);
    size_t before = buf_.size();
    bool hadHead = head_.done;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = m->data.result;
      }
    }
    // Waits only when the round brought no bytes, no finished head and no end, so that fresh data
    // reaches the reader without delay.
    if (!finished_ && buf_.size() == before && hadHead == head_.done) {
      curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
    }
    return Error();
  }

  Client::Impl* impl_;
  std::unique_ptr<Handle> h_;
  // The stream's own Context, since the progress callback keeps a pointer to it after Open has
  // returned.
  Context ctx_;
  Head head_;
  CURLM* multi_ = nullptr;
  long status_ = 0;
  std::string buf_;
  // Bytes of buf_ before this position have been read already.
  size_t pos_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

void CurlBodyStream::implPrepare(const Request& req, std::chrono::milliseconds timeout) {
  impl_->prepare(*h_, req, ctx_, timeout, &head_);
  curl_easy_setopt(h_->easy, CURLOPT_WRITEFUNCTION, &CurlBodyStream::onData);
  curl_easy_setopt(h_->easy, CURLOPT_WRITEDATA, this);
}

void CurlBodyStream::give() {
  // The move leaves h_ null, so a second call does nothing.
  if (h_) impl_->give(std::move(h_));
}

Result<std::unique_ptr<BodyStream>> Client::Open(const Context& ctx, const Request& req) const {
  if (ctx.Done()) return canceledError(ctx);
  auto h = impl_->take();
  if (!h->easy) return Error::New("cannot make an HTTP client handle");
  auto s = std::make_unique<CurlBodyStream>(impl_.get(), std::move(h), ctx);
  // Falls back to 0 and not to the client's time-out, which would cut off long streams. If Start
  // fails, destroying s returns the handle to the pool.
  if (Error e = s->Start(req, req.timeout.value_or(std::chrono::milliseconds(0))); e) return e;
  return std::unique_ptr<BodyStream>(std::move(s));
}

}  // namespace support::httpclient
