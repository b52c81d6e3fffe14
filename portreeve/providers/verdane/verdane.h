// The Verdane platform provider: OAuth against the platform's own OAuth server (endpoints found by
// discovery at the API server), the user behind a token from the current-user API, the login
// access reviews, the platform HTTP clients (cached by the CA files' metadata and the watched
// OAuth serving-certificate configuration map), and the delegated checks of bearer tokens and
// client certificates on configured path prefixes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "portreeve/kube/informer.h"
#include "portreeve/kube/transport.h"
#include "portreeve/providers/provider.h"
#include "portreeve/providers/verdane/delegation.h"
#include "portreeve/providers/verdane/options.h"
#include "portreeve/providers/verdane/paths.h"
#include "support/json.h"

namespace portreeve::providers::verdane {

// Names the platform fixes and that the provider chooses.
inline constexpr const char* kUserAPIGroup = "user.verdane.io";
inline constexpr const char* kAuthorizationAPIGroup = "authorization.verdane.io";
inline constexpr const char* kInClusterAPIHost = "kubernetes.default.svc";
inline constexpr const char* kClusterLocalDomain = "cluster.local";
inline constexpr const char* kDefaultScope = "user:info user:check-access";
inline constexpr const char* kOAuthCertNamespace = "verdane-config-managed";
inline constexpr const char* kOAuthCertConfigMap = "oauth-serving-cert";
inline constexpr const char* kOAuthCertKey = "ca-bundle.crt";

// The process-wide default HTTP client as a transport (requests without a client of their own).
std::shared_ptr<kube::RoundTripper> defaultClientTripper();

// "https://" + the API host ($KUBERNETES_SERVICE_HOST, bracketed when it holds ":", else the
// in-cluster service name) + path; no port.
util::URL getKubeAPIURLWithPath(const std::string& path);

// Sends req through client (the default client when null), logs the answer, and gives its body
// as JSON for a 2xx status.
support::Result<Json> request(const std::shared_ptr<kube::RoundTripper>& client, const kube::ClientRequest& req);

class VerdaneProvider : public PlatformProvider {
 public:
  VerdaneProvider();
  ~VerdaneProvider() override;

  // PlatformProvider
  void Bind(util::FlagSet& flags) override;
  void SetClientCAFile(const std::string& path) override { AuthenticationOptions.ClientCert.ClientCA = path; }
  std::vector<std::string> GetReviewCAs() const override { return ReviewCAs; }
  void SetReviewCAs(std::vector<std::string> cas) override { ReviewCAs = std::move(cas); }
  support::Result<ProviderData> LoadDefaults(const std::string& serviceAccount, const std::string& reviews,
                                             const std::string& hostReviews, const std::string& delegateURLs) override;
  support::Error Complete(const ProviderData& data, const std::optional<util::URL>& reviewURL) override;

  // Provider
  support::Result<util::URL> GetLoginURL() override;
  support::Result<util::URL> GetRedeemURL() override;
  support::Result<SessionState> Redeem(const util::URL& redeemURL, const std::string& redirectURI,
                                       const std::string& code) override;
  support::Result<std::string> GetEmailAddress(const SessionState& s) override;
  support::Error ReviewUser(const std::string& email, const std::string& accessToken, const std::string& host) override;
  support::Result<std::optional<SessionState>> ValidateRequest(util::Request& r) override;

  // The platform HTTP client for one login step.
  support::Result<std::shared_ptr<kube::Transport>> newVerdaneClient();
  // The authorization and token endpoints of the discovery document.
  support::Result<std::pair<util::URL, util::URL>> discoverVerdaneOAuth(const std::shared_ptr<kube::RoundTripper>& client);

  std::optional<util::URL> ReviewURL;
  std::vector<std::string> ReviewCAs;
  verdane::DelegatingAuthenticationOptions AuthenticationOptions;
  verdane::DelegatingAuthorizationOptions AuthorizationOptions;
  verdane::KubeClientOptions KubeClientOptions;
  // Where the service account's files are (tests point it elsewhere).
  std::string ServiceAccountDir = kube::kServiceAccountDir;

  // Test views: the number of platform clients built, and whether the configuration map's copy
  // has been listed once.
  size_t clientCacheSize() const;
  bool configMapSynced() const { return informer_ && informer_->HasSynced(); }

 private:
  support::Error completeDelegation();
  // The configured endpoint, else the discovered authorization (login) or token endpoint.
  support::Result<util::URL> configuredOrDiscovered(const std::optional<util::URL>& configured, bool login);

  std::shared_ptr<RequestAuthenticator> authenticator_;
  std::shared_ptr<Authorizer> authorizer_;
  std::shared_ptr<kube::ConfigMapInformer> informer_;
  std::shared_ptr<const kube::ConfigMapLister> configMapLister_;
  std::vector<std::string> reviews_;
  recordsByPath paths_;
  std::map<std::string, std::vector<std::string>> hostreviews_;
  mutable std::mutex cacheMu_;
  std::map<std::string, std::shared_ptr<kube::Transport>> httpClientCache_;
};

}  // namespace portreeve::providers::verdane
