/*
 * Talks to etcd through its JSON gateway, with one HTTP client for single calls and watch streams.
 * Range and Put turn keys and values into base64 and go through Call, which reports transport
 * failures, unreadable answers and bad statuses as an Error; the answer's header gives the store's
 * revision. Watch posts a create request and stays until the stream ends, handing each line to
 * watchLine and each decoded batch to the caller's callback. DecodeKV serves both range answers
 * and watch events.
 */
#include "kubeapi/storage/gateway.h"

#include <chrono>
#include <thread>

#include "support/base64.h"
#include "support/json.h"

namespace kubeapi::storage {
namespace {

using support::Base64Decode;
using support::Base64Encode;
using support::Error;
using support::Result;
using nlohmann::json;
namespace hc = support::httpclient;
using namespace std::chrono_literals;

// etcd answers for one range can be large (a whole resource list), but never unbounded.
constexpr size_t kMaxAnswer = 512u << 20;
constexpr size_t kMaxWatchLine = 64u << 20;
constexpr auto kCallTimeout = 60000ms;
constexpr auto kHealthTimeout = 5000ms;

hc::Options clientOptions(const Endpoint& ep) {
  hc::Options o;
  o.tls.certFile = ep.certFile;
  o.tls.keyFile = ep.keyFile;
  o.tls.caFile = ep.caFile;
  o.proxyFromEnvironment = false;
  o.connectTimeout = 5000ms;
  o.timeout = kCallTimeout;
  o.maxBodyBytes = kMaxAnswer;
  // Each call is one request answered before the next: over HTTP/2 etcd's gateway takes about a
  // fifth longer per write than over HTTP/1.1 on a kept connection.
  o.http1Only = true;
  return o;
}

// etcd's answers nest a few levels at most; anything deeper is not an answer of etcd. Null when
// the text is not JSON.
json parseAnswer(std::string_view text) {
  constexpr std::size_t kMaxAnswerDepth = 16;
  auto v = support::json::Parse(text, kMaxAnswerDepth);
  return v.ok() ? std::move(*v) : json();
}

// The gateway writes 64-bit numbers as JSON strings: "15" gives 15. Text that is no number or
// overflows becomes 0, the same as an absent field, so 0 has to be read as unknown.
int64_t toInt(const json& v) {
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return 0;
}

int64_t headerRevision(const json& answer) {
  auto h = answer.find("header");
  if (h == answer.end() || !h->is_object()) return 0;
  return toInt(h->value("revision", json("0")));
}

// libcurl's short text for a transport failure, the error's own text for anything else.
std::string transportText(const Error& err) {
  const auto* t = err.As<hc::TransportError>();
  return t && t->code != 0 ? hc::CodeText(t->code) : err.Text();
}

hc::Request jsonPost(const std::string& url, std::string body) {
  hc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  return req;
}

}  // namespace

// Gives the end of the key range holding everything that begins with prefix, by raising the last
// byte: "/a/" becomes "/a0". A byte 0xff cannot be raised and is dropped, so an "a" followed by
// 0xff gives "b". When nothing is left the result is one zero byte, which etcd reads as no upper
// bound. The unsigned casts matter where char is signed, as bytes from 0x80 up would compare as
// negative.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

// Built from ep_, as ep is already moved from; this needs ep_ declared before http_ in the class.
Gateway::Gateway(Endpoint ep) : ep_(std::move(ep)), http_(clientOptions(ep_)) {}

Gateway::~Gateway() = default;

Result<json> Gateway::Call(const std::string& path, const json& body) { return Call(path, body.dump()); }

Result<json> Gateway::Call(const std::string& path, std::string body) {
  auto resp = http_.Do(support::Context::Background(), jsonPost(ep_.url + path, std::move(body)));
  if (!resp.ok()) {
    const auto* t = resp.error().As<hc::TransportError>();
    if (t && t->tooLarge) return Error::New("etcd gateway: answer larger than " + std::to_string(kMaxAnswer) + " bytes");
    return Error::New("etcd gateway " + path + ": " + transportText(resp.error()));
  }
  json answer = parseAnswer(resp->body);
  if (!answer.is_object())
    return Error::New("etcd gateway " + path + ": unreadable answer (status " + std::to_string(resp->status) + ")");
  // Checked after parsing because the reason is in the body: "message" wins over "error", and a
  // body with neither gives, for example, "status 503".
  if (resp->status != 200) {
    std::string msg = answer.value("message", answer.value("error", std::string("status ") + std::to_string(resp->status)));
    return Error::New("etcd gateway " + path + ": " + msg);
  }
  return answer;
}

Error Gateway::Health() {
  hc::Request req;
  req.url = ep_.url + "/health";
  req.timeout = kHealthTimeout;
  auto resp = http_.Do(support::Context::Background(), req);
  if (!resp.ok()) return Error::New(transportText(resp.error()));
  json answer = parseAnswer(resp->body);
  if (answer.is_object() && answer.value("health", "") == "true") return Error();
  return Error::New("etcd not healthy: " + resp->body.substr(0, 200));
}

// The gateway leaves out fields that hold their default, so a missing "value" is an empty value
// and a missing revision is 0. Base64 that does not decode is an error.
Result<KeyValue> Gateway::DecodeKV(const json& kv) {
  KeyValue out;
  auto key = Base64Decode(kv.value("key", ""));
  if (!key.ok()) return key.error();
  auto value = Base64Decode(kv.value("value", ""));
  if (!value.ok()) return value.error();
  out.key = std::move(*key);
  out.value = std::move(*value);
  out.createRevision = toInt(kv.value("create_revision", json("0")));
  out.modRevision = toInt(kv.value("mod_revision", json("0")));
  return out;
}

// An empty rangeEnd reads the one key, and a limit of 0 sends none. No match is a success with
// empty kvs, and revision is the store's, not that of a key. One entry that does not decode fails
// the whole read.
Result<RangeResult> Gateway::Range(const std::string& key, const std::string& rangeEnd, int64_t limit) {
  json body = {{"key", Base64Encode(key)}};
  if (!rangeEnd.empty()) body["range_end"] = Base64Encode(rangeEnd);
  if (limit > 0) body["limit"] = std::to_string(limit);
  auto answer = Call("/v3/kv/range", body);
  if (!answer.ok()) return answer.error();
  RangeResult out;
  out.revision = headerRevision(*answer);
  if (auto kvs = answer->find("kvs"); kvs != answer->end() && kvs->is_array()) {
    for (const auto& kv : *kvs) {
      auto d = DecodeKV(kv);
      if (!d.ok()) return d.error();
      out.kvs.push_back(std::move(*d));
    }
  }
  return out;
}

Result<int64_t> Gateway::Put(const std::string& key, const std::string& value) {
  auto answer = Call("/v3/kv/put", {{"key", Base64Encode(key)}, {"value", Base64Encode(value)}});
  if (!answer.ok()) return answer.error();
  return headerRevision(*answer);
}

namespace {

// Handles one JSON line of the watch stream; false ends the stream, with *err set when it failed.
bool watchLine(std::string_view line, const std::function<bool(const std::vector<WatchEvent>&, int64_t)>& onEvents,
               Error* err) {
  json msg = parseAnswer(line);
  if (!msg.is_object()) return true;
  if (msg.contains("error")) {
    *err = Error::New("etcd watch: " + msg["error"].value("message", msg["error"].dump()));
    return false;
  }
  const json& r = msg.value("result", json::object());
  // Must come before the canceled check: etcd also cancels a watch whose start was compacted, and
  // the Compacted payload is what lets the caller tell this case apart.
  if (toInt(r.value("compact_revision", json("0"))) > 0) {
    *err = Error::WithPayload("etcd watch: required revision has been compacted", Compacted{});
    return false;
  }
  if (r.value("canceled", false)) {
    *err = Error::New("etcd watch canceled: " + r.value("cancel_reason", std::string()));
    return false;
  }
  auto events = r.find("events");
  // A message without events, such as the confirmation that the watch was created, keeps the
  // stream going.
  if (events == r.end() || !events->is_array()) return true;
  std::vector<WatchEvent> out;
  for (const auto& e : *events) {
    WatchEvent ev;
    // PUT is the default type and is left out of the JSON, so a missing type means a write.
    ev.deleted = e.value("type", "") == "DELETE";
    auto kv = Gateway::DecodeKV(e.value("kv", json::object()));
    if (!kv.ok()) continue;
    ev.kv = std::move(*kv);
    if (e.contains("prev_kv")) {
      auto prev = Gateway::DecodeKV(e["prev_kv"]);
      if (prev.ok()) ev.prev = std::move(*prev);
    }
    out.push_back(std::move(ev));
  }
  return onEvents(out, headerRevision(r));
}

}  // namespace

// Blocks until the stream ends, and returns no error only when onEvents or stopped() ended it.
// stopped() is called from the polling thread while onEvents may be running, so state they share
// needs guarding. With a startRevision of 0, etcd begins with the changes from now on.
Error Gateway::Watch(const std::string& key, const std::string& rangeEnd, int64_t startRevision,
                     const std::function<bool(const std::vector<WatchEvent>&, int64_t)>& onEvents, std::function<bool()> stopped) {
  json create = {{"key", Base64Encode(key)}, {"prev_kv", true}};
  if (!rangeEnd.empty()) create["range_end"] = Base64Encode(rangeEnd);
  if (startRevision > 0) create["start_revision"] = std::to_string(startRevision);
  hc::Request req = jsonPost(ep_.url + "/v3/watch", json{{"create_request", create}}.dump());
  req.timeout = std::chrono::milliseconds(0);  // a stream: no time-out for the whole request

  // The stream ends when its context does; stopped() is asked about ten times a second, so that
  // stopping many feeds one after the other stays quick.
  auto stream = support::Context::WithCancel(support::Context::Background());
  std::thread poll([&] {
    while (!stream.ctx.WaitFor(100ms)) {
      if (stopped && stopped()) stream.cancel();
    }
  });
  Error lineErr;
  bool done = false;
  Error err;
  auto body = http_.Open(stream.ctx, req);
  if (!body.ok()) {
    err = body.error();
  } else {
    err = hc::ReadLines(**body, kMaxWatchLine, [&](std::string_view line) {
      if (watchLine(line, onEvents, &lineErr)) return true;
      done = true;
      return false;
    });
  }
  // Cancel before join: after a stream that ended by itself, the polling thread would otherwise go
  // on looping. The join must precede the return, as that thread uses locals by reference.
  stream.cancel();
  poll.join();
  // The order decides the result: a failure found in a message comes first, then a wanted stop,
  // whose cancel may also have left an error in err. A stream that merely ends is an error, so the
  // caller can tell it from a stop.
  if (lineErr) return lineErr;
  if (done || (stopped && stopped())) return Error();
  if (err && err.As<hc::LineTooLong>()) return Error::New("etcd watch: message too large");
  if (err) return Error::New("etcd watch: " + transportText(err));
  return Error::New("etcd watch: stream ended");
}

}  // namespace kubeapi::storage
