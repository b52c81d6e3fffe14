// A client of etcd's v3 JSON gateway (range, put, txn, deleterange, watch) over HTTPS with a client
// certificate, on the shared HTTP client (connections kept and reused, never through a proxy).
// etcd speaks gRPC natively; its JSON gateway lets us reach it over plain HTTP, at the cost of
// base64 keys and values and 64-bit integers written as strings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"
#include "support/httpclient/client.h"

namespace kubeapi::storage {

struct Endpoint {
  std::string url;         // "https://localhost:2379"
  std::string certFile;    // client certificate, empty for none
  std::string keyFile;
  std::string caFile;      // trusted CA for the server, empty for the system store
};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
};

struct RangeResult {
  int64_t revision = 0;  // the store revision the answer reflects
  std::vector<KeyValue> kvs;
};

struct WatchEvent {
  bool deleted = false;
  KeyValue kv;
  std::optional<KeyValue> prev;
};

// The smallest key above every key that starts with prefix (etcd's range_end for a prefix).
std::string PrefixEnd(std::string_view prefix);

class Gateway {
 public:
  explicit Gateway(Endpoint ep);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // POSTs a JSON body to a gateway path and parses the answer.
  support::Result<nlohmann::json> Call(const std::string& path, const nlohmann::json& body);
  // The same with the body already in its JSON text form.
  support::Result<nlohmann::json> Call(const std::string& path, std::string body);
  // GET /health; ok when etcd reports itself healthy.
  support::Error Health();

  support::Result<RangeResult> Range(const std::string& key, const std::string& rangeEnd = "", int64_t limit = 0);
  // Writes key unconditionally; returns the new revision.
  support::Result<int64_t> Put(const std::string& key, const std::string& value);

  // Streams the changes of [key, rangeEnd) from startRevision until stopped() holds (asked about
  // ten times a second), the callback returns false, or the stream fails. A compacted start revision
  // is an error carrying Compacted.
  support::Error Watch(const std::string& key, const std::string& rangeEnd, int64_t startRevision,
                       const std::function<bool(const std::vector<WatchEvent>&, int64_t revision)>& onEvents,
                       std::function<bool()> stopped);

  static support::Result<KeyValue> DecodeKV(const nlohmann::json& kv);

 private:
  Endpoint ep_;
  support::httpclient::Client http_;
};

// The payload of Watch's error for a start revision that etcd has compacted away.
struct Compacted {};

}  // namespace kubeapi::storage
