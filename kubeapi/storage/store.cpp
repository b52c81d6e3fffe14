/*
 * Maps JSON objects to base64 etcd values and back, with one gateway call per operation except in
 * GuaranteedUpdate, which loops over a read and a conditional write. Create and Update put their
 * check and their write in a single etcd transaction, whose failure branch reads just enough to
 * tell the possible refusals apart. Refusals come back as errors carrying a StoreError code, while
 * gateway errors are passed on as they are. After a successful write, the revision in the answer's
 * header becomes the returned object's resourceVersion and is handed to the observer.
 */
#include "kubeapi/storage/store.h"

#include "support/base64.h"
#include "support/json.h"

namespace kubeapi::storage {
namespace {

using nlohmann::json;
using support::Base64Encode;
using support::Error;
using support::Result;

// The stored form carries no resourceVersion: the revision of the key is its version. The object
// is copied only when it has one to drop.
std::string encode(const json& obj) {
  auto meta = obj.find("metadata");
  if (meta != obj.end() && meta->is_object() && meta->contains("resourceVersion")) {
    json copy = obj;
    copy["metadata"].erase("resourceVersion");
    // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw out
    // of the write.
    return copy.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return obj.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The gateway sends the revision as a decimal string, so anything else counts as none. Zero stands
// for "no revision", and written() does not call the observer for it.
int64_t revisionOf(const json& answer) {
  auto h = answer.find("header");
  if (h == answer.end()) return 0;
  const json& r = h->value("revision", json("0"));
  if (!r.is_string()) return 0;
  const std::string& t = r.get_ref<const std::string&>();
  if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoll(t);
}

// Taken by value so that callers can move their object in; operator[] creates metadata when it is
// missing.
json withVersion(json obj, int64_t rev) {
  obj["metadata"]["resourceVersion"] = std::to_string(rev);
  return obj;
}

}  // namespace

Error CodeError(Code c, std::string text) { return Error::WithPayload(std::move(text), StoreError{c}); }

// An error without a StoreError payload matches no code.
bool IsCode(const Error& err, Code code) {
  const StoreError* e = err.As<StoreError>();
  return e && e->code == code;
}

// The key's modification revision overwrites any resourceVersion found in the stored text. Too
// deep a nesting is reported with the same error as malformed JSON.
Result<json> Store::Decode(const KeyValue& kv) {
  auto obj = support::json::Parse(kv.value, kMaxObjectDepth);
  if (!obj.ok() || !obj->is_object()) return Error::New("stored object under " + kv.key + " is not a JSON object");
  return withVersion(std::move(*obj), kv.modRevision);
}

Result<json> Store::Create(const std::string& key, json obj, const std::string& parent) {
  // The transaction is written as text: keys and value are base64, which JSON takes unescaped,
  // and the value is the largest part of every create.
  std::string k = Base64Encode(key);
  std::string value = Base64Encode(encode(obj));
  std::string txn;
  // The key appears twice and the parent up to twice, each base64 copy about 4/3 of the raw
  // length: a 30-byte parent takes 2 * 40 = 80 of the 120 bytes allowed. The constant covers the
  // literal text.
  txn.reserve(value.size() + 2 * k.size() + 4 * parent.size() + 320);
  // In etcd a key that does not exist has create_revision 0, so EQUAL 0 means absent and GREATER
  // 0, used for the parent, means present.
  txn += R"({"compare":[{"key":")" + k + R"(","result":"EQUAL","target":"CREATE","create_revision":"0"})";
  std::string p = parent.empty() ? "" : Base64Encode(parent);
  if (!parent.empty()) txn += R"(,{"key":")" + p + R"(","result":"GREATER","target":"CREATE","create_revision":"0"})";
  txn += R"(],"success":[{"request_put":{"key":")" + k + R"(","value":")";
  txn += value;
  txn += R"("}}])";
  // On failure, whether the parent is there tells the two refusals apart.
  if (!parent.empty()) txn += R"(,"failure":[{"request_range":{"key":")" + p + R"(","count_only":true}}])";
  txn += "}";
  auto answer = gw_.Call("/v3/kv/txn", std::move(txn));
  if (!answer.ok()) return answer.error();
  // The gateway leaves out fields that hold their default, so a missing "succeeded" is a refusal.
  if (!answer->value("succeeded", false)) {
    if (!parent.empty()) {
      const json& responses = answer->value("responses", json::array());
      const json& range = responses.is_array() && !responses.empty() && responses[0].is_object()
                              ? responses[0].value("response_range", json::object())
                              : json::object();
      // A zero count is left out as well, hence the default of "0"; the comparison below takes it
      // as a string or a number.
      const json& count = range.is_object() ? range.value("count", json("0")) : json("0");
      if (count == json("0") || count == json(0)) return CodeError(Code::NotFound, "parent not found");
    }
    return CodeError(Code::AlreadyExists, "already exists");
  }
  written(key, "", revisionOf(*answer));
  return withVersion(std::move(obj), revisionOf(*answer));
}

Result<json> Store::Get(const std::string& key) {
  auto r = gw_.Range(key);
  if (!r.ok()) return r.error();
  if (r->kvs.empty()) return CodeError(Code::NotFound, "not found");
  return Decode(r->kvs.front());
}

Result<ListResult> Store::List(const std::string& prefix) {
  auto r = gw_.Range(prefix, PrefixEnd(prefix));
  if (!r.ok()) return r.error();
  ListResult out;
  out.revision = r->revision;
  out.items.reserve(r->kvs.size());
  out.keys.reserve(r->kvs.size());
  // One object that does not decode fails the whole list. The key is moved out only after Decode,
  // which names it in its error, and items and keys stay parallel.
  for (auto& kv : r->kvs) {
    auto obj = Decode(kv);
    if (!obj.ok()) return obj.error();
    out.items.push_back(std::move(*obj));
    out.keys.push_back(std::move(kv.key));
  }
  return out;
}

Result<json> Store::Update(const std::string& key, json obj, int64_t expected) {
  std::string k = Base64Encode(key);
  // With expected 42 the write goes through only while the key's mod_revision is 42. Otherwise the
  // key merely has to exist, so Update never creates one.
  json cmp = expected > 0
                 ? json{{"key", k}, {"result", "EQUAL"}, {"target", "MOD"}, {"mod_revision", std::to_string(expected)}}
                 : json{{"key", k}, {"result", "GREATER"}, {"target", "CREATE"}, {"create_revision", "0"}};
  json txn = {
      {"compare", json::array({cmp})},
      {"success", json::array({{{"request_put", {{"key", k}, {"value", Base64Encode(encode(obj))}}}}})},
      {"failure", json::array({{{"request_range", {{"key", k}}}}})},
  };
  auto answer = gw_.Call("/v3/kv/txn", txn);
  if (!answer.ok()) return answer.error();
  if (answer->value("succeeded", false)) {
    written(key, "", revisionOf(*answer));
    return withVersion(std::move(obj), revisionOf(*answer));
  }
  // The failure branch read the key itself: a key that is still there means its revision differed,
  // and no kvs means it is gone.
  bool exists = false;
  for (const auto& r : answer->value("responses", json::array())) {
    const json& rr = r.value("response_range", json::object());
    if (rr.contains("kvs") && !rr["kvs"].empty()) exists = true;
  }
  if (!exists) return CodeError(Code::NotFound, "not found");
  return CodeError(Code::Conflict, "the object has been modified; please apply your changes to the latest version and try again");
}

// The change callback runs again on a fresh copy after each conflict, so it must work from its
// argument and tolerate repeated calls. Its own error ends the loop with nothing written.
Result<json> Store::GuaranteedUpdate(const std::string& key, const std::function<Result<json>(json)>& change) {
  for (int attempt = 0;; attempt++) {
    auto r = gw_.Range(key);
    if (!r.ok()) return r.error();
    if (r->kvs.empty()) return CodeError(Code::NotFound, "not found");
    auto current = Decode(r->kvs.front());
    if (!current.ok()) return current.error();
    auto next = change(*current);
    if (!next.ok()) return next.error();
    auto updated = Update(key, std::move(*next), r->kvs.front().modRevision);
    // Only a conflict is retried, up to 17 attempts in all (0 to 16); the last conflict is
    // returned to the caller.
    if (updated.ok() || !IsCode(updated.error(), Code::Conflict) || attempt >= 16) return updated;
  }
}

Result<json> Store::Delete(const std::string& key) {
  auto answer = gw_.Call("/v3/kv/deleterange", {{"key", Base64Encode(key)}, {"prev_kv", true}});
  if (!answer.ok()) return answer.error();
  // etcd answers a delete of an absent key with success, so the missing previous value is what
  // reveals it.
  const json& prev = answer->value("prev_kvs", json::array());
  if (prev.empty()) return CodeError(Code::NotFound, "not found");
  auto kv = Gateway::DecodeKV(prev.front());
  if (!kv.ok()) return kv.error();
  // Decode sets the revision of the last write; it is then replaced by the revision of the
  // deletion itself.
  auto obj = Decode(*kv);
  if (!obj.ok()) return obj.error();
  (*obj)["metadata"]["resourceVersion"] = std::to_string(revisionOf(*answer));
  written(key, "", revisionOf(*answer));
  return obj;
}

// The number of deleted keys is not looked at, so an empty range is also a success and is reported
// to the observer.
Error Store::DeletePrefix(const std::string& prefix) {
  std::string end = PrefixEnd(prefix);
  auto answer = gw_.Call("/v3/kv/deleterange", {{"key", Base64Encode(prefix)}, {"range_end", Base64Encode(end)}});
  if (!answer.ok()) return answer.error();
  written(prefix, end, revisionOf(*answer));
  return Error();
}

}  // namespace kubeapi::storage
