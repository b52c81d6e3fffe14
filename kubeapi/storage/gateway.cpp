#include "kubeapi/storage/gateway.h"

#include "support/json.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>

namespace kubeapi::storage {
namespace {

using support::Error;
using support::Result;
using nlohmann::json;

// etcd answers for one range can be large (a whole resource list), but never unbounded.
constexpr size_t kMaxAnswer = 512u << 20;
constexpr size_t kMaxWatchLine = 64u << 20;

struct Sink {
  std::string data;
  bool tooLarge = false;
};

size_t collect(char* p, size_t size, size_t n, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  if (s->data.size() + size * n > kMaxAnswer) {
    s->tooLarge = true;
    return 0;
  }
  s->data.append(p, size * n);
  return size * n;
}

// etcd's answers nest a few levels at most; anything deeper is not an answer of etcd. Null when
// the text is not JSON.
json parseAnswer(std::string_view text) {
  constexpr std::size_t kMaxAnswerDepth = 16;
  auto v = support::json::Parse(text, kMaxAnswerDepth);
  return v.ok() ? std::move(*v) : json();
}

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

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return Error::New("illegal base64 data");
  std::string out(3 * in.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return Error::New("illegal base64 data");
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad++;
  if (in.size() > 1 && in[in.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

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

Gateway::Gateway(Endpoint ep) : ep_(std::move(ep)) {}

Gateway::~Gateway() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Gateway::takeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Gateway::giveBack(void* h) {
  std::lock_guard lock(mu_);
  if (idle_.size() < 64) {
    idle_.push_back(h);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

void Gateway::configure(void* handle, const std::string& path) {
  CURL* h = static_cast<CURL*>(handle);
  curl_easy_setopt(h, CURLOPT_URL, (ep_.url + path).c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  if (!ep_.certFile.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, ep_.certFile.c_str());
  if (!ep_.keyFile.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, ep_.keyFile.c_str());
  if (!ep_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ep_.caFile.c_str());
}

Result<json> Gateway::Call(const std::string& path, const json& body) {
  CURL* h = static_cast<CURL*>(takeHandle());
  if (!h) return Error::New("etcd gateway: cannot make a client");
  curl_easy_reset(h);
  configure(h, path);
  std::string payload = body.dump();
  Sink sink;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  giveBack(h);
  if (sink.tooLarge) return Error::New("etcd gateway: answer larger than " + std::to_string(kMaxAnswer) + " bytes");
  if (rc != CURLE_OK) return Error::New(std::string("etcd gateway ") + path + ": " + curl_easy_strerror(rc));
  json answer = parseAnswer(sink.data);
  if (!answer.is_object())
    return Error::New("etcd gateway " + path + ": unreadable answer (status " + std::to_string(status) + ")");
  if (status != 200) {
    std::string msg = answer.value("message", answer.value("error", std::string("status ") + std::to_string(status)));
    return Error::New("etcd gateway " + path + ": " + msg);
  }
  return answer;
}

Error Gateway::Health() {
  CURL* h = static_cast<CURL*>(takeHandle());
  if (!h) return Error::New("etcd gateway: cannot make a client");
  curl_easy_reset(h);
  configure(h, "/health");
  Sink sink;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  CURLcode rc = curl_easy_perform(h);
  giveBack(h);
  if (rc != CURLE_OK) return Error::New(curl_easy_strerror(rc));
  json answer = parseAnswer(sink.data);
  if (answer.is_object() && answer.value("health", "") == "true") return Error();
  return Error::New("etcd not healthy: " + sink.data.substr(0, 200));
}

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

struct WatchState {
  std::string buffer;
  std::function<bool()> stopped;
  const std::function<bool(const std::vector<WatchEvent>&, int64_t)>* onEvents;
  Error err;
  bool done = false;
};

// Handles one JSON line of the watch stream; false ends the stream.
bool watchLine(WatchState& st, const std::string& line) {
  json msg = parseAnswer(line);
  if (!msg.is_object()) return true;
  if (msg.contains("error")) {
    st.err = Error::New("etcd watch: " + msg["error"].value("message", msg["error"].dump()));
    return false;
  }
  const json& r = msg.value("result", json::object());
  if (toInt(r.value("compact_revision", json("0"))) > 0) {
    st.err = Error::New("etcd watch: required revision has been compacted");
    return false;
  }
  if (r.value("canceled", false)) {
    st.err = Error::New("etcd watch canceled: " + r.value("cancel_reason", std::string()));
    return false;
  }
  auto events = r.find("events");
  if (events == r.end() || !events->is_array()) return true;
  std::vector<WatchEvent> out;
  for (const auto& e : *events) {
    WatchEvent ev;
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
  int64_t rev = headerRevision(r);
  return (*st.onEvents)(out, rev);
}

size_t watchWrite(char* p, size_t size, size_t n, void* userdata) {
  auto* st = static_cast<WatchState*>(userdata);
  st->buffer.append(p, size * n);
  size_t pos;
  while ((pos = st->buffer.find('\n')) != std::string::npos) {
    std::string line = st->buffer.substr(0, pos);
    st->buffer.erase(0, pos + 1);
    if (!watchLine(*st, line)) {
      st->done = true;
      return 0;
    }
  }
  if (st->buffer.size() > kMaxWatchLine) {
    st->err = Error::New("etcd watch: message too large");
    return 0;
  }
  return size * n;
}

int watchProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<WatchState*>(userdata);
  return st->stopped && st->stopped() ? 1 : 0;
}

}  // namespace

Error Gateway::Watch(const std::string& key, const std::string& rangeEnd, int64_t startRevision,
                     const std::function<bool(const std::vector<WatchEvent>&, int64_t)>& onEvents, std::function<bool()> stopped) {
  CURL* h = curl_easy_init();
  if (!h) return Error::New("etcd gateway: cannot make a client");
  configure(h, "/v3/watch");
  json create = {{"key", Base64Encode(key)}, {"prev_kv", true}};
  if (!rangeEnd.empty()) create["range_end"] = Base64Encode(rangeEnd);
  if (startRevision > 0) create["start_revision"] = std::to_string(startRevision);
  std::string payload = json{{"create_request", create}}.dump();
  WatchState st;
  st.stopped = stopped;
  st.onEvents = &onEvents;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, watchWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (st.err) return st.err;
  if (st.done || (stopped && stopped())) return Error();
  if (rc != CURLE_OK) return Error::New(std::string("etcd watch: ") + curl_easy_strerror(rc));
  return Error::New("etcd watch: stream ended");
}

}  // namespace kubeapi::storage
