/*
 * Runs logins against the cluster's OAuth server and checks users and requests through its review
 * APIs. Bind, LoadDefaults and Complete prepare the provider in that order: flags, then parsed
 * reviews and paths, then the cluster client, the config map copy and, if there are delegate
 * paths, the authenticator and authorizer. A login uses GetLoginURL, GetRedeemURL, Redeem,
 * GetEmailAddress and ReviewUser, which draw their HTTP clients from the cache behind
 * newVerdaneClient. ValidateRequest is a separate route that admits a request by its own
 * credentials.
 */
#include "portreeve/providers/verdane/verdane.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "portreeve/providers/verdane/reviews.h"
#include "portreeve/util/file.h"
#include "portreeve/util/json.h"
#include "portreeve/util/log.h"
#include "support/text.h"

namespace portreeve::providers::verdane {
namespace {

constexpr auto kPlatformRequestTimeout = std::chrono::seconds(60);
constexpr auto kConfigMapResync = std::chrono::minutes(10);
// completeDelegation runs two probes in turn, so an unreachable cluster can delay start-up by
// roughly 20 seconds.
constexpr auto kProbeInterval = std::chrono::seconds(2);
constexpr auto kProbeTimeout = std::chrono::seconds(10);
constexpr size_t kMaxServiceAccountFile = 1 << 20;
// The dummy subject of the start-up probes.
constexpr const char* kProbeName = "TEST";

class defaultTripper : public kube::RoundTripper {
 public:
  support::Result<kube::ClientResponse> RoundTrip(const kube::ClientRequest& req,
                                                  std::optional<std::chrono::milliseconds>) override {
    return api::DefaultClient()->Do(req);
  }
};

// The file's text, or none when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  auto text = util::ReadFile(path, kMaxServiceAccountFile);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// The bearer token a request carries, so that log lines can hide it.
std::string bearerOf(const kube::ClientRequest& req) {
  std::string auth = req.header.Get("Authorization");
  // "Bearer " is 7 characters long, so "Bearer abc" gives abc; another scheme, or a different
  // letter case, gives an empty text.
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
}

// A text member of the discovery document as a URL.
support::Result<util::URL> endpointOf(const Json& doc, const char* member, const std::string& from) {
  auto it = doc.is_object() ? doc.find(member) : doc.end();
  if (!doc.is_object() || it == doc.end() || !it->is_string()) {
    return support::Error::New(fmt::format("No '{}' provided by {}: type assertion to string failed", member, from));
  }
  std::string text = it->get<std::string>();
  if (text.empty()) return support::Error::New(fmt::format("No '{}' provided by {}: <nil>", member, from));
  auto u = util::ParseURL(text);
  if (!u.ok()) return support::Error::New(fmt::format("Unable to parse '{}' from {}: {}", member, from, u.error().Text()));
  return u.value();
}

// Calls fn at once and then every interval until it succeeds or the time is up; each call may
// take only what is left of the time.
void probe(const std::function<support::Error(std::chrono::milliseconds)>& fn, const char* failure) {
  auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  for (;;) {
    auto began = std::chrono::steady_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - began);
    if (left.count() <= 0) return;
    auto err = fn(left);
    if (!err) return;
    PR_LOG("{}", fmt::format(fmt::runtime(failure), err.Text()));
    // Counted from the start of the attempt, so a slow call shortens the pause. If calls fail at
    // once, tries start at about 0, 2, 4, 6 and 8 seconds; the next would fall on the deadline, so
    // the loop ends without sleeping. The failure is only logged and start-up goes on.
    auto next = began + kProbeInterval;
    if (next >= deadline) return;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

std::shared_ptr<kube::RoundTripper> defaultClientTripper() { return std::make_shared<defaultTripper>(); }

// Builds an https address without a port, so the scheme's default 443 applies. An empty
// environment variable counts as unset. A host with a colon is taken as an IPv6 address and
// bracketed: fd00::1 becomes [fd00::1].
util::URL getKubeAPIURLWithPath(const std::string& path) {
  util::URL u;
  u.Scheme = "https";
  const char* env = std::getenv("KUBERNETES_SERVICE_HOST");
  std::string host = env && *env ? env : kInClusterAPIHost;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  u.Host = host;
  u.Path = path;
  return u;
}

// Sends one call and returns its JSON body; a failed transfer, a status outside 200 to 299 and a
// body that does not parse are all errors. Each log line is formatted first and then redacted as a
// whole, so that a token echoed in the error or the body is covered too.
support::Result<Json> request(const std::shared_ptr<kube::RoundTripper>& client, const kube::ClientRequest& req) {
  auto c = client ? client : defaultClientTripper();
  const std::string token = bearerOf(req);
  auto resp = c->Do(req);
  if (!resp.ok()) {
    PR_LOG("{}", redactToken(fmt::format("{} {} {}", req.method, req.url, resp.error().Text()), token));
    return resp.error();
  }
  PR_LOG("{}", redactToken(fmt::format("{} {} {} {}", resp->status, req.method, req.url, resp->body), token));
  if (resp->status < 200 || resp->status > 299) return support::Error::New(fmt::format("got {} {}", resp->status, resp->body));
  auto doc = util::ParseJSON(resp->body);
  if (!doc.ok()) return doc.error();
  return doc.value();
}

VerdaneProvider::VerdaneProvider() {
  // Lets ToAuthenticationConfig succeed without a client CA or request-header CA. The lifetimes
  // are set here, before Bind, because Bind registers the current values with the flags.
  AuthenticationOptions.SkipInClusterLookup = true;
  AuthenticationOptions.CacheTTL = std::chrono::minutes(2);
  AuthorizationOptions.AllowCacheTTL = std::chrono::minutes(2);
  AuthorizationOptions.DenyCacheTTL = std::chrono::seconds(5);
}

VerdaneProvider::~VerdaneProvider() {
  if (informer_) informer_->Stop();
}

// The flags are given addresses inside this provider, so it must stay in place until parsing is
// over. The groups do not clash because each names its kubeconfig flag differently.
void VerdaneProvider::Bind(util::FlagSet& flags) {
  KubeClientOptions.AddFlags(flags);
  AuthenticationOptions.AddFlags(flags);
  AuthorizationOptions.AddFlags(flags);
}

// Parses the configured texts into members and returns defaults for the login settings. Each text
// is stored as soon as it parses, so a failure on a later one leaves the earlier members changed.
// It must run before Complete, which decides on delegation by whether paths_ is empty.
support::Result<ProviderData> VerdaneProvider::LoadDefaults(const std::string& serviceAccount, const std::string& reviews,
                                                            const std::string& hostReviews, const std::string& delegateURLs) {
  if (!delegateURLs.empty()) {
    auto paths = parseResources(delegateURLs);
    if (!paths.ok()) return paths.error();
    paths_ = std::move(paths).value();
  }
  auto general = parseSubjectAccessReviews(reviews);
  if (!general.ok()) return general.error();
  reviews_ = std::move(general).value();
  auto byHost = parseSubjectAccessReviewsByHost(hostReviews);
  if (!byHost.ok()) return byHost.error();
  hostreviews_ = std::move(byHost).value();

  ProviderData d;
  d.Scope = kDefaultScope;
  if (!serviceAccount.empty()) {
    // The trim drops a trailing newline: namespace web and account proxy give
    // system:serviceaccount:web:proxy. Namespace and token are looked up separately, so one can be
    // defaulted without the other.
    if (auto ns = readSmallFile(ServiceAccountDir + "/namespace"); ns && !ns->empty()) {
      d.ClientID = "system:serviceaccount:" + std::string(support::TrimSpace(*ns)) + ":" + serviceAccount;
      PR_LOG("Defaulting client-id to {}", d.ClientID);
    }
    const std::string tokenPath = ServiceAccountDir + "/token";
    if (auto token = readSmallFile(tokenPath); token && !token->empty()) {
      d.ClientSecret = std::string(support::TrimSpace(*token));
      PR_LOG("Defaulting client-secret to service account token {}", tokenPath);
    }
  }
  // GetEmailAddress calls this address with the user's own token and reads the name from the
  // reply.
  d.ValidateURL = getKubeAPIURLWithPath(fmt::format("/apis/{}/v1/users/~", kUserAPIGroup));
  return d;
}

support::Error VerdaneProvider::Complete(const ProviderData& data, const std::optional<util::URL>& reviewURL) {
  util::URL review = reviewURL && !reviewURL->String().empty()
                         ? *reviewURL
                         : getKubeAPIURLWithPath(fmt::format("/apis/{}/v1/subjectaccessreviews", kAuthorizationAPIGroup));
  CopySettingsFrom(data);
  // Assigned after CopySettingsFrom, so the address chosen above stands whatever that call copies.
  ReviewURL = review;
  // Needed for the config map copy even without delegate paths, so a cluster configuration that
  // cannot be loaded fails Complete in either case.
  auto client = KubeClientOptions.ToKubeClientConfig();
  if (!client.ok()) return client.error();
  // Logins read the OAuth server's CA from this copy; the first synchronisation is not waited
  // for, so early logins may build their client without it.
  informer_ = std::make_shared<kube::ConfigMapInformer>(client.value(), kOAuthCertNamespace, kOAuthCertConfigMap,
                                                        std::chrono::duration_cast<std::chrono::seconds>(kConfigMapResync));
  informer_->Run();
  configMapLister_ = informer_;
  // Without delegate paths authenticator_ is not set here, and while it is null ValidateRequest
  // returns none.
  if (paths_.Len() == 0) return {};
  return completeDelegation();
}

// Builds each configuration and probes its API, then creates the authenticator and authorizer.
// Configuration errors stop start-up, while probe failures do not.
support::Error VerdaneProvider::completeDelegation() {
  PR_LOG("Delegation of authentication and authorization to Verdane is enabled for bearer tokens and client certificates.");
  auto authn = AuthenticationOptions.ToAuthenticationConfig();
  if (!authn.ok()) return support::Error::WithCause("unable to configure authenticator: " + authn.error().Text(), authn.error());
  probe(
      [&](std::chrono::milliseconds left) {
        // Only the error counts; the verdict on the dummy token is dropped. Capturing by reference
        // works because probe makes its calls before it returns.
        return authn->TokenAccessReviewClient->Create(newTokenReview(kProbeName), left).error();
      },
      "unable to retrieve authentication information for tokens: {}");
  auto authz = AuthorizationOptions.ToAuthorizationConfig();
  if (!authz.ok()) return support::Error::WithCause("unable to configure authorizer: " + authz.error().Text(), authz.error());
  probe(
      [&](std::chrono::milliseconds left) {
        Attributes a;
        a.User.Name = kProbeName;
        a.Verb = kProbeName;
        a.Resource = kProbeName;
        a.ResourceRequest = true;
        return authz->SubjectAccessReviewClient->Create(newSubjectAccessReview(a), left).error();
      },
      "unable to retrieve authorization information for users: {}");
  auto authenticator = authn->New();
  if (!authenticator.ok()) {
    return support::Error::WithCause("unable to configure authenticator: " + authenticator.error().Text(), authenticator.error());
  }
  auto authorizer = authz->New();
  if (!authorizer.ok()) {
    return support::Error::WithCause("unable to configure authorizer: " + authorizer.error().Text(), authorizer.error());
  }
  // Both members are set together once both exist, because ValidateRequest tests only
  // authenticator_ before it uses authorizer_.
  authenticator_ = authenticator.value();
  authorizer_ = authorizer.value();
  return {};
}

// Returns a transport whose roots are the CA files plus the OAuth server's certificate, reusing
// one while those inputs are unchanged. The key joins a hash of the files' metadata with the
// config map's resource version, so an updated map leads to a new client. Until the map has
// arrived the second part is empty, and its arrival changes the key.
support::Result<std::shared_ptr<kube::Transport>> VerdaneProvider::newVerdaneClient() {
  std::vector<std::string> cas = ReviewCAs.empty() ? std::vector<std::string>{ServiceAccountDir + "/ca.crt"} : ReviewCAs;
  auto key = util::GetFilesMetadataHash(cas);
  if (!key.ok()) return key.error();
  std::optional<kube::ConfigMap> cm = configMapLister_ ? configMapLister_->Get(kOAuthCertConfigMap) : std::nullopt;
  std::string cacheKey = key.value() + (cm ? cm->ResourceVersion : "");
  {
    // Held only for the lookup, so file reading and client building do not block other logins. Two
    // threads may build for the same key at once; the later one replaces the entry, and the
    // earlier client lives on through its shared pointer.
    std::lock_guard<std::mutex> lock(cacheMu_);
    if (auto it = httpClientCache_.find(cacheKey); it != httpClientCache_.end()) return it->second;
  }
  auto pool = util::GetCertPool(cas, ReviewCAs.empty());
  if (!pool.ok()) return pool.error();
  if (cm) {
    auto bundle = cm->Data.find(kOAuthCertKey);
    // A map without a usable bundle is logged, not fatal: the client still has the CA files. It is
    // cached under this version, and a corrected map has a new version and so gets a new client.
    if (bundle == cm->Data.end() || util::AppendCertsFromPEM(pool.value(), bundle->second) == 0) {
      PR_LOG("failed to add the oauth-server certificate to the Verdane client CA bundle");
    }
  }
  kube::TransportConfig tc;
  tc.roots = std::move(pool).value();
  tc.tlsDefaults = true;
  tc.proxyFromEnvironment = true;
  tc.timeout = kPlatformRequestTimeout;
  auto client = std::make_shared<kube::Transport>(std::move(tc));
  std::lock_guard<std::mutex> lock(cacheMu_);
  httpClientCache_[cacheKey] = client;
  return client;
}

size_t VerdaneProvider::clientCacheSize() const {
  std::lock_guard<std::mutex> lock(cacheMu_);
  return httpClientCache_.size();
}

// Takes the login and token addresses from the API server's discovery document. Both must pass, so
// GetLoginURL also fails when token_endpoint is missing or not https.
support::Result<std::pair<util::URL, util::URL>> VerdaneProvider::discoverVerdaneOAuth(
    const std::shared_ptr<kube::RoundTripper>& client) {
  const std::string endpoint = getKubeAPIURLWithPath("/.well-known/oauth-authorization-server").String();
  PR_LOG("Performing OAuth discovery against {}", endpoint);
  kube::ClientRequest req;
  req.url = endpoint;
  auto doc = request(client, req);
  if (!doc.ok()) return doc.error();
  auto login = endpointOf(doc.value(), "authorization_endpoint", endpoint);
  if (!login.ok()) return login.error();
  auto redeem = endpointOf(doc.value(), "token_endpoint", endpoint);
  if (!redeem.ok()) return redeem.error();
  // the client secret travels to this address
  if (redeem->Scheme != "https") {
    return support::Error::New(fmt::format("Refusing the 'token_endpoint' {} provided by {}: it is not https",
                                           redeem->String(), endpoint));
  }
  return std::make_pair(login.value(), redeem.value());
}

support::Result<util::URL> VerdaneProvider::configuredOrDiscovered(const std::optional<util::URL>& configured, bool login) {
  // A configured address wins without any network call; otherwise discovery runs anew on each
  // call.
  if (configured && !configured->String().empty()) return *configured;
  auto client = newVerdaneClient();
  if (!client.ok()) return client.error();
  auto urls = discoverVerdaneOAuth(client.value());
  if (!urls.ok()) return urls.error();
  return login ? urls->first : urls->second;
}

support::Result<util::URL> VerdaneProvider::GetLoginURL() { return configuredOrDiscovered(ConfigLoginURL, true); }

support::Result<util::URL> VerdaneProvider::GetRedeemURL() { return configuredOrDiscovered(ConfigRedeemURL, false); }

support::Result<SessionState> VerdaneProvider::Redeem(const util::URL& redeemURL, const std::string& redirectURI,
                                                      const std::string& code) {
  if (code.empty()) return support::Error::New("missing code");
  auto client = newVerdaneClient();
  if (!client.ok()) return client.error();
  auto transport = client.value();
  // The lambda holds its own shared pointer, so the transport lives as long as the function does,
  // even if the cache entry is replaced.
  return redeemWith(*this, [transport](const api::ClientRequest& req) { return transport->Do(req); }, redeemURL,
                    redirectURI, code);
}

support::Result<std::string> VerdaneProvider::GetEmailAddress(const SessionState& s) {
  if (!ValidateURL || ValidateURL->String().empty()) {
    std::string text = ValidateURL ? ValidateURL->String() : "";
    PR_LOG("failed building request {}", text);
    return support::Error::New("unable to build request to get user email info: no validate URL");
  }
  kube::ClientRequest req;
  req.url = ValidateURL->String();
  auto client = newVerdaneClient();
  if (!client.ok()) return client.error();
  req.header.Set("Authorization", "Bearer " + s.AccessToken);
  auto doc = request(client.value(), req);
  if (!doc.ok()) return support::Error::WithCause("unable to retrieve email address for user from token: " + doc.error().Text(), doc.error());
  const Json& d = doc.value();
  const Json* name = nullptr;
  if (d.is_object() && d.contains("metadata") && d["metadata"].is_object() && d["metadata"].contains("name")) {
    name = &d["metadata"]["name"];
  }
  if (!name || !name->is_string()) return support::Error::New("user information has no name field: type assertion to string failed");
  std::string n = name->get<std::string>();
  // A name that already holds an at sign is used as the address; a name such as alice gets the
  // cluster-local domain appended.
  if (n.find('@') != std::string::npos) return n;
  return n + "@" + kClusterLocalDomain;
}

// Posts the reviews for this host and then the general ones, with the user's token, and needs each
// to be allowed. With one host review and two general ones, up to three calls run in turn, and the
// first refusal or error ends them. With no reviews configured the result is success, provided a
// client could be built. The email only serves the log.
support::Error VerdaneProvider::ReviewUser(const std::string& email, const std::string& accessToken, const std::string& host) {
  std::vector<std::string> checks;
  if (auto it = hostreviews_.find(normaliseHost(host)); it != hostreviews_.end()) checks = it->second;
  checks.insert(checks.end(), reviews_.begin(), reviews_.end());
  auto client = newVerdaneClient();
  if (!client.ok()) return client.error();
  for (const auto& review : checks) {
    kube::ClientRequest req;
    req.method = "POST";
    req.url = ReviewURL ? ReviewURL->String() : "";
    if (req.url.empty()) {
      PR_LOG("failed building request {}", req.url);
      return support::Error::New("no review URL");
    }
    req.body = review;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Authorization", "Bearer " + accessToken);
    auto doc = request(client.value(), req);
    if (!doc.ok()) return doc.error();
    auto allowed = doc->is_object() ? doc->find("allowed") : doc->end();
    if (!doc->is_object() || allowed == doc->end() || !allowed->is_boolean()) {
      // A reply without a boolean "allowed" is an error of its own, distinct from a denial.
      return support::Error::New("type assertion to bool failed");
    }
    if (!allowed->get<bool>()) {
      PR_LOG("Permission denied for {} for check {}", email, review);
      return ErrPermissionDenied();
    }
  }
  return {};
}

// Signs in a request by its own bearer token or client certificate. None means that delegation is
// off, no prefix matches, no user was recognised or the decision was not Allow; an error means
// that authentication or authorization itself failed.
support::Result<std::optional<SessionState>> VerdaneProvider::ValidateRequest(util::Request& r) {
  if (!authenticator_) return std::optional<SessionState>();
  // Match returns a copy, so setting User below does not touch the shared table.
  auto [record, ok] = paths_.Match(r.Url.Path);
  if (!ok) {
    PR_LOG("no resource mapped path");
    return std::optional<SessionState>();
  }
  // read before authenticating: a token that authenticates is removed from the request
  const std::string auth = r.Hdr.Get("Authorization");
  auto user = authenticator_->AuthenticateRequest(r);
  if (!user.ok()) return user.error();
  if (!user.value()) return std::optional<SessionState>();
  record.User = *user.value();
  auto decision = authorizer_->Authorize(record);
  if (!decision.ok()) return decision.error();
  if (decision->decision != Decision::Allow) return std::optional<SessionState>();
  SessionState s;
  s.User = record.User.Name;
  s.Email = record.User.Name + "@" + kClusterLocalDomain;
  // A user recognised by certificate alone sends no bearer token, so AccessToken stays empty.
  if (auth.rfind("Bearer ", 0) == 0) s.AccessToken = auth.substr(7);
  return std::optional<SessionState>(std::move(s));
}

}  // namespace portreeve::providers::verdane
