// Service-account tokens: authentication of bearer tokens, token reviews and token requests.
#include "kubeapi/server/api.h"

#include <ctime>
#include <string>
#include <vector>

#include "kubeapi/server/objects.h"
#include "kubeapi/server/protobuf.h"
#include "kubeapi/server/status.h"

namespace kubeapi::server {

using nlohmann::json;
using registry::ResourceType;
using support::Error;
using support::Result;

namespace {

constexpr int64_t kDefaultTokenSeconds = 3600;
constexpr int64_t kMinTokenSeconds = 600;
// Widened before the shift, as 1 << 32 does not fit an int. The limit also keeps now + seconds far
// from overflow in createToken.
constexpr int64_t kMaxTokenSeconds = int64_t{1} << 32;

}  // namespace

Result<TokenClaims> API::validToken(std::string_view token) {
  if (!tokens_) return Error::New("service-account tokens are not served");
  // The server's own issuer is the audience asked for, so a token requested for "billing" alone is
  // refused here, while one requested without audiences passes, as createToken puts the issuer in.
  auto claims = tokens_->Verify(token, static_cast<int64_t>(std::time(nullptr)), {tokens_->Issuer()});
  if (!claims.ok()) return claims.error();
  // A token lives no longer than its service account: one deleted, or deleted and made again under
  // the same name, voids it.
  auto saType = reg_.Find("", "v1", "serviceaccounts");
  // Read from the store, not the cache, so a deleted account voids its tokens with the next
  // request.
  auto sa = store_.Get(StorageKey(*saType, claims->namespace_, claims->serviceAccount));
  if (!sa.ok() || metaString(*sa, "uid") != claims->serviceAccountUID)
    return Error::New("invalid bearer token, service account " + claims->namespace_ + "/" + claims->serviceAccount + " is gone");
  return claims;
}

namespace {
// Builds the identity for both authentication and reviews. An account in "dev" is in the groups
// "system:serviceaccounts", "system:serviceaccounts:dev" and "system:authenticated".
User serviceAccountUser(const TokenClaims& c) {
  return User{true, c.Subject(), {"system:serviceaccounts", "system:serviceaccounts:" + c.namespace_, "system:authenticated"}};
}
}  // namespace

// A refused token gives a default User, without the reason; reviewToken reports it.
User API::AuthenticateToken(std::string_view token) {
  auto claims = validToken(token);
  return claims.ok() ? serviceAccountUser(*claims) : User{};
}

// Gives the status of the review, not the review. A missing or non-string token is simply not
// authenticated; an error text is added only when a token was checked and refused.
json API::reviewToken(const json& review) {
  const json& spec = review.value("spec", json::object());
  const json& token = spec.is_object() ? spec.value("token", json()) : json();
  if (!token.is_string()) return {{"authenticated", false}};
  auto claims = validToken(token.get<std::string>());
  if (!claims.ok()) return {{"authenticated", false}, {"error", claims.error().Text()}};
  User user = serviceAccountUser(*claims);
  return {{"authenticated", true},
          {"user", {{"username", user.name}, {"uid", claims->serviceAccountUID}, {"groups", user.groups}}},
          {"audiences", json::array({tokens_->Issuer()})}};
}

// Checks the whole request before it reads the account, so a malformed one gets a 422 or 400 even
// for an account that does not exist.
Response API::createToken(const Request& r, const ResourceType& rt, const std::string& ns, const std::string& name) {
  if (!tokens_) return StatusResponse(404, "NotFound", "the server could not find the requested resource");
  auto invalid = [&](const std::string& why) {
    return StatusResponse(422, "Invalid", "TokenRequest.authentication.k8s.io \"" + name + "\" is invalid: " + why,
                          {{"name", name}, {"group", "authentication.k8s.io"}, {"kind", "TokenRequest"}});
  };
  // An empty body counts as {}, which asks for the defaults: the issuer as audience and 3600
  // seconds.
  auto body = isProtobuf(r) ? DecodeTokenRequest(r.body) : parseObject(r.body.empty() ? "{}" : r.body);
  if (!body.ok()) return BadRequest(body.error().Text());
  const json& spec = body->value("spec", json::object());
  if (!spec.is_object()) return invalid("spec: Invalid value: must be an object");
  std::vector<std::string> audiences;
  const json& aud = spec.value("audiences", json());
  if (!aud.is_null()) {
    if (!aud.is_array() || aud.size() > 64) return invalid("spec.audiences: Invalid value: must be a list of strings");
    for (const auto& a : aud) {
      if (!a.is_string() || a.get<std::string>().empty()) return invalid("spec.audiences: Invalid value: must be a list of strings");
      audiences.push_back(a.get<std::string>());
    }
  }
  if (audiences.empty()) audiences.push_back(tokens_->Issuer());
  int64_t seconds = kDefaultTokenSeconds;
  const json& exp = spec.value("expirationSeconds", json());
  if (!exp.is_null()) {
    if (!exp.is_number_integer()) return invalid("spec.expirationSeconds: Invalid value: must be an integer");
    // An unsigned value such as 2^63 would turn negative as int64_t and be reported as too short.
    // Held at INT64_MAX, it fails the upper limit instead.
    seconds = exp.is_number_unsigned() && exp.get<uint64_t>() > uint64_t{INT64_MAX} ? INT64_MAX : exp.get<int64_t>();
  }
  if (seconds < kMinTokenSeconds)
    return invalid("spec.expirationSeconds: Invalid value: " + std::to_string(seconds) + ": may not specify a duration less than 10 minutes");
  if (seconds > kMaxTokenSeconds)
    return invalid("spec.expirationSeconds: Invalid value: " + std::to_string(seconds) + ": may not specify a duration larger than 2^32 seconds");
  // A token bound to a pod or secret must end with that object; without that check here, such
  // a request is refused rather than answered with a token that outlives its object.
  if (!spec.value("boundObjectRef", json()).is_null())
    return invalid("spec.boundObjectRef: Unsupported value: bound service-account tokens are not served");
  auto sa = store_.Get(StorageKey(rt, ns, name));
  if (!sa.ok()) return storeError(sa.error(), rt, name);
  // Read once, so that the claims and the timestamps in the answer agree: with a lifetime of 3600
  // the expiry is exactly issuedAt + 3600 in both.
  std::time_t now = std::time(nullptr);
  TokenClaims claims;
  claims.audiences = audiences;
  claims.namespace_ = ns;
  claims.serviceAccount = name;
  // validToken compares this uid with the account's, which is what ends the token when the account
  // is deleted or made anew.
  claims.serviceAccountUID = metaString(*sa, "uid");
  claims.issuedAt = now;
  claims.expiresAt = now + seconds;
  auto token = tokens_->Sign(claims);
  if (!token.ok()) return InternalError(token.error().Text());
  json out = {{"kind", "TokenRequest"},
              {"apiVersion", "authentication.k8s.io/v1"},
              {"metadata", {{"name", name}, {"namespace", ns}, {"creationTimestamp", rfc3339(now)}}},
              {"spec", {{"audiences", audiences}, {"expirationSeconds", seconds}, {"boundObjectRef", nullptr}}},
              {"status", {{"token", *token}, {"expirationTimestamp", rfc3339(now + seconds)}}}};
  return JSONResponse(201, out);
}

}  // namespace kubeapi::server
