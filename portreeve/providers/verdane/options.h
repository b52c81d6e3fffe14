// The platform provider's option groups (cluster client, delegated authentication, delegated
// authorization), their command-line flags, and the configurations they turn into: cluster
// clients, token-review and subject-access-review clients, and the delegated authenticator's and
// authorizer's settings.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "portreeve/kube/client.h"
#include "portreeve/providers/verdane/delegation.h"
#include "portreeve/util/flagset.h"
#include "support/duration.h"
#include "support/error.h"

namespace portreeve::providers::verdane {

// The cluster client configuration of a kubeconfig file, or the in-cluster one when path is
// empty; rate 200 requests per second, burst 400.
support::Result<kube::Config> GetClientConfig(const std::string& kubeconfigPath);

struct KubeClientOptions {
  std::string RemoteKubeConfigFile;

  void AddFlags(util::FlagSet& fs);
  std::vector<support::Error> Validate() const { return {}; }
  // The cluster client of GetClientConfig(RemoteKubeConfigFile).
  support::Result<std::shared_ptr<kube::Client>> ToKubeClientConfig() const;
};

struct ClientCertAuthenticationOptions {
  std::string ClientCA;
};

struct RequestHeaderAuthenticationOptions {
  StringSlice UsernameHeaders;
  StringSlice GroupHeaders;
  StringSlice ExtraHeaderPrefixes;
  std::string ClientCAFile;
  StringSlice AllowedNames;

  std::vector<support::Error> Validate() const { return {}; }
  // None without a ClientCAFile.
  support::Result<std::optional<RequestHeaderConfig>> ToAuthenticationRequestHeaderConfig() const;
};

struct DelegatingAuthenticationOptions {
  std::string RemoteKubeConfigFile;
  support::Duration CacheTTL = std::chrono::minutes(2);
  ClientCertAuthenticationOptions ClientCert;
  RequestHeaderAuthenticationOptions RequestHeader;
  bool SkipInClusterLookup = false;

  void AddFlags(util::FlagSet& fs);
  std::vector<support::Error> Validate() const { return {}; }
  support::Result<DelegatingAuthenticatorConfig> ToAuthenticationConfig() const;
  support::Result<std::shared_ptr<ReviewClient>> newTokenAccessReview() const;
};

struct DelegatingAuthorizationOptions {
  std::string RemoteKubeConfigFile;
  support::Duration AllowCacheTTL = std::chrono::minutes(2);
  support::Duration DenyCacheTTL = std::chrono::seconds(5);

  void AddFlags(util::FlagSet& fs);
  std::vector<support::Error> Validate() const { return {}; }
  support::Result<DelegatingAuthorizerConfig> ToAuthorizationConfig() const;
  support::Result<std::shared_ptr<ReviewClient>> newSubjectAccessReview() const;
};

}  // namespace portreeve::providers::verdane
