/*
 * Works out who sent a request and whether a user may do something, by asking the cluster's review
 * API and remembering its answers. Authentication runs its methods in a fixed order and the first
 * user found wins; errors collected on the way matter only when no method finds a user. Each
 * method answers with a user, with nothing when its credential is absent, or with an error when it
 * is rejected. Both token sources share one verdict cache. Review calls go through withBackoff,
 * and only answered calls are cached.
 */
#include "portreeve/providers/verdane/delegation.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "support/base64.h"
#include "support/text.h"

namespace portreeve::providers::verdane {
namespace {

using X509Ptr = std::shared_ptr<X509>;

// The verdict of one token review; cached whatever it says.
struct tokenVerdict {
  bool authenticated = false;
  // Filled only when authenticated is true.
  UserInfo user;
  std::string error;  // the cluster's reason for refusing, if it gave one
};

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative char values,
  // which bytes above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Anything but an array gives an empty list, and elements that are not strings are skipped, so an
// odd reply from the cluster loses entries instead of failing.
std::vector<std::string> stringsOf(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string textOf(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A certificate store built once from a pool; verifies a presented chain for client use.
class chainVerifier {
 public:
  explicit chainVerifier(const util::CertPool& pool) : store_(pool.NewStore(), X509_STORE_free) {}

  // The verified leaf of the presented chain (DER, leaf first), or the verification error.
  support::Result<X509Ptr> Verify(const std::vector<std::string>& der) const {
    // The shared pointers own the parsed certificates, so the early return on a malformed one also
    // frees those parsed before it.
    std::vector<X509Ptr> certs;
    for (const auto& d : der) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(d.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
      if (!x) return support::Error::New("x509: malformed certificate");
      certs.emplace_back(x, X509_free);
    }
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // Starts at 1 because the leaf is the certificate being verified; the rest only help to build
    // the path and are not trust anchors. The stack borrows the pointers, which certs keeps alive.
    for (size_t i = 1; i < certs.size(); i++) sk_X509_push(untrusted, certs[i].get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // The chain must hold at least the leaf, as certs[0] is read here; both callers check
    // hasPeerCertificates first.
    X509_STORE_CTX_init(ctx, store_.get(), certs[0].get(), untrusted);
    // Makes verification refuse a certificate whose extensions do not permit client use, such as
    // one limited to servers.
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
    int ok = X509_verify_cert(ctx);
    // The code must be read before the context that holds it is freed.
    int code = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    // Frees the stack alone; freeing its elements too would release certificates that certs still
    // owns.
    sk_X509_free(untrusted);
    if (ok != 1) return support::Error::New(std::string("x509: ") + X509_verify_cert_error_string(code));
    return certs[0];
  }

 private:
  std::shared_ptr<X509_STORE> store_;
};

std::vector<std::string> nameEntries(X509* cert, int nid) {
  std::vector<std::string> out;
  X509_NAME* name = X509_get_subject_name(cert);
  // Each search resumes after index i, and a negative result ends the loop. With matching entries
  // at 1 and 2, i runs -1, 1, 2, -1.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0;) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    // A negative length means the conversion failed; the entry is skipped and utf8 is still null,
    // which OPENSSL_free accepts.
    if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

// Takes the first common name if the subject has several, and gives an empty string if it has
// none.
std::string commonName(X509* cert) {
  auto cn = nameEntries(cert, NID_commonName);
  return cn.empty() ? "" : cn.front();
}

bool hasPeerCertificates(const util::Request& r) { return r.TLS && !r.TLS->peerCertificates.empty(); }

// A trusted front proxy's user headers, accepted only with a client certificate from its CA.
class frontProxyAuthenticator {
 public:
  explicit frontProxyAuthenticator(const RequestHeaderConfig& c) : cfg_(c), verifier_(c.CAs) {}

  support::Result<std::optional<UserInfo>> Authenticate(util::Request& r) const {
    // Without a client certificate the user headers are not even read, since anyone could have
    // sent them.
    if (!hasPeerCertificates(r)) return std::optional<UserInfo>();
    auto leaf = verifier_.Verify(r.TLS->peerCertificates);
    if (!leaf.ok()) return leaf.error();
    // An empty list sets no limit on names: a certificate that verifies against the CA is then
    // enough.
    if (!cfg_.AllowedClientNames.empty()) {
      std::string cn = commonName(leaf->get());
      if (std::find(cfg_.AllowedClientNames.begin(), cfg_.AllowedClientNames.end(), cn) == cfg_.AllowedClientNames.end()) {
        return support::Error::New(fmt::format("x509: subject with cn={} is not in the allowed list", cn));
      }
    }
    UserInfo u;
    // The configured order is the priority: the first header with a value that is not blank names
    // the user, and later ones are not looked at.
    for (const auto& h : cfg_.UsernameHeaders) {
      if (std::string v(support::TrimBlanks(r.Hdr.Get(h))); !v.empty()) {
        u.Name = v;
        break;
      }
    }
    // Groups or extras without a user name identify nobody, so this method stands aside and leaves
    // the headers as they are.
    if (u.Name.empty()) return std::optional<UserInfo>();
    for (const auto& h : cfg_.GroupHeaders) {
      if (const auto* vs = r.Hdr.Values(h)) u.Groups.insert(u.Groups.end(), vs->begin(), vs->end());
    }
    std::vector<std::string> extraKeys;
    for (const auto& [key, values] : r.Hdr.Map()) {
      for (const auto& prefix : cfg_.ExtraHeaderPrefixes) {
        // Prefixes match without regard to case, and only the first matching prefix is used for a
        // header.
        if (lower(key).rfind(lower(prefix), 0) != 0) continue;
        auto name = util::PathUnescape(lower(key.substr(prefix.size())));
        // With the prefix "X-Remote-Extra-", the header "X-Remote-Extra-Acme%2FTeam" fills the key
        // "acme/team". If unescaping fails, the lowercased remainder is used as it stands.
        auto& slot = u.Extra[name.ok() ? name.value() : lower(key.substr(prefix.size()))];
        slot.insert(slot.end(), values.begin(), values.end());
        // Only noted here and deleted after the loop, so the header map is not changed while it is
        // being walked.
        extraKeys.push_back(key);
        break;
      }
    }
    // the headers have been consumed: they must not travel further
    for (const auto& h : cfg_.UsernameHeaders) r.Hdr.Del(h);
    for (const auto& h : cfg_.GroupHeaders) r.Hdr.Del(h);
    for (const auto& k : extraKeys) r.Hdr.Del(k);
    return std::optional<UserInfo>(std::move(u));
  }

 private:
  RequestHeaderConfig cfg_;
  chainVerifier verifier_;
};

// A client certificate from the client-certificate CA: the user is its common name, the groups
// its organisations.
class clientCertAuthenticator {
 public:
  explicit clientCertAuthenticator(const util::CertPool& cas) : verifier_(cas) {}

  support::Result<std::optional<UserInfo>> Authenticate(util::Request& r) const {
    if (!hasPeerCertificates(r)) return std::optional<UserInfo>();
    auto leaf = verifier_.Verify(r.TLS->peerCertificates);
    if (!leaf.ok()) return leaf.error();
    UserInfo u;
    u.Name = commonName(leaf->get());
    // A verified certificate without a common name is not an error; the next method gets its turn.
    if (u.Name.empty()) return std::optional<UserInfo>();
    u.Groups = nameEntries(leaf->get(), NID_organizationName);
    return std::optional<UserInfo>(std::move(u));
  }

 private:
  chainVerifier verifier_;
};

// Bearer tokens checked by token reviews, with the verdicts cached.
class tokenAuthenticator {
 public:
  tokenAuthenticator(std::shared_ptr<ReviewClient> client, Backoff backoff, std::chrono::nanoseconds ttl)
      : client_(std::move(client)), backoff_(backoff), ttl_(ttl), cache_(kCacheCapacity) {}

  support::Result<tokenVerdict> AuthenticateToken(const std::string& token) {
    // The cache lock is not held during the review call, so simultaneous misses for one token may
    // each send a review.
    if (auto hit = cache_.Get(token)) return *hit;
    auto resp = withBackoff(backoff_, [&] { return client_->Create(newTokenReview(token)); });
    if (!resp.ok()) return resp.error();  // a failed call says nothing about the token: not cached
    tokenVerdict v;
    const Json status = resp->value("status", Json::object());
    // A missing status or a missing "authenticated" counts as a refusal.
    v.authenticated = status.is_object() && status.value("authenticated", false);
    v.error = textOf(status, "error");
    if (v.authenticated) {
      const Json user = status.value("user", Json::object());
      v.user.Name = textOf(user, "username");
      v.user.UID = textOf(user, "uid");
      v.user.Groups = stringsOf(user.is_object() ? user.value("groups", Json()) : Json());
      if (user.is_object() && user.contains("extra") && user["extra"].is_object()) {
        for (const auto& [k, vs] : user["extra"].items()) v.user.Extra[k] = stringsOf(vs);
      }
    }
    // Refusals are kept as long as acceptances, so a change in the cluster may go unnoticed for up
    // to ttl_. A ttl of zero stores nothing, and every token is then reviewed afresh.
    cache_.Put(token, v, ttl_);
    return v;
  }

 private:
  std::shared_ptr<ReviewClient> client_;
  Backoff backoff_;
  std::chrono::nanoseconds ttl_;
  ResultCache<tokenVerdict> cache_;
};

// A refusal becomes an error rather than an empty result, which keeps a request with a bad token
// from falling through to the anonymous user.
support::Result<std::optional<UserInfo>> verdictToUser(const support::Result<tokenVerdict>& v) {
  if (!v.ok()) return v.error();
  if (!v->authenticated) return support::Error::New(v->error.empty() ? "invalid bearer token" : v->error);
  return std::optional<UserInfo>(v->user);
}

constexpr std::string_view kBearerProtocolPrefix = "base64url.bearer.authorization.k8s.io.";

class delegatingAuthenticator : public RequestAuthenticator {
 public:
  explicit delegatingAuthenticator(const DelegatingAuthenticatorConfig& c)
      : anonymous_(c.Anonymous), tokens_(c.TokenAccessReviewClient, c.WebhookRetryBackoff, c.CacheTTL) {
    if (c.RequestHeader) frontProxy_.emplace(*c.RequestHeader);
    if (c.ClientCertificateCAs) clientCert_.emplace(*c.ClientCertificateCAs);
  }

  support::Result<std::optional<UserInfo>> AuthenticateRequest(util::Request& r) override {
    // Errors are held back because a later method may still succeed: a user's certificate from the
    // client CA can fail the front proxy's check and then pass its own.
    std::vector<support::Error> errs;
    auto consider = [&](support::Result<std::optional<UserInfo>> res) -> std::optional<UserInfo> {
      if (!res.ok()) {
        errs.push_back(res.error());
        return std::nullopt;
      }
      return res.value();
    };
    if (frontProxy_) {
      if (auto u = consider(frontProxy_->Authenticate(r))) return u;
    }
    if (clientCert_) {
      if (auto u = consider(clientCert_->Authenticate(r))) return u;
    }
    if (auto u = consider(bearer(r))) return u;
    if (auto u = consider(webSocketBearer(r))) return u;
    // Reached only when no method found a user. One rejected credential is enough to rule out the
    // anonymous user.
    if (!errs.empty()) {
      if (errs.size() == 1) return errs.front();
      std::string all;
      // A single error was returned unchanged above; two become "[first, second]", with the first
      // as the cause.
      for (const auto& e : errs) all += (all.empty() ? "" : ", ") + e.Text();
      return support::Error::WithCause("[" + all + "]", errs.front());
    }
    if (!anonymous_) return std::optional<UserInfo>();
    return std::optional<UserInfo>(UserInfo{kAnonymousUser, "", {"system:unauthenticated"}, {}});
  }

 private:
  support::Result<std::optional<UserInfo>> bearer(util::Request& r) {
    std::string auth(support::TrimBlanks(r.Hdr.Get("Authorization")));
    if (auth.empty()) return std::optional<UserInfo>();
    size_t sp = auth.find(' ');
    // Another scheme, such as Basic, is not a rejected credential, so it yields no user and no
    // error.
    if (sp == std::string::npos || lower(auth.substr(0, sp)) != "bearer") return std::optional<UserInfo>();
    std::string token = auth.substr(sp + 1);
    // The token ends at the next blank: "Bearer abc def" gives "abc". Two blanks after the scheme
    // leave an empty token, which counts as none.
    if (size_t next = token.find(' '); next != std::string::npos) token.resize(next);
    if (token.empty()) return std::optional<UserInfo>();
    auto u = verdictToUser(tokens_.AuthenticateToken(token));
    if (u.ok() && u.value()) r.Hdr.Del("Authorization");  // the token stays with the proxy
    return u;
  }

  // Browsers cannot set an Authorization header on a WebSocket handshake, so the token arrives as
  // an entry in the list of offered subprotocols.
  support::Result<std::optional<UserInfo>> webSocketBearer(util::Request& r) {
    // Connection may be a list such as "keep-alive, Upgrade", hence the search instead of an
    // equality test.
    if (lower(r.Hdr.Get("Upgrade")) != "websocket" || lower(r.Hdr.Get("Connection")).find("upgrade") == std::string::npos) {
      return std::optional<UserInfo>();
    }
    const auto* headers = r.Hdr.Values("Sec-WebSocket-Protocol");
    if (!headers) return std::optional<UserInfo>();
    std::string token;
    // Kept apart from token because an entry with nothing after the prefix leaves token empty and
    // must still count as the one permitted.
    bool sawToken = false;
    std::vector<std::string> others;
    for (const auto& h : *headers) {
      for (const auto& part : support::Split(h, ',')) {
        std::string p(support::TrimBlanks(part));
        if (p.rfind(kBearerProtocolPrefix, 0) != 0) {
          if (!p.empty()) others.push_back(p);
          continue;
        }
        if (sawToken) return support::Error::New("multiple base64.bearer.authorization tokens specified");
        sawToken = true;
        std::string enc = p.substr(kBearerProtocolPrefix.size());
        // A base64 character carries 6 bits, so a single one left over cannot make a byte.
        if (enc.size() % 4 == 1) return support::Error::New("invalid base64.bearer.authorization token encoding");
        // Restores padding the client left out: 6 characters get (4 - 2) % 4 = 2 signs, while 8
        // get none thanks to the outer modulo.
        enc.append((4 - enc.size() % 4) % 4, '=');
        auto dec = support::Base64URLDecode(enc);
        if (!dec.ok()) return support::Error::New("invalid base64.bearer.authorization token encoding");
        token = dec.value();
      }
    }
    // The token entry is removed before the request goes on, so at least one real subprotocol has
    // to remain.
    if (!token.empty() && others.empty()) return support::Error::New("missing additional subprotocol");
    if (token.empty()) return std::optional<UserInfo>();
    auto u = verdictToUser(tokens_.AuthenticateToken(token));
    if (u.ok() && u.value()) {
      std::string joined;
      for (const auto& o : others) joined += (joined.empty() ? "" : ",") + o;
      // Writes back the other entries in their order: "a, <token entry>, b" becomes "a,b". This
      // happens only once the token is accepted.
      r.Hdr.Set("Sec-WebSocket-Protocol", joined);
    }
    return u;
  }

  bool anonymous_;
  std::optional<frontProxyAuthenticator> frontProxy_;
  std::optional<clientCertAuthenticator> clientCert_;
  tokenAuthenticator tokens_;
};

class delegatingAuthorizer : public Authorizer {
 public:
  explicit delegatingAuthorizer(const DelegatingAuthorizerConfig& c) : cfg_(c), cache_(kCacheCapacity) {}

  support::Result<AuthorizerResult> Authorize(const Attributes& a) override {
    Json review = newSubjectAccessReview(a);
    // The whole spec is the key, so anything that can affect the decision must be in it. The same
    // groups in another order make a separate entry.
    std::string key = review["spec"].dump();
    if (auto hit = cache_.Get(key)) return *hit;
    auto resp = withBackoff(cfg_.WebhookRetryBackoff, [&] { return cfg_.SubjectAccessReviewClient->Create(review); });
    // A failed call is no decision: it goes to the caller as an error and is not cached.
    if (!resp.ok()) return resp.error();
    const Json status = resp->value("status", Json::object());
    AuthorizerResult res;
    res.reason = textOf(status, "reason");
    // If neither flag is true, the decision stays at its default, NoOpinion.
    if (status.is_object() && status.value("allowed", false)) res.decision = Decision::Allow;
    else if (status.is_object() && status.value("denied", false)) res.decision = Decision::Deny;
    // NoOpinion shares the lifetime of Deny; only Allow has its own.
    cache_.Put(key, res, res.decision == Decision::Allow ? cfg_.AllowCacheTTL : cfg_.DenyCacheTTL);
    return res;
  }

 private:
  DelegatingAuthorizerConfig cfg_;
  ResultCache<AuthorizerResult> cache_;
};

}  // namespace

support::Result<Json> withBackoff(const Backoff& b, const std::function<support::Result<Json>()>& fn) {
  // One generator per thread, so concurrent callers need no lock around it.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double wait = std::chrono::duration<double>(b.Duration).count();
  support::Result<Json> last = support::Error::New("no attempt made");
  // Runs fn at least once, even when Steps is zero or negative.
  for (int step = 0; step < std::max(1, b.Steps); step++) {
    last = fn();
    if (last.ok() || !kube::IsRetryable(last.error())) return last;
    // Leaves before sleeping, as no try would follow the wait.
    if (step + 1 >= b.Steps) break;
    // Blocks the calling thread. Jitter only lengthens a wait and does not build up, since wait
    // itself grows by Factor alone. The defaults give four waits starting from 0.5, 0.75, 1.125
    // and 1.6875 seconds, each up to a fifth longer, so 4.1 to 4.9 seconds in total.
    std::this_thread::sleep_for(std::chrono::duration<double>(wait * (1 + b.Jitter * unit(rng))));
    wait *= b.Factor;
  }
  return last;
}

Json newTokenReview(const std::string& token) {
  return Json{{"apiVersion", "authentication.k8s.io/v1"}, {"kind", "TokenReview"}, {"spec", {{"token", token}}}};
}

// The spec built here is also the authorizer's cache key, so equal attributes must give equal
// text. Empty user details are left out.
Json newSubjectAccessReview(const Attributes& a) {
  Json spec = Json::object();
  spec["user"] = a.User.Name;
  if (!a.User.UID.empty()) spec["uid"] = a.User.UID;
  if (!a.User.Groups.empty()) spec["groups"] = a.User.Groups;
  if (!a.User.Extra.empty()) spec["extra"] = a.User.Extra;
  // Exactly one of the two attribute blocks is written; for a path request the resource fields are
  // ignored.
  if (a.ResourceRequest) {
    spec["resourceAttributes"] = {{"namespace", a.Namespace}, {"verb", a.Verb},         {"group", a.APIGroup},
                                  {"version", a.APIVersion},  {"resource", a.Resource}, {"subresource", a.Subresource},
                                  {"name", a.Name}};
  } else {
    spec["nonResourceAttributes"] = {{"path", a.Path}, {"verb", a.Verb}};
  }
  return Json{{"apiVersion", "authorization.k8s.io/v1"}, {"kind", "SubjectAccessReview"}, {"spec", spec}};
}

support::Result<std::shared_ptr<RequestAuthenticator>> DelegatingAuthenticatorConfig::New() const {
  // The client is required because bearer tokens are looked at whatever else is configured; the
  // front proxy and client certificates are optional.
  if (!TokenAccessReviewClient) return support::Error::New("no token review client");
  return std::shared_ptr<RequestAuthenticator>(std::make_shared<delegatingAuthenticator>(*this));
}

support::Result<std::shared_ptr<Authorizer>> DelegatingAuthorizerConfig::New() const {
  if (!SubjectAccessReviewClient) return support::Error::New("no subject access review client");
  // Each call builds an authorizer with a cache of its own, so decisions are shared only through
  // the returned pointer.
  return std::shared_ptr<Authorizer>(std::make_shared<delegatingAuthorizer>(*this));
}

}  // namespace portreeve::providers::verdane
