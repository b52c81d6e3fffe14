#include "portreeve/handler.h"

#include "portreeve/portreeve.h"
#include "support/duration.h"

namespace portreeve {
namespace {

// Stand-in for the platform provider until it lands: it registers the provider's flags with
// their defaults and supplies the default scope; everything else keeps the default operations.
class interimPlatformProvider : public providers::PlatformProvider {
 public:
  void Bind(util::FlagSet& f) override {
    using namespace std::chrono;
    f.String(&kubeconfig_, "kubeconfig", "", "Path to a kubeconfig file pointing at the cluster that serves the Verdane API.");
    f.String(&authnKubeconfig_, "authentication-kubeconfig", "", "kubeconfig file pointing at the 'core' kubernetes server with enough rights to create tokenreviews.authentication.k8s.io.");
    f.Duration(&authnTTL_, "authentication-token-webhook-cache-ttl", minutes(2), "The duration to cache responses from the webhook token authenticator.");
    f.Var(std::make_shared<util::ListValue>(&usernameHeaders_, " "), "requestheader-username-headers", "List of request headers to inspect for usernames. X-Remote-User is common.");
    f.Var(std::make_shared<util::ListValue>(&groupHeaders_, " "), "requestheader-group-headers", "List of request headers to inspect for groups. X-Remote-Group is suggested.");
    f.Var(std::make_shared<util::ListValue>(&extraPrefixes_, " "), "requestheader-extra-headers-prefix", "List of request header prefixes to inspect. X-Remote-Extra- is suggested.");
    f.String(&requestHeaderCA_, "requestheader-client-ca-file", "", "Root certificate bundle to use to verify client certificates on incoming requests before trusting usernames in headers specified by --requestheader-username-headers.");
    f.Var(std::make_shared<util::ListValue>(&allowedNames_, " "), "requestheader-allowed-names", "List of client certificate common names to allow to provide usernames in headers specified by --requestheader-username-headers. If empty, any client certificate validated by the authorities in --requestheader-client-ca-file is allowed.");
    f.String(&authzKubeconfig_, "authorization-kubeconfig", "", "kubeconfig file pointing at the 'core' kubernetes server with enough rights to create subjectaccessreviews.authorization.k8s.io.");
    f.Duration(&allowTTL_, "authorization-webhook-cache-authorized-ttl", minutes(2), "The duration to cache 'authorized' responses from the webhook authorizer.");
    f.Duration(&denyTTL_, "authorization-webhook-cache-unauthorized-ttl", seconds(5), "The duration to cache 'unauthorized' responses from the webhook authorizer.");
  }
  void SetClientCAFile(const std::string& path) override { clientCA_ = path; }
  std::vector<std::string> GetReviewCAs() const override { return reviewCAs_; }
  void SetReviewCAs(std::vector<std::string> cas) override { reviewCAs_ = std::move(cas); }
  support::Result<providers::ProviderData> LoadDefaults(const std::string&, const std::string&, const std::string&,
                                                        const std::string&) override {
    providers::ProviderData d;
    d.Scope = "user:info user:check-access";
    return d;
  }
  support::Error Complete(const providers::ProviderData& data, const std::optional<util::URL>&) override {
    CopySettingsFrom(data);
    return {};
  }

 private:
  std::string kubeconfig_, authnKubeconfig_, authzKubeconfig_, requestHeaderCA_, clientCA_;
  support::Duration authnTTL_{}, allowTTL_{}, denyTTL_{};
  std::vector<std::string> usernameHeaders_, groupHeaders_, extraPrefixes_, allowedNames_, reviewCAs_;
};

}  // namespace

std::shared_ptr<util::Handler> newRequestHandler(Options& opts, const HandlerSettings& settings) {
  std::shared_ptr<Portreeve> p = NewPortreeve(opts, settings.validator);
  p->SignInMessage = settings.signInMessage;
  p->HtpasswdFile = settings.htpasswd;
  p->DisplayHtpasswdForm = settings.displayHtpasswdForm;
  return p;
}

std::shared_ptr<providers::PlatformProvider> newPlatformProvider() {
  return std::make_shared<interimPlatformProvider>();
}

}  // namespace portreeve
