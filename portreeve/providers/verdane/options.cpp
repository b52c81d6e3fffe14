/*
 * Turns command-line options into what the provider needs to reach a cluster: a plain client, and
 * settings for an authenticator and an authorizer that ask the cluster for decisions. AddFlags
 * ties flags to the fields of an option group, and after parsing the matching conversion method
 * reads those fields. The three groups all load their configuration through GetClientConfig and so
 * get the same rate limits, yet each has its own kubeconfig field and flag and may point at a
 * different cluster.
 */
#include "portreeve/providers/verdane/options.h"

#include <fmt/format.h>

namespace portreeve::providers::verdane {
namespace {

constexpr double kClientQPS = 200;
constexpr int kClientBurst = 400;

// Both the authenticator and the authorizer settings take this one value, so a change here alters
// the retries of token reviews and access reviews alike.
const Backoff kWebhookRetryBackoff{std::chrono::milliseconds(500), 1.5, 0.2, 5};

// Wraps the address of an option's own list so that parsing can fill the field directly; the
// option group must stay in place until parsing is over.
std::shared_ptr<support::FlagValue> stringSlice(StringSlice* s) { return std::make_shared<util::ListValue>(s, " "); }

// A cluster client whose transport stamps every request with an audit identifier.
support::Result<std::shared_ptr<ReviewClient>> reviewClient(const std::string& kubeconfig, const std::string& path) {
  auto cfg = GetClientConfig(kubeconfig);
  if (!cfg.ok()) return cfg.error();
  // Both review clients get this wrapper, while the client of ToKubeClientConfig is built without
  // it.
  auto client = std::make_shared<kube::Client>(cfg.value(), [](std::shared_ptr<kube::RoundTripper> t) {
    return kube::auditIDRountripper(std::move(t));
  });
  return std::make_shared<ReviewClient>(client, path);
}

}  // namespace

support::Result<kube::Config> GetClientConfig(const std::string& kubeconfigPath) {
  auto cfg = kubeconfigPath.empty() ? kube::InClusterConfig() : kube::LoadKubeConfigFile(kubeconfigPath);
  if (!cfg.ok()) return cfg.error();
  // Set after loading, so these limits replace whatever the loaded configuration came with.
  cfg->QPS = kClientQPS;
  cfg->Burst = kClientBurst;
  return cfg;
}

void KubeClientOptions::AddFlags(util::FlagSet& fs) {
  fs.String(&RemoteKubeConfigFile, "kubeconfig", RemoteKubeConfigFile,
            "Path to a kubeconfig file pointing at the cluster that serves the Verdane API.");
}

// Gives a ready client, not a configuration; VerdaneProvider::Complete passes it to the config map
// informer.
support::Result<std::shared_ptr<kube::Client>> KubeClientOptions::ToKubeClientConfig() const {
  auto cfg = GetClientConfig(RemoteKubeConfigFile);
  if (!cfg.ok()) return cfg.error();
  return std::make_shared<kube::Client>(cfg.value());
}

// The text and duration flags are given the field's current value along with its address, so a
// value assigned before this call, as in the VerdaneProvider constructor, is the one registered.
// ClientCert.ClientCA and SkipInClusterLookup get no flag here.
void DelegatingAuthenticationOptions::AddFlags(util::FlagSet& fs) {
  fs.String(&RemoteKubeConfigFile, "authentication-kubeconfig", RemoteKubeConfigFile,
            "kubeconfig file pointing at the 'core' kubernetes server with enough rights to create "
            "tokenreviews.authentication.k8s.io.");
  fs.Duration(&CacheTTL, "authentication-token-webhook-cache-ttl", CacheTTL,
              "The duration to cache responses from the webhook token authenticator.");
  fs.Var(stringSlice(&RequestHeader.UsernameHeaders), "requestheader-username-headers",
         "List of request headers to inspect for usernames. X-Remote-User is common.");
  fs.Var(stringSlice(&RequestHeader.GroupHeaders), "requestheader-group-headers",
         "List of request headers to inspect for groups. X-Remote-Group is suggested.");
  fs.Var(stringSlice(&RequestHeader.ExtraHeaderPrefixes), "requestheader-extra-headers-prefix",
         "List of request header prefixes to inspect. X-Remote-Extra- is suggested.");
  fs.String(&RequestHeader.ClientCAFile, "requestheader-client-ca-file", RequestHeader.ClientCAFile,
            "Root certificate bundle to use to verify client certificates on incoming requests before trusting "
            "usernames in headers specified by --requestheader-username-headers.");
  fs.Var(stringSlice(&RequestHeader.AllowedNames), "requestheader-allowed-names",
         "List of client certificate common names to allow to provide usernames in headers specified by "
         "--requestheader-username-headers. If empty, any client certificate validated by the authorities in "
         "--requestheader-client-ca-file is allowed.");
}

support::Result<std::optional<RequestHeaderConfig>> RequestHeaderAuthenticationOptions::ToAuthenticationRequestHeaderConfig() const {
  // Without a CA file the result is a success holding nothing, and the header and name lists are
  // ignored even when set.
  if (ClientCAFile.empty()) return std::optional<RequestHeaderConfig>();
  auto cas = util::GetCertPool({ClientCAFile}, false);
  if (!cas.ok()) return support::Error::Wrap("request-header", cas.error());
  return std::optional<RequestHeaderConfig>(
      RequestHeaderConfig{UsernameHeaders, GroupHeaders, ExtraHeaderPrefixes, cas.value(), AllowedNames});
}

support::Result<std::shared_ptr<ReviewClient>> DelegatingAuthenticationOptions::newTokenAccessReview() const {
  return reviewClient(RemoteKubeConfigFile, "/apis/authentication.k8s.io/v1/tokenreviews");
}

// The client is built first, so a bad kubeconfig is reported before any CA problem. With
// SkipInClusterLookup false both CA files must be named; with it true, as the provider sets it,
// either may be absent and the matching setting stays empty. A CA file that is named but cannot be
// loaded is an error in both cases.
support::Result<DelegatingAuthenticatorConfig> DelegatingAuthenticationOptions::ToAuthenticationConfig() const {
  auto client = newTokenAccessReview();
  if (!client.ok()) return client.error();
  if (ClientCert.ClientCA.empty() && !SkipInClusterLookup) return support::Error::New("no client ca-file config");
  if (RequestHeader.ClientCAFile.empty() && !SkipInClusterLookup) return support::Error::New("no request header config");
  auto rh = RequestHeader.ToAuthenticationRequestHeaderConfig();
  if (!rh.ok()) return rh.error();
  DelegatingAuthenticatorConfig cfg;
  if (!ClientCert.ClientCA.empty()) {
    auto cas = util::GetCertPool({ClientCert.ClientCA}, false);
    if (!cas.ok()) return support::Error::Wrap("client-ca-bundle", cas.error());
    cfg.ClientCertificateCAs = cas.value();
  }
  cfg.Anonymous = true;
  cfg.TokenAccessReviewClient = client.value();
  cfg.WebhookRetryBackoff = kWebhookRetryBackoff;
  cfg.CacheTTL = CacheTTL;
  cfg.RequestHeader = rh.value();
  return cfg;
}

void DelegatingAuthorizationOptions::AddFlags(util::FlagSet& fs) {
  fs.String(&RemoteKubeConfigFile, "authorization-kubeconfig", RemoteKubeConfigFile,
            "kubeconfig file pointing at the 'core' kubernetes server with enough rights to create "
            "subjectaccessreviews.authorization.k8s.io.");
  // Granted and refused answers have separate lifetimes: with the defaults a grant may be reused
  // for 2 minutes but a refusal for only 5 seconds, so a newly granted right takes effect soon.
  fs.Duration(&AllowCacheTTL, "authorization-webhook-cache-authorized-ttl", AllowCacheTTL,
              "The duration to cache 'authorized' responses from the webhook authorizer.");
  fs.Duration(&DenyCacheTTL, "authorization-webhook-cache-unauthorized-ttl", DenyCacheTTL,
              "The duration to cache 'unauthorized' responses from the webhook authorizer.");
}

support::Result<std::shared_ptr<ReviewClient>> DelegatingAuthorizationOptions::newSubjectAccessReview() const {
  return reviewClient(RemoteKubeConfigFile, "/apis/authorization.k8s.io/v1/subjectaccessreviews");
}

// Copies the fields as they are now, so flags must be parsed before this call; building the client
// is the only step that reports failure.
support::Result<DelegatingAuthorizerConfig> DelegatingAuthorizationOptions::ToAuthorizationConfig() const {
  auto client = newSubjectAccessReview();
  if (!client.ok()) return client.error();
  DelegatingAuthorizerConfig cfg;
  cfg.SubjectAccessReviewClient = client.value();
  cfg.AllowCacheTTL = AllowCacheTTL;
  cfg.DenyCacheTTL = DenyCacheTTL;
  cfg.WebhookRetryBackoff = kWebhookRetryBackoff;
  return cfg;
}

}  // namespace portreeve::providers::verdane
