// Delegated authentication and authorisation: a request authenticator that tries a trusted front
// proxy's user headers, a client certificate, then a bearer token (from "Authorization" or a
// WebSocket subprotocol) checked by the cluster's token reviews, and finally the anonymous user;
// and an authorizer that asks the cluster's subject access reviews. Both keep bounded result
// caches keyed by a keyed hash, and retry failed review calls with an exponential back-off.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "portreeve/kube/client.h"
#include "portreeve/util/certs.h"
#include "portreeve/util/http.h"
#include "support/error.h"

namespace portreeve::providers::verdane {

using Json = support::json::Json;
using StringSlice = std::vector<std::string>;

struct UserInfo {
  std::string Name;
  std::string UID;
  std::vector<std::string> Groups;
  std::map<std::string, std::vector<std::string>> Extra;
};

inline constexpr const char* kAnonymousUser = "system:anonymous";

class RequestAuthenticator {
 public:
  virtual ~RequestAuthenticator() = default;
  // The request's user; none when no method authenticated it and none rejected a credential.
  // An error means a presented credential was rejected.
  virtual support::Result<std::optional<UserInfo>> AuthenticateRequest(util::Request& r) = 0;
};

// The attributes of one authorization check.
struct Attributes {
  UserInfo User;
  std::string Verb;
  std::string Namespace;
  std::string APIGroup;
  std::string APIVersion;
  std::string Resource;
  std::string Subresource;
  std::string Name;
  bool ResourceRequest = false;
  std::string Path;  // non-resource requests
};

enum class Decision { Deny, Allow, NoOpinion };

struct AuthorizerResult {
  Decision decision = Decision::NoOpinion;
  std::string reason;
};

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual support::Result<AuthorizerResult> Authorize(const Attributes& a) = 0;
};

struct Backoff {
  std::chrono::milliseconds Duration{500};
  double Factor = 1.5;
  double Jitter = 0.2;
  int Steps = 5;
};

// Runs fn until it succeeds, fails with an error that is not worth another try
// (kube::IsRetryable), or the steps are used up; sleeps between tries as the back-off says.
support::Result<Json> withBackoff(const Backoff& b, const std::function<support::Result<Json>()>& fn);

// Creates review objects of one kind (token reviews or subject access reviews).
class ReviewClient {
 public:
  ReviewClient(std::shared_ptr<kube::Client> c, std::string path) : client_(std::move(c)), path_(std::move(path)) {}
  virtual ~ReviewClient() = default;
  virtual support::Result<Json> Create(const Json& review, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return client_->Create(path_, review, timeout);
  }

 private:
  std::shared_ptr<kube::Client> client_;
  std::string path_;
};

// A bounded cache of results that expire; keys are a keyed hash (HMAC-SHA256 under a random key
// of the cache's own) of the caller's key text, so no token is kept in memory as a key.
template <class V>
class ResultCache {
 public:
  explicit ResultCache(size_t capacity);
  std::optional<V> Get(const std::string& key);
  void Put(const std::string& key, V value, std::chrono::nanoseconds ttl);
  size_t Size() const;

 private:
  struct entry {
    std::string key;
    V value;
    std::chrono::steady_clock::time_point expires;
  };
  std::string hash(const std::string& key) const;

  size_t capacity_;
  std::string secret_;
  mutable std::mutex mu_;
  std::list<entry> lru_;  // most recently used first
  std::unordered_map<std::string, typename std::list<entry>::iterator> index_;
};

inline constexpr size_t kCacheCapacity = 4096;

struct RequestHeaderConfig {
  StringSlice UsernameHeaders;
  StringSlice GroupHeaders;
  StringSlice ExtraHeaderPrefixes;
  util::CertPool CAs;  // the front proxy's CA ("request-header")
  StringSlice AllowedClientNames;
};

struct DelegatingAuthenticatorConfig {
  bool Anonymous = true;
  std::shared_ptr<ReviewClient> TokenAccessReviewClient;
  Backoff WebhookRetryBackoff;
  std::chrono::nanoseconds CacheTTL{0};
  std::optional<util::CertPool> ClientCertificateCAs;  // "client-ca-bundle"
  std::optional<RequestHeaderConfig> RequestHeader;

  support::Result<std::shared_ptr<RequestAuthenticator>> New() const;
};

struct DelegatingAuthorizerConfig {
  std::shared_ptr<ReviewClient> SubjectAccessReviewClient;
  std::chrono::nanoseconds AllowCacheTTL{0};
  std::chrono::nanoseconds DenyCacheTTL{0};
  Backoff WebhookRetryBackoff;

  support::Result<std::shared_ptr<Authorizer>> New() const;
};

// The review objects the cluster receives.
Json newTokenReview(const std::string& token);
Json newSubjectAccessReview(const Attributes& a);

template <class V>
ResultCache<V>::ResultCache(size_t capacity) : capacity_(capacity), secret_(32, '\0') {
  RAND_bytes(reinterpret_cast<unsigned char*>(secret_.data()), static_cast<int>(secret_.size()));
}

template <class V>
std::string ResultCache<V>::hash(const std::string& key) const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), reinterpret_cast<const unsigned char*>(key.data()),
       key.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

template <class V>
std::optional<V> ResultCache<V>::Get(const std::string& key) {
  std::string h = hash(key);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(h);
  if (it == index_.end()) return std::nullopt;
  if (std::chrono::steady_clock::now() >= it->second->expires) {
    lru_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->value;
}

template <class V>
void ResultCache<V>::Put(const std::string& key, V value, std::chrono::nanoseconds ttl) {
  if (ttl.count() <= 0 || capacity_ == 0) return;
  std::string h = hash(key);
  auto expires = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ttl);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = index_.find(h); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.push_front(entry{h, std::move(value), expires});
  index_[h] = lru_.begin();
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

template <class V>
size_t ResultCache<V>::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.size();
}

}  // namespace portreeve::providers::verdane
