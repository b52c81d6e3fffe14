// The request handlers of the API server, apart from transport: discovery, the verbs on stored
// resources, subresources, watch and logs.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kubeapi/registry/registry.h"
#include "kubeapi/selectors/selectors.h"
#include "kubeapi/server/apiserver.h"
#include "kubeapi/server/http.h"
#include "kubeapi/server/tokens.h"
#include "kubeapi/storage/broadcaster.h"
#include "kubeapi/storage/cache.h"
#include "kubeapi/storage/store.h"

namespace kubeapi::server {

// Holds references and plain pointers to parts it does not own; registry, store, tokens, watches
// and caches must outlive it. Handle picks the handler, and the private methods do the verbs on
// top of the store.
class API {
 public:
  // Null tokens mean that no token is accepted or issued, and null caches that list and get read
  // the store directly.
  API(Options opts, registry::Registry& reg, storage::Store& store, const TokenIssuer* tokens = nullptr,
      storage::Broadcaster* watches = nullptr, storage::CacheSet* caches = nullptr)
      : opts_(std::move(opts)), reg_(reg), store_(store), tokens_(tokens), watches_(watches), caches_(caches) {}

  Response Handle(const Request& r);
  // Must succeed before the first Handle: it registers the stored CRDs, without which their
  // resources are answered with 404.
  support::Error Bootstrap();
  // The service account a bearer token stands for, while the account still exists.
  User AuthenticateToken(std::string_view token);

  // Helpers shared with watch and logs.
  static std::string StorageKey(const registry::ResourceType& rt, const std::string& ns, const std::string& name);
  static std::string StoragePrefix(const registry::ResourceType& rt, const std::string& ns);
  // Turns a stored object into the version of rt in place; writes go the other way through
  // convert::ToStorage.
  static void Present(const registry::ResourceType& rt, nlohmann::json& obj);
  storage::Store& store() { return store_; }
  // Needs the Broadcaster that the constructor allows to be null.
  storage::Broadcaster& watches() { return *watches_; }
  const Options& options() const { return opts_; }

 private:
  Response resource(const Request& r, const registry::ResourceType& rt, const std::string& ns, const std::string& name,
                    const std::string& sub);
  Response list(const Request& r, const registry::ResourceType& rt, const std::string& ns);
  Response get(const Request& r, const registry::ResourceType& rt, const std::string& ns, const std::string& name);
  Response create(const Request& r, const registry::ResourceType& rt, const std::string& ns);
  // status true replaces nothing but the status; false keeps the stored status of a type that has
  // the status subresource. patch takes the flag the same way.
  Response update(const Request& r, const registry::ResourceType& rt, const std::string& ns, const std::string& name,
                  bool status);
  Response patch(const Request& r, const registry::ResourceType& rt, const std::string& ns, const std::string& name,
                 bool status);
  Response remove(const Request& r, const registry::ResourceType& rt, const std::string& ns, const std::string& name);
  Response createToken(const Request& r, const registry::ResourceType& rt, const std::string& ns, const std::string& name);
  nlohmann::json reviewToken(const nlohmann::json& review);
  // Shared by AuthenticateToken and reviewToken, so a token review agrees with what the server
  // itself would accept.
  support::Result<TokenClaims> validToken(std::string_view token);
  // remove() calls this with depth 0 once the owner is gone from the store.
  void deleteDependents(const registry::ResourceType& owner, const nlohmann::json& obj, bool orphan, int depth);
  Response storeError(const support::Error& err, const registry::ResourceType& rt, const std::string& name);
  support::Error namespaceExists(const std::string& ns);
  void afterWrite(const registry::ResourceType& rt, const nlohmann::json& obj, bool deleted);
  // Reads for list and get: from the resource's cache when the server keeps one.
  support::Result<storage::ListResult> readList(const registry::ResourceType& rt, const std::string& ns, int64_t minRevision);
  // minRevision counts only when there are caches; a read straight from the store ignores it.
  support::Result<nlohmann::json> readObject(const registry::ResourceType& rt, const std::string& ns, const std::string& name,
                                             int64_t minRevision);

  Options opts_;
  registry::Registry& reg_;
  storage::Store& store_;
  const TokenIssuer* tokens_;
  storage::Broadcaster* watches_;
  storage::CacheSet* caches_;
};

// Parses the selectors of a request and checks the field labels the resource supports.
struct Selection {
  selectors::LabelSelector labels;
  selectors::FieldSelector fields;
  bool Matches(const nlohmann::json& obj) const;
};
support::Result<Selection> ParseSelection(const Request& r, const registry::ResourceType& rt);

bool WantsTable(const Request& r);

Response Watch(API& api, const Request& r, const registry::ResourceType& rt, const std::string& ns,
               const Selection& sel);
Response PodLog(API& api, const Request& r, const nlohmann::json& pod);

}  // namespace kubeapi::server
