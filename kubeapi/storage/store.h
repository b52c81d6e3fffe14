// Objects stored as JSON under etcd keys: create-if-absent and optimistic updates through etcd
// transactions, with the key's modification revision as the object's resourceVersion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kubeapi/storage/gateway.h"
#include "support/error.h"

namespace kubeapi::storage {

// The deepest nesting of an object: the API server refuses deeper bodies and patch results, and a
// stored value nested deeper is not decoded, so no walk of an object (copying, printing, tables,
// patching) ever sees more than this plus the few levels of a list or watch event around it.
inline constexpr std::size_t kMaxObjectDepth = 512;

enum class Code { NotFound, AlreadyExists, Conflict };
// Payload of the errors that map onto API statuses.
struct StoreError {
  Code code;
};
bool IsCode(const support::Error& err, Code code);
support::Error CodeError(Code code, std::string text);

struct ListResult {
  int64_t revision = 0;
  std::vector<nlohmann::json> items;
  std::vector<std::string> keys;  // the etcd key of each item, when read from etcd
};

class Store {
 public:
  explicit Store(Gateway& gw) : gw_(gw) {}

  // Told of every write that succeeded: the key written (or the first key of a deleted range and
  // the range's end) and the revision of the write. Set once, before the first write.
  using WriteObserver = std::function<void(const std::string& key, const std::string& rangeEnd, int64_t revision)>;
  void OnWrite(WriteObserver observer) { observer_ = std::move(observer); }

  // Writes obj under key unless the key exists (AlreadyExists). With a parent key, in the same
  // transaction, only while the parent exists (NotFound otherwise): one round trip to etcd, and no
  // window in which the parent can go between the check and the write.
  support::Result<nlohmann::json> Create(const std::string& key, nlohmann::json obj, const std::string& parent = "");
  support::Result<nlohmann::json> Get(const std::string& key);
  support::Result<ListResult> List(const std::string& prefix);
  // Replaces the object when its revision is still expected (0: whatever revision it has).
  support::Result<nlohmann::json> Update(const std::string& key, nlohmann::json obj, int64_t expected);
  // Reads, changes and writes back, retrying when another writer came in between.
  support::Result<nlohmann::json> GuaranteedUpdate(
      const std::string& key, const std::function<support::Result<nlohmann::json>(nlohmann::json)>& change);
  support::Result<nlohmann::json> Delete(const std::string& key);
  // Deletes every key below prefix.
  support::Error DeletePrefix(const std::string& prefix);

  // The object of a stored value, with resourceVersion set from the revision.
  static support::Result<nlohmann::json> Decode(const KeyValue& kv);
  Gateway& gateway() { return gw_; }

 private:
  void written(const std::string& key, const std::string& rangeEnd, int64_t revision) const {
    if (observer_ && revision > 0) observer_(key, rangeEnd, revision);
  }

  Gateway& gw_;
  WriteObserver observer_;
};

}  // namespace kubeapi::storage
