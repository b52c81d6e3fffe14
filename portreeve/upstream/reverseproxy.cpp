#include "portreeve/upstream/reverseproxy.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "portreeve/util/log.h"
#include "support/quote.h"
#include "support/text.h"

namespace portreeve::upstream {
namespace {

constexpr size_t kCopyBuffer = 32 << 10;

// Headers that concern one connection only and never pass a proxy.
const char* const kHopHeaders[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                   "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                                   "Upgrade"};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whether any comma-separated element of the header's values equals token (case-insensitively).
bool hasToken(const util::Header& h, std::string_view key, std::string_view token) {
  const auto* vs = h.Values(key);
  if (!vs) return false;
  for (const auto& v : *vs) {
    for (const auto& part : support::Split(v, ',')) {
      if (equalFold(trim(part), token)) return true;
    }
  }
  return false;
}

// The protocol a request or response switches to, "" when it asks for none.
std::string upgradeType(const util::Header& h) {
  if (!hasToken(h, "Connection", "upgrade")) return "";
  return h.Get("Upgrade");
}

void removeHopByHop(util::Header& h) {
  if (const auto* vs = h.Values("Connection")) {
    std::vector<std::string> named;
    for (const auto& v : *vs) {
      for (const auto& part : support::Split(v, ',')) {
        std::string f = trim(part);
        if (!f.empty()) named.push_back(f);
      }
    }
    for (const auto& f : named) h.Del(util::CanonicalHeaderKey(f));
  }
  for (const char* k : kHopHeaders) h.Del(k);
}

bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

void proxyError(util::ResponseWriter& w, const std::string& err, int status = 502) {
  PR_LOG("http: proxy error: {}", err);
  w.WriteHeader(status);
}

}  // namespace

void AppendForwardedFor(util::Header& h, const std::string& remoteAddr) {
  auto hp = util::SplitHostPort(remoteAddr);
  if (!hp.ok()) return;
  std::string ip = hp->host;
  if (const auto* prior = h.Values("X-Forwarded-For"); prior && !prior->empty()) {
    std::string joined;
    for (const auto& p : *prior) joined += p + ", ";
    ip = joined + ip;
  }
  h.Set("X-Forwarded-For", ip);
}

static void spliceNow(util::Conn& client, Stream& backend) {
  std::promise<void> first;
  std::once_flag once;
  auto finished = [&] { std::call_once(once, [&] { first.set_value(); }); };
  std::thread up([&] {
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      auto n = client.Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      if (backend.Write(std::string_view(buf.data(), *n), kNoDeadline)) break;
    }
    finished();
  });
  std::thread down([&] {
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      auto n = backend.Read(buf.data(), buf.size(), kNoDeadline);
      if (!n.ok() || *n == 0) break;
      if (client.Write(std::string_view(buf.data(), *n))) break;
    }
    finished();
  });
  first.get_future().wait();
  backend.Shutdown();
  client.Close();
  up.join();
  down.join();
}

void Splice(std::unique_ptr<util::Conn> client, std::unique_ptr<Stream> backend) {
  std::thread([c = std::shared_ptr<util::Conn>(std::move(client)), b = std::shared_ptr<Stream>(std::move(backend))] {
    spliceNow(*c, *b);
  }).detach();
}

void ReverseProxy::ServeHTTP(util::ResponseWriter& w, util::Request& r) {
  OutRequest out;
  out.method = r.Method;
  // The request line goes on exactly as the client wrote it: no re-encoding of the path.
  out.target = r.RequestURI;
  out.host = HostOverride ? *HostOverride : (r.Host.empty() ? target_.Host : r.Host);
  out.header = r.Hdr;
  out.header.Del("Content-Length");
  removeHopByHop(out.header);
  if (hasToken(r.Hdr, "Te", "trailers")) out.header.Set("Te", "trailers");
  std::string reqUpType = upgradeType(r.Hdr);
  if (!reqUpType.empty()) {
    if (!printable(reqUpType)) return proxyError(w, fmt::format("client tried to switch to invalid protocol {}", support::Quote(reqUpType)));
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", reqUpType);
    out.upgrade = true;
  }
  AppendForwardedFor(out.header, r.RemoteAddr);
  if (r.ContentLength != 0) {
    out.body = r.body.get();
    out.contentLength = r.ContentLength;
  }
  out.replayable = out.body == nullptr && IdempotentMethod(r.Method);

  auto res = transport_->RoundTrip(out);
  if (!res.ok()) return proxyError(w, res.error().Text());
  Response& resp = **res;
  if (resp.status == 101) return handleUpgrade(w, r, resp, reqUpType);

  removeHopByHop(resp.header);
  auto& h = w.Hdr();
  for (const auto& [k, vs] : resp.header.Map()) {
    for (const auto& v : vs) h.Add(k, v);
  }
  w.WriteHeader(resp.status);
  copyResponse(w, resp);
}

void ReverseProxy::copyResponse(util::ResponseWriter& w, Response& res) {
  auto* fl = FlushInterval.count() != 0 ? dynamic_cast<util::Flusher*>(&w) : nullptr;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  Deadline flushAt = kNoDeadline;
  for (;;) {
    auto n = res.Read(buf.get(), kCopyBuffer, flushAt);
    if (!n.ok()) {
      if (IsTimeout(n.error())) {  // the upstream went quiet: push what is buffered
        fl->Flush();
        flushAt = kNoDeadline;
        continue;
      }
      PR_LOG("httputil: ReverseProxy read error during body copy: {}", n.error().Text());
      throw AbortHandler();
    }
    if (*n == 0) return;
    if (!w.Write(std::string_view(buf.get(), *n)).ok()) throw AbortHandler();
    if (!fl) continue;
    auto now = Clock::now();
    if (FlushInterval.count() < 0) {
      fl->Flush();
    } else if (flushAt == kNoDeadline) {
      flushAt = now + FlushInterval;
    } else if (now >= flushAt) {
      fl->Flush();
      flushAt = kNoDeadline;
    }
  }
}

void ReverseProxy::handleUpgrade(util::ResponseWriter& w, util::Request&, Response& res, const std::string& reqType) {
  std::string resType = upgradeType(res.header);
  if (!printable(resType)) {
    return proxyError(w, fmt::format("backend tried to switch to invalid protocol {}", support::Quote(resType)));
  }
  if (!equalFold(reqType, resType)) {
    return proxyError(w, fmt::format("backend tried to switch protocol {} when {} was requested", support::Quote(resType),
                                     support::Quote(reqType)));
  }
  auto* hj = dynamic_cast<util::Hijacker*>(&w);
  if (!hj) return proxyError(w, "can't switch protocols using non-Hijacker ResponseWriter", 500);
  auto client = hj->Hijack();
  if (!client.ok()) return proxyError(w, "Hijack failed on protocol switch: " + client.error().Text(), 500);
  std::string leftover;
  auto backend = res.TakeUpgraded(leftover);
  if (!backend) return;
  auto& h = w.Hdr();
  for (const auto& [k, vs] : res.header.Map()) {
    for (const auto& v : vs) h.Add(k, v);
  }
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [k, vs] : h.Map()) {
    for (const auto& v : vs) head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  head += leftover;
  if (auto err = (*client)->Write(head)) {
    PR_LOG("response write: {}", err.Text());
    return;
  }
  Splice(std::move(*client), std::move(backend));
}

void WebSocketProxy::ServeHTTP(util::ResponseWriter& w, util::Request& r) {
  util::URL out = target_;
  out.Path = r.Url.Path;
  out.RawPath = r.Url.RawPath;
  out.RawQuery = r.Url.RawQuery;
  util::Header h = r.Hdr;
  AppendForwardedFor(h, r.RemoteAddr);

  DialOptions d;
  std::string host = out.Hostname();
  std::string port = out.Port();
  if (port.empty()) port = out.Scheme == "wss" ? "443" : "80";
  if (out.Scheme == "wss") d.tls = tls_;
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
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", r.Method, out.RequestURI(), r.Host.empty() ? out.Host : r.Host);
  for (const char* k : {"Content-Length", "Transfer-Encoding", "Trailer"}) h.Del(k);
  for (const auto& [k, vs] : h.Map()) {
    for (const auto& v : vs) req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  if (auto err = (*backend)->Write(req, kNoDeadline)) {
    PR_LOG("Error copying request to target: {}", err.Text());
    return;
  }
  Splice(std::move(*client), std::move(*backend));
}

}  // namespace portreeve::upstream
