/*
 * Carries HTTP requests to an upstream over one HTTP/2 connection, one stream after another.
 * RoundTrip resets the per-request fields, submits the request and runs pump, which alternates
 * between sending queued frames and reading from the peer until a condition holds. The nghttp2
 * callbacks run inside those calls and record status, headers, body and stream end in the fields.
 * The response body is read through the same pump, so the connection must outlive the response,
 * and the next RoundTrip must wait until that response is finished. Once set, broken_ and goaway_
 * stay set and retire the connection.
 */
#include "portreeve/upstream/h2.h"

#include <nghttp2/nghttp2.h>

#include <cstring>

#include <fmt/format.h>

namespace portreeve::upstream {
namespace {

constexpr size_t kReadChunk = 32 << 10;
// 1 << 20 is 1 MiB per stream and 16 << 20 is 16 MiB for the connection; they limit what the
// server may send before it gets window updates.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 16 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Headers that belong to one HTTP/1 connection and have no place in HTTP/2.
bool connectionSpecific(const std::string& lowerName) {
  // The name must already be in lower case. Host is left out because :authority carries it, and
  // content-length because RoundTrip works out its own.
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade" || lowerName == "host" ||
         lowerName == "content-length";
}

class h2Conn : public conn {
 public:
  // The options are kept by reference and must outlive the connection. The settings are only
  // queued here and leave with the first flushSend.
  h2Conn(std::unique_ptr<Stream> s, const TransportOptions& o) : s_(std::move(s)), o_(o) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_session_client_new(&sess_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
    // The initial window size in the settings applies to streams only, so the window of the
    // connection itself (stream 0) is raised separately.
    nghttp2_session_set_local_window_size(sess_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  }
  ~h2Conn() override { nghttp2_session_del(sess_); }

  bool Alive() const override {
    // The method is const by its interface, yet settling pending frames changes the session, hence
    // the cast.
    auto* self = const_cast<h2Conn*>(this);
    if (self->broken_ || self->goaway_) return false;
    // Settle what the server sent meanwhile (pings, settings, a goaway).
    while (s_->PeerActive()) {
      char buf[4096];
      // With a deadline of now, a time-out means that there is nothing more to take in at the
      // moment, so it ends the loop without counting as a failure.
      auto n = s_->Read(buf, sizeof buf, Clock::now());
      if (!n.ok()) {
        if (IsTimeout(n.error())) break;
        return false;
      }
      if (*n == 0 || nghttp2_session_mem_recv(sess_, reinterpret_cast<uint8_t*>(buf), *n) < 0) {
        self->broken_ = true;
        return false;
      }
    }
    // Replies to pings and settings that the reads above have queued go out before the connection
    // is used again.
    if (self->flushSend()) return false;
    return !self->goaway_ && nghttp2_session_want_read(sess_);
  }

  support::Result<std::unique_ptr<Response>> RoundTrip(OutRequest& req, bool* retryable) override {
    *retryable = false;
    // readBody uses this pointer, even while the response is being read if the server answers
    // before the upload ends, so req must stay valid until then.
    cur_ = &req;
    streamId_ = -1;
    status_ = 0;
    hdr_ = util::Header();
    headersDone_ = remoteEnded_ = closed_ = bodySent_ = false;
    closeError_ = 0;
    body_.clear();
    bodyOff_ = 0;
    sentBody_ = 0;
    bodyErr_ = {};

    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", req.method}, {":scheme", "https"}, {":authority", req.host}, {":path", req.target}};
    for (const auto& [k, vs] : req.header.Map()) {
      std::string n = lower(k);
      if (connectionSpecific(n)) continue;
      for (const auto& v : vs) {
        if (n == "te" && lower(v) != "trailers") continue;
        fields.emplace_back(n, v);
      }
    }
    bool hasBody = req.body && req.contentLength != 0;
    // A known length is sent as it stands, a body of unknown length gets no such header, and a
    // POST, PUT or PATCH without a body states 0.
    if ((hasBody && req.contentLength > 0) || (!hasBody && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH"))) {
      fields.emplace_back("content-length", std::to_string(hasBody ? req.contentLength : 0));
    }
    std::vector<nghttp2_nv> nva;
    // The entries point into the strings of fields, so fields must be complete by now: a further
    // emplace_back could move them. nghttp2 makes its own copies on submission.
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prov{};
    prov.read_callback = readBody;
    streamId_ = nghttp2_submit_request(sess_, nullptr, nva.data(), nva.size(), hasBody ? &prov : nullptr, this);
    if (streamId_ < 0) {
      *retryable = true;
      return support::Error::New(std::string("http2: ") + nghttp2_strerror(streamId_));
    }
    // Without a body there is no readBody call to set this, and the first pump would wait for the
    // response with no deadline.
    if (!hasBody) bodySent_ = true;
    // The response-header time-out runs from the end of the request body.
    if (auto err = pump([this] { return headersDone_ || closed_ || bodySent_; }, kNoDeadline)) return fail(err, retryable);
    Deadline d = kNoDeadline;
    if (o_.responseHeaderTimeout.count() > 0) d = Clock::now() + o_.responseHeaderTimeout;
    if (auto err = pump([this] { return headersDone_ || closed_; }, d)) {
      if (IsTimeout(err)) return support::Error::WithPayload("net/http: timeout awaiting response headers", support::Timeout{});
      return fail(err, retryable);
    }
    // A failed body read resets the stream, which otherwise shows up only as closed_, so the error
    // behind it is reported first.
    if (bodyErr_) return bodyErr_;
    if (!headersDone_) {
      // REFUSED_STREAM tells that the server has not processed the request, so sending it again
      // does not repeat its effect.
      if (closeError_ == NGHTTP2_REFUSED_STREAM) *retryable = true;
      return streamError();
    }
    auto res = std::make_unique<Response>();
    res->status = status_;
    res->proto = "HTTP/2.0";
    res->header = std::move(hdr_);
    std::string cl = res->header.Get("Content-Length");
    if (!cl.empty()) res->contentLength = std::strtoll(cl.c_str(), nullptr, 10);
    // The stream has ended without data, so an unknown (negative) length is really 0. A stated
    // length is kept, as the answer to a HEAD request needs.
    if (remoteEnded_ && body_.empty()) res->contentLength = res->contentLength < 0 ? 0 : res->contentLength;
    res->reader = std::make_unique<reader>(this);
    return res;
  }

 private:
  struct reader : Response::bodyReader {
    explicit reader(h2Conn* c) : c(c) {}
    support::Result<size_t> Read(char* buf, size_t n, Deadline d) override { return c->readResponse(buf, n, d); }
    bool Reusable() const override {
      // A new request may follow only once this stream has closed without error and the session
      // still accepts frames.
      return c->closed_ && c->closeError_ == 0 && !c->goaway_ && !c->broken_ && nghttp2_session_want_read(c->sess_);
    }
    std::unique_ptr<Stream> TakeStream(std::string&) override { return nullptr; }
    h2Conn* c;
  };

  // Gives up the connection. A retry is offered only while no final status has arrived; interim
  // answers do not count, as onFrameRecv sets status_ back to 0 after them.
  support::Error fail(const support::Error& err, bool* retryable) {
    broken_ = true;
    if (status_ == 0 && !headersDone_) *retryable = true;
    return err;
  }

  support::Error streamError() const {
    return support::Error::New(fmt::format("stream error: stream ID {}; {}", streamId_, nghttp2_http2_strerror(closeError_)));
  }

  // Hands out buffered bytes first, then the end or the error, and pumps only when the buffer is
  // empty. With 5 bytes buffered and n = 3, it returns 3 and then 2, and the second call resets
  // the buffer.
  support::Result<size_t> readResponse(char* buf, size_t n, Deadline d) {
    for (;;) {
      if (bodyOff_ < body_.size()) {
        size_t k = std::min(n, body_.size() - bodyOff_);
        std::memcpy(buf, body_.data() + bodyOff_, k);
        bodyOff_ += k;
        if (bodyOff_ == body_.size()) {
          body_.clear();
          bodyOff_ = 0;
        }
        return k;
      }
      if (remoteEnded_) {
        // The server's end of stream does not close the stream while our side is still sending.
        // The wait of up to one second gives it time to close, because Reusable needs closed_; its
        // result is ignored, as the body is already complete.
        if (!closed_) (void)pump([this] { return closed_; }, Clock::now() + std::chrono::seconds(1));
        return size_t(0);
      }
      if (closed_) {
        if (closeError_ != 0) return streamError();
        return size_t(0);
      }
      if (auto err = pump([this] { return !body_.empty() || remoteEnded_ || closed_; }, d)) {
        // A time-out does not mark the connection as broken, so the caller can try reading again.
        if (!IsTimeout(err)) broken_ = true;
        return err;
      }
    }
  }

  support::Error flushSend() {
    for (;;) {
      const uint8_t* data = nullptr;
      // The data belongs to the session and is valid only until the next send call, so it is
      // written out before the loop continues.
      ssize_t n = nghttp2_session_mem_send(sess_, &data);
      if (n < 0) {
        broken_ = true;
        return support::Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
      }
      if (n == 0) return {};
      if (auto err = s_->Write(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)), kNoDeadline)) {
        broken_ = true;
        return err;
      }
    }
  }

  template <class F>
  support::Error pump(F done, Deadline d) {
    char buf[kReadChunk];
    for (;;) {
      // Flushing comes before the test, so frames caused by the last read, such as
      // acknowledgements and window updates, leave even when the condition already holds.
      if (auto err = flushSend()) return err;
      if (done()) return {};
      // The session expects nothing more in either direction, so a further read could wait for
      // frames that will not come.
      if (!nghttp2_session_want_read(sess_) && !nghttp2_session_want_write(sess_)) {
        broken_ = true;
        return support::Error::New("http2: client connection lost");
      }
      auto n = s_->Read(buf, sizeof buf, d);
      if (!n.ok()) return n.error();
      if (*n == 0) {
        broken_ = true;
        return support::Error::New("unexpected EOF");
      }
      ssize_t rv = nghttp2_session_mem_recv(sess_, reinterpret_cast<uint8_t*>(buf), *n);
      if (rv < 0) {
        broken_ = true;
        return support::Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
      }
    }
  }

  // Called by nghttp2 from within flushSend. With contentLength 5 and a body that yields all of
  // it, the first call caps length at 5 and returns 5; the second caps it at 0, finds 5 == 5 and
  // sets the EOF flag, which ends the stream.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                          void* user) {
    auto* c = static_cast<h2Conn*>(user);
    OutRequest& req = *c->cur_;
    if (req.contentLength >= 0) length = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), req.contentLength - c->sentBody_));
    size_t got = 0;
    if (length > 0) {
      auto n = req.body->Read(reinterpret_cast<char*>(buf), length);
      if (!n.ok()) {
        c->bodyErr_ = support::Error::Wrap("reading request body", n.error());
        // This code makes nghttp2 reset the one stream and keep the session.
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      got = *n;
    }
    c->sentBody_ += static_cast<int64_t>(got);
    if (got == 0) {
      if (req.contentLength >= 0 && c->sentBody_ != req.contentLength) {
        c->bodyErr_ = support::Error::New(fmt::format("http: ContentLength={} with Body length {}", req.contentLength, c->sentBody_));
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      c->bodySent_ = true;
    }
    return static_cast<ssize_t>(got);
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen, const uint8_t* value,
                      size_t vlen, uint8_t, void* user) {
    auto* c = static_cast<h2Conn*>(user);
    if (f->hd.stream_id != c->streamId_ || c->headersDone_) return 0;  // trailers are dropped
    std::string_view n(reinterpret_cast<const char*>(name), nlen);
    std::string v(reinterpret_cast<const char*>(value), vlen);
    if (n == ":status") {
      c->status_ = std::atoi(v.c_str());
    } else if (!n.empty() && n[0] != ':') {
      c->hdr_.Add(util::CanonicalHeaderKey(n), std::move(v));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<h2Conn*>(user);
    // GOAWAY arrives on stream 0, so it has to be noted before the stream test below.
    if (f->hd.type == NGHTTP2_GOAWAY) c->goaway_ = true;
    if (f->hd.stream_id != c->streamId_) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && !c->headersDone_ && (f->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
      // A 103, for example, is dropped together with its headers, and the wait goes on for the
      // final status.
      if (c->status_ >= 100 && c->status_ < 200) {  // interim answers
        c->status_ = 0;
        c->hdr_ = util::Header();
      } else {
        c->headersDone_ = true;
      }
    }
    // The end can come with the last data, with the headers of an answer that has no body, or with
    // trailers.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c->remoteEnded_ = true;
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<h2Conn*>(user);
    if (id == c->streamId_) c->body_.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* c = static_cast<h2Conn*>(user);
    if (id == c->streamId_) {
      c->closed_ = true;
      c->closeError_ = code;
    }
    return 0;
  }

  std::unique_ptr<Stream> s_;
  const TransportOptions& o_;
  nghttp2_session* sess_ = nullptr;
  OutRequest* cur_ = nullptr;
  int32_t streamId_ = -1;
  int status_ = 0;
  util::Header hdr_;
  bool headersDone_ = false, remoteEnded_ = false, closed_ = false, bodySent_ = false;
  bool goaway_ = false, broken_ = false;
  uint32_t closeError_ = 0;
  std::string body_;
  size_t bodyOff_ = 0;
  int64_t sentBody_ = 0;
  support::Error bodyErr_;
};

}  // namespace

std::unique_ptr<conn> newH2Conn(std::unique_ptr<Stream> s, const TransportOptions& o) {
  return std::make_unique<h2Conn>(std::move(s), o);
}

}  // namespace portreeve::upstream
