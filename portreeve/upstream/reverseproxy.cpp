/*
 * Forwards client requests to an upstream and copies the answers back, as a blocking path and as a
 * coroutine path that mirror each other. ReverseProxy rewrites the header fields, asks its
 * transport for the answer and streams the body, pushing buffered bytes as flushClock tells it.
 * When the upstream answers 101, the client connection is taken over and handed with the upstream
 * connection to Splice. WebSocketProxy skips the transport: it dials, takes the client over,
 * writes the handshake itself and splices. Errors found before the takeover or the answer head can
 * be reported as a status; later ones can only end the connection.
 */
#include "portreeve/upstream/reverseproxy.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "portreeve/util/log.h"
#include "support/quote.h"
#include "support/text.h"

namespace portreeve::upstream {

namespace asio = boost::asio;

namespace {

// 32768 bytes for one read, and also the upper bound for the buffers that copyResponseAsync sizes
// by content length.
constexpr size_t kCopyBuffer = 32 << 10;

// Headers that concern one connection only and never pass a proxy.
constexpr std::string_view kHopHeaders[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                            "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                                            "Upgrade"};

// Strips only spaces and tabs, the optional blanks around list elements in a header value; a
// string of blanks alone becomes empty.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The cast matters: tolower on a negative char is undefined behaviour, and header bytes above
    // 0x7f are negative where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whether any comma-separated element of the header's values equals token (case-insensitively).
bool hasToken(const util::Header& h, std::string_view key, std::string_view token) {
  const auto* vs = h.Values(key);
  if (!vs) return false;
  for (const auto& v : *vs) {
    // With the value "keep-alive, Upgrade" the parts are "keep-alive" and " Upgrade"; trimming and
    // folding the second makes it match the token "upgrade".
    for (const auto& part : support::Split(v, ',')) {
      if (equalFold(trim(part), token)) return true;
    }
  }
  return false;
}

// The protocol a request or response switches to, "" when it asks for none.
std::string upgradeType(const util::Header& h) {
  // An Upgrade field counts only when Connection lists "upgrade" too. Both fields are hop-by-hop,
  // so this has to be asked before removeHopByHop has run over the same header.
  if (!hasToken(h, "Connection", "upgrade")) return "";
  return h.Get("Upgrade");
}

// Drops the hop-by-hop headers and those the Connection header names, in one pass over the keys.
void removeHopByHop(util::Header& h) {
  // The names are copied out before the loop below erases anything, because Connection is itself a
  // hop header and its values go away during that loop.
  std::vector<std::string> named;  // canonical keys
  if (const auto* vs = h.Values("Connection")) {
    for (const auto& v : *vs) {
      for (const auto& part : support::Split(v, ',')) {
        std::string f = trim(part);
        // Empty elements, as in "close,,x-a", are skipped; the others are brought to the canonical
        // spelling, since the loop below compares with map keys exactly.
        if (!f.empty()) named.push_back(util::CanonicalHeaderKey(f));
      }
    }
  }
  auto& m = h.Map();
  for (auto it = m.begin(); it != m.end();) {
    const std::string& k = it->first;
    bool hop = std::find(std::begin(kHopHeaders), std::end(kHopHeaders), k) != std::end(kHopHeaders) ||
               std::find(named.begin(), named.end(), k) != named.end();
    // erase returns the iterator after the removed entry, so the loop advances exactly once
    // whether the field is dropped or kept.
    it = hop ? m.erase(it) : std::next(it);
  }
}

// Accepts the bytes 0x20 to 0x7e only, which keeps control characters and line breaks out of a
// protocol name that is written into a header. The empty string passes, so callers that need a
// protocol test for that separately.
bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The reason goes to the log and the client gets just the status. It has to be called before the
// answer head is written or the connection is taken over.
void proxyError(util::ResponseWriter& w, const std::string& err, int status = 502) {
  PR_LOG("http: proxy error: {}", err);
  w.WriteHeader(status);
}

// Adds the upstream's answer fields to the client's answer; their keys are canonical already.
// Fields the answer has no value of yet change maps whole; the others get the values appended.
void passHeader(util::Header& to, util::Header& from) {
  // merge moves over the entries whose key the target lacks and leaves the clashing ones in from.
  // If the client's answer already has "Vary: a" and the upstream sends "Vary: b", that entry
  // stays behind and the loop below appends it, giving both values.
  to.Map().merge(from.Map());
  for (auto& [k, vs] : from.Map()) {
    auto& dst = to.Map()[k];
    dst.insert(dst.end(), std::make_move_iterator(vs.begin()), std::make_move_iterator(vs.end()));
  }
}

// Why the upstream's protocol switch cannot be passed on, "" when it can.
std::string switchRefusal(const util::Header& resHeader, const std::string& reqType) {
  std::string resType = upgradeType(resHeader);
  if (!printable(resType)) return fmt::format("backend tried to switch to invalid protocol {}", support::Quote(resType));
  // Two empty names compare equal, so a 101 that names no protocol passes when none was requested,
  // while a "websocket" answer to an empty reqType is refused.
  if (!equalFold(reqType, resType)) {
    return fmt::format("backend tried to switch protocol {} when {} was requested", support::Quote(resType),
                       support::Quote(reqType));
  }
  return "";
}

// The head that tells the client about the switch: the upstream's header fields, then what the
// upstream sent past its head.
std::string switchHead(util::ResponseWriter& w, const util::Header& resHeader, const std::string& leftover) {
  // The head is built as text because the connection no longer belongs to the response writer by
  // now. Fields already set on w are kept, and hop-by-hop fields are not stripped here: the client
  // needs Connection and Upgrade to complete the switch.
  auto& h = w.Hdr();
  for (const auto& [k, vs] : resHeader.Map()) {
    for (const auto& v : vs) h.Add(k, v);
  }
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [k, vs] : h.Map()) {
    for (const auto& v : vs) head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  // These bytes were already read from the upstream along with its head, so Splice would not see
  // them again; they must go out before anything it copies.
  head += leftover;
  return head;
}

// When the copy of an answer pushes what it wrote: after every write (a negative interval), once
// the interval passed since the first write after the last push, or never (0).
class flushClock {
 public:
  explicit flushClock(support::Duration interval) : interval_(interval) {}
  // The deadline for the next upstream read; once it passes, what was written is pushed.
  Deadline ReadDeadline() const { return at_; }
  // Called after a push caused by a quiet upstream; without it the deadline would stay in the past
  // and the next read would time out at once.
  void Flushed() { at_ = kNoDeadline; }
  // After a write: whether to push now.
  bool Wrote() {
    if (interval_.count() < 0) return true;
    auto now = Clock::now();
    // The first write after a push starts the interval and later ones do not extend it. With 100
    // ms, a write at 0 sets the deadline to 100; one at 40 leaves it; one at 120 clears it and
    // pushes. If nothing arrives by 100, the read times out and the copy loop pushes instead.
    if (at_ == kNoDeadline) {
      at_ = now + interval_;
    } else if (now >= at_) {
      at_ = kNoDeadline;
      return true;
    }
    return false;
  }

 private:
  support::Duration interval_;
  Deadline at_ = kNoDeadline;
};

// One upstream connection and the taken-over client, copied both ways by two coroutines.
struct splice {
  std::shared_ptr<support::http::TakenOver> client;
  std::unique_ptr<AsyncStream> backend;
  // A plain flag without a lock, which relies on both coroutines running on the client's executor
  // and not at the same moment.
  bool ended = false;

  // The first side to end closes both, which ends the other.
  void end() {
    // Both coroutines call this when they finish, so the second call must do nothing. The
    // connections are only shut here; their objects live until the last coroutine lets go of its
    // shared_ptr.
    if (ended) return;
    ended = true;
    backend->Raw().Shutdown();
    client->Close();
  }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Copies from one side to the other until either side ends.
template <class From, class To>
asio::awaitable<void> copyOneWay(std::shared_ptr<splice> s, From& from, To& to) {
  // from and to refer to objects owned by *s. Taking s by value keeps them alive in the coroutine
  // frame for as long as the copy runs.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    auto n = co_await from.Read(buf.get(), kCopyBuffer);
    // Ends on a read error, at end of stream, or when the other direction ended during the wait;
    // in the last case the bytes just read are dropped, as their target is closed.
    if (!n.ok() || *n == 0 || s->ended) break;
    if (co_await to.Write(std::string_view(buf.get(), *n))) break;
  }
  s->end();
}
#pragma GCC diagnostic pop

}  // namespace

void AppendForwardedFor(util::Header& h, const std::string& remoteAddr) {
  auto hp = util::SplitHostPort(remoteAddr);
  // When the address does not split into host and port the header stays as it was.
  if (!hp.ok()) return;
  std::string ip = hp->host;
  if (const auto* prior = h.Values("X-Forwarded-For"); prior && !prior->empty()) {
    std::string joined;
    // Several prior fields are folded into one list, since Set replaces them all: fields "a" and
    // "b" with the peer "c" become the single value "a, b, c".
    for (const auto& p : *prior) joined += p + ", ";
    ip = joined + ip;
  }
  h.Set("X-Forwarded-For", ip);
}

void Splice(std::shared_ptr<support::http::TakenOver> client, std::unique_ptr<AsyncStream> backend) {
  // The executor has to be fetched before client is moved into the splice.
  auto ex = client->Executor();
  auto s = std::make_shared<splice>(splice{std::move(client), std::move(backend)});
  asio::co_spawn(ex, copyOneWay(s, *s->client, *s->backend), asio::detached);
  asio::co_spawn(ex, copyOneWay(s, *s->backend, *s->client), asio::detached);
}

void Splice(std::unique_ptr<util::Conn> client, std::unique_ptr<Stream> backend) {
  auto taken = client->Release();
  // Without a released connection there is nothing for the coroutines to run on, so both ends are
  // closed here.
  if (!taken) {
    backend->Shutdown();
    client->Close();
    return;
  }
  // The cast holds only if the client's executor belongs to an io_context. The reference is taken
  // first because taken is moved away in the call below.
  auto& ioc = static_cast<asio::io_context&>(taken->Executor().context());
  Splice(std::move(taken), std::make_unique<AsyncStream>(std::move(backend), ioc));
}

// Builds the upstream request from copies of r's fields, but the body is only borrowed: r must
// outlive the result. The length travels in contentLength instead of a header field.
OutRequest ReverseProxy::outRequest(const util::Request& r) const {
  OutRequest out;
  out.method = r.Method;
  // The request line goes on exactly as the client wrote it: no re-encoding of the path.
  out.target = r.RequestURI;
  out.host = HostOverride ? *HostOverride : (r.Host.empty() ? target_.Host : r.Host);
  out.header = r.Hdr;
  out.header.Del("Content-Length");
  removeHopByHop(out.header);
  // Te was just removed as hop-by-hop, so the client's untouched header is asked. Only "trailers"
  // is passed on; other Te values are dropped.
  if (hasToken(r.Hdr, "Te", "trailers")) out.header.Set("Te", "trailers");
  // Comes after the removal, so a client that lists X-Forwarded-For in Connection cannot strip the
  // entry added here.
  AppendForwardedFor(out.header, r.RemoteAddr);
  // A negative length means the size is unknown, and such a body is forwarded as well; only 0
  // means there is none.
  if (r.ContentLength != 0) {
    out.body = r.body.get();
    out.contentLength = r.ContentLength;
  }
  // A body can be read just once, so a request that carries one is not marked as repeatable,
  // whatever its method.
  out.replayable = out.body == nullptr && IdempotentMethod(r.Method);
  return out;
}

void ReverseProxy::ServeHTTP(util::ResponseWriter& w, util::Request& r) {
  std::string reqUpType = upgradeType(r.Hdr);
  if (!reqUpType.empty() && !printable(reqUpType)) {
    return proxyError(w, fmt::format("client tried to switch to invalid protocol {}", support::Quote(reqUpType)));
  }
  OutRequest out = outRequest(r);
  if (!reqUpType.empty()) {
    // outRequest stripped both fields as hop-by-hop; a requested switch needs them back on the
    // upstream connection.
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", reqUpType);
    out.upgrade = true;
  }

  auto res = transport_->RoundTrip(out);
  if (!res.ok()) return proxyError(w, res.error().Text());
  Response& resp = **res;
  // Has to be decided before the hop-by-hop fields are removed, because handleUpgrade compares the
  // upstream's Upgrade field with the requested one.
  if (resp.status == 101) return handleUpgrade(w, r, resp, reqUpType);

  removeHopByHop(resp.header);
  passHeader(w.Hdr(), resp.header);
  w.WriteHeader(resp.status);
  copyResponse(w, resp);
}

bool ReverseProxy::ServesAsync(const util::Request& r) const {
  return transport_->AsyncCapable() && upgradeType(r.Hdr).empty();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<bool> ReverseProxy::ServeAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) {
  // Returning false leaves w and r untouched, so the caller can still serve the request another
  // way.
  if (!ServesAsync(r)) co_return false;
  OutRequest out = outRequest(r);
  auto res = co_await transport_->RoundTripAsync(out, x.ioc, x.pool);
  if (!res.ok()) {
    if (res.error().As<NeedsBlocking>()) {
      // ServeHTTP starts over with its own OutRequest, which works only while r.body is still
      // unread. Waiting here keeps the captured references valid.
      co_await x.Blocking([&] { ServeHTTP(w, r); });
      co_return true;
    }
    proxyError(w, res.error().Text());
    co_return true;
  }
  AsyncResponse& resp = **res;
  if (resp.status == 101) {  // a switch the request did not ask for
    // The empty request type lets through only a 101 that names no protocol.
    if (std::string refusal = switchRefusal(resp.header, ""); !refusal.empty()) {
      proxyError(w, refusal);
      co_return true;
    }
    co_await switchAsync(w, resp);
    co_return true;
  }
  removeHopByHop(resp.header);
  passHeader(w.Hdr(), resp.header);
  w.WriteHeader(resp.status);
  co_await copyResponseAsync(w, resp);
  co_return true;
}

asio::awaitable<void> ReverseProxy::switchAsync(util::ResponseWriter& w, AsyncResponse& res) {
  auto* hj = dynamic_cast<util::Hijacker*>(&w);
  if (!hj) co_return proxyError(w, "can't switch protocols using non-Hijacker ResponseWriter", 500);
  // From here on w can no longer answer, so later failures close the client connection instead of
  // sending a status.
  auto client = hj->TakeOver();
  if (!client.ok()) co_return proxyError(w, "Hijack failed on protocol switch: " + client.error().Text(), 500);
  std::string leftover;
  auto backend = res.TakeUpgraded(leftover);
  if (!backend) co_return (*client)->Close();
  if (auto err = co_await (*client)->Write(switchHead(w, res.header, leftover))) {
    PR_LOG("response write: {}", err.Text());
    (*client)->Close();
    co_return;
  }
  Splice(std::move(*client), std::move(backend));
}

asio::awaitable<void> ReverseProxy::copyResponseAsync(util::ResponseWriter& w, AsyncResponse& res) {
  // fl stays null when the interval is 0 or the writer cannot flush; the loop then reads without a
  // deadline and never pushes.
  auto* fl = FlushInterval.count() != 0 ? dynamic_cast<util::Flusher*>(&w) : nullptr;
  // A body of known small length gets a buffer of its size: one of the copy size for every small
  // answer would cost more than the answer.
  size_t size = res.contentLength >= 0 ? std::clamp<size_t>(static_cast<size_t>(res.contentLength), 1, kCopyBuffer) : kCopyBuffer;
  // A length of 500 gives 500 bytes, an unknown or larger one than the copy size gives 32768, and
  // 0 still gives 1, so that a read of 0 bytes can only mean the end of the body.
  std::unique_ptr<char[]> buf(new char[size]);
  flushClock clock(FlushInterval);
  for (;;) {
    auto n = co_await res.Read(buf.get(), size, fl ? clock.ReadDeadline() : kNoDeadline);
    if (!n.ok()) {
      if (IsTimeout(n.error())) {  // the upstream went quiet: push what is buffered
        co_await fl->FlushAsync();
        clock.Flushed();
        // The timeout ended the wait, not the body; reading goes on without a deadline until the
        // next write starts a new interval.
        continue;
      }
      PR_LOG("httputil: ReverseProxy read error during body copy: {}", n.error().Text());
      // The status and perhaps part of the body are already out, so aborting is the only way to
      // show the client that the answer is incomplete.
      throw AbortHandler();
    }
    if (*n == 0) co_return;
    if (!(co_await w.WriteAsync(std::string_view(buf.get(), *n))).ok()) throw AbortHandler();
    if (fl && clock.Wrote()) co_await fl->FlushAsync();
  }
}
#pragma GCC diagnostic pop

// The blocking twin of copyResponseAsync, with the same rules for pushing and aborting; a change
// to one belongs in the other. It uses the full copy size whatever the length.
void ReverseProxy::copyResponse(util::ResponseWriter& w, Response& res) {
  auto* fl = FlushInterval.count() != 0 ? dynamic_cast<util::Flusher*>(&w) : nullptr;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  flushClock clock(FlushInterval);
  for (;;) {
    auto n = res.Read(buf.get(), kCopyBuffer, fl ? clock.ReadDeadline() : kNoDeadline);
    if (!n.ok()) {
      if (IsTimeout(n.error())) {  // the upstream went quiet: push what is buffered
        fl->Flush();
        clock.Flushed();
        continue;
      }
      PR_LOG("httputil: ReverseProxy read error during body copy: {}", n.error().Text());
      throw AbortHandler();
    }
    if (*n == 0) return;
    if (!w.Write(std::string_view(buf.get(), *n)).ok()) throw AbortHandler();
    if (fl && clock.Wrote()) fl->Flush();
  }
}

void ReverseProxy::handleUpgrade(util::ResponseWriter& w, util::Request&, Response& res, const std::string& reqType) {
  // The checks that can still end in a status come first; once Hijack succeeds, failures are at
  // most logged.
  if (std::string refusal = switchRefusal(res.header, reqType); !refusal.empty()) return proxyError(w, refusal);
  auto* hj = dynamic_cast<util::Hijacker*>(&w);
  if (!hj) return proxyError(w, "can't switch protocols using non-Hijacker ResponseWriter", 500);
  auto client = hj->Hijack();
  if (!client.ok()) return proxyError(w, "Hijack failed on protocol switch: " + client.error().Text(), 500);
  std::string leftover;
  auto backend = res.TakeUpgraded(leftover);
  if (!backend) return;
  if (auto err = (*client)->Write(switchHead(w, res.header, leftover))) {
    PR_LOG("response write: {}", err.Text());
    return;
  }
  Splice(std::move(*client), std::move(backend));
}

// Takes scheme and host from the target but path and query from the request, so a path in the
// target has no effect. Fills out, host and port for the caller; a missing port becomes 443 for
// "wss" and 80 otherwise.
DialOptions WebSocketProxy::dialOptions(util::URL& out, const util::Request& r, std::string& host, std::string& port) const {
  out = target_;
  out.Path = r.Url.Path;
  out.RawPath = r.Url.RawPath;
  out.RawQuery = r.Url.RawQuery;
  DialOptions d;
  host = out.Hostname();
  port = out.Port();
  if (port.empty()) port = out.Scheme == "wss" ? "443" : "80";
  if (out.Scheme == "wss") d.tls = tls_;
  return d;
}

std::string WebSocketProxy::upstreamRequest(const util::Request& r, const util::URL& out) const {
  // Unlike outRequest this keeps Connection and Upgrade, which the handshake needs. The three
  // fields deleted below describe a body, and none is sent.
  util::Header h = r.Hdr;
  AppendForwardedFor(h, r.RemoteAddr);
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", r.Method, out.RequestURI(), r.Host.empty() ? out.Host : r.Host);
  for (const char* k : {"Content-Length", "Transfer-Encoding", "Trailer"}) h.Del(k);
  for (const auto& [k, vs] : h.Map()) {
    for (const auto& v : vs) req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  return req;
}

void WebSocketProxy::ServeHTTP(util::ResponseWriter& w, util::Request& r) {
  util::URL out;
  std::string host, port;
  DialOptions d = dialOptions(out, r, host, port);
  // Dialing comes before the takeover, so that a failed dial can still be answered with a 500.
  auto backend = Dial(host, port, d);
  if (!backend.ok()) {
    util::WriteError(w, "Error forwarding request.", 500);
    PR_LOG("Error dialing websocket backend {}: {}", out.String(), backend.error().Text());
    return;
  }
  auto* hj = dynamic_cast<util::Hijacker*>(&w);
  if (!hj) return util::WriteError(w, "Not a hijacker?", 500);
  auto client = hj->Hijack();
  if (!client.ok()) {
    PR_LOG("Hijack error: {}", client.error().Text());
    return;
  }
  if (auto err = (*backend)->Write(upstreamRequest(r, out), kNoDeadline)) {
    PR_LOG("Error copying request to target: {}", err.Text());
    return;
  }
  // The upstream's answer to the handshake is not looked at here; it reaches the client as the
  // first bytes the splice copies.
  Splice(std::move(*client), std::move(*backend));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Follows the same order as ServeHTTP: dial, take over, send the handshake, splice. After TakeOver
// a failed write closes the client explicitly.
asio::awaitable<bool> WebSocketProxy::ServeAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) {
  util::URL out;
  std::string host, port;
  DialOptions d = dialOptions(out, r, host, port);
  auto backend = co_await DialAsync(x.ioc, host, port, d, x.pool);
  if (!backend.ok()) {
    co_await util::WriteErrorAsync(w, "Error forwarding request.", 500);
    PR_LOG("Error dialing websocket backend {}: {}", out.String(), backend.error().Text());
    co_return true;
  }
  auto* hj = dynamic_cast<util::Hijacker*>(&w);
  if (!hj) {
    co_await util::WriteErrorAsync(w, "Not a hijacker?", 500);
    co_return true;
  }
  auto client = hj->TakeOver();
  if (!client.ok()) {
    PR_LOG("Hijack error: {}", client.error().Text());
    co_return true;
  }
  if (auto err = co_await (*backend)->Write(upstreamRequest(r, out))) {
    PR_LOG("Error copying request to target: {}", err.Text());
    (*client)->Close();
    co_return true;
  }
  Splice(std::move(*client), std::move(*backend));
  co_return true;
}
#pragma GCC diagnostic pop

}  // namespace portreeve::upstream
