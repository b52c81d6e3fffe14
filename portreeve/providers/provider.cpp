/*
 * Supplies the default OAuth behaviour that concrete providers inherit. GetLoginRedirectURL builds
 * the URL that sends the browser to log in, Redeem trades the returned code for an access token
 * through redeemWith, and ValidateSessionState later checks that token through validateToken.
 * Operations with no general answer give neutral results, such as no refresh or no session, while
 * GetEmailAddress fails. The remaining helpers shorten tokens before they reach the log.
 */
#include "portreeve/providers/provider.h"

#include <fmt/format.h>

#include "portreeve/api/client.h"
#include "portreeve/util/json.h"
#include "portreeve/util/log.h"
#include "support/json.h"
#include "support/quote.h"

namespace portreeve::providers {

// Built once, on the first call, and returned by reference, so all callers share one error object
// to compare with.
const support::Error& ErrPermissionDenied() {
  static const support::Error err = support::Error::New("permission denied");
  return err;
}

support::Result<std::string> ProviderData::CookieForSession(const SessionState& s, const cookie::Cipher* cipher) {
  return s.EncodeSessionState(cipher);
}

// Fails instead of returning an empty address, so a provider that does not override it cannot
// appear to have identified a user.
support::Result<std::string> ProviderData::GetEmailAddress(const SessionState&) {
  return support::Error::New("not implemented");
}

std::string ProviderData::GetLoginRedirectURL(util::URL a, const std::string& redirectURI, const std::string& state) {
  auto parsed = util::ParseQuery(a.RawQuery);
  // A configured query that does not parse is dropped as a whole, and the login URL is built from
  // the parameters below alone.
  util::Values params = parsed.err ? util::Values() : parsed.values;
  // Set replaces a parameter already in the configured URL, while Add keeps it. With
  // "client_id=a&scope=b" configured, client_id is overwritten but scope b stays beside the
  // provider's own Scope.
  params.Set("redirect_uri", redirectURI);
  params.Set("approval_prompt", ApprovalPrompt);
  params.Add("scope", Scope);
  params.Set("client_id", ClientID);
  params.Set("response_type", "code");
  params.Add("state", state);
  a.RawQuery = params.Encode();
  return a.String();
}

support::Result<util::URL> ProviderData::GetLoginURL() {
  // A URL that is present but prints as empty counts as not configured; the same holds for the
  // redeem URL.
  if (ConfigLoginURL && !ConfigLoginURL->String().empty()) return *ConfigLoginURL;
  return support::Error::New("no login endpoint was configured");
}

support::Result<util::URL> ProviderData::GetRedeemURL() {
  if (ConfigRedeemURL && !ConfigRedeemURL->String().empty()) return *ConfigRedeemURL;
  return support::Error::New("no redeem endpoint was configured");
}

support::Result<SessionState> ProviderData::Redeem(const util::URL& redeemURL, const std::string& redirectURI,
                                                   const std::string& code) {
  return redeemWith(*this, [](const api::ClientRequest& req) { return api::DefaultClient()->Do(req); }, redeemURL,
                    redirectURI, code);
}

support::Result<SessionState> redeemWith(const ProviderData& p, const RequestSender& send, const util::URL& redeemURL,
                                         const std::string& redirectURI, const std::string& code) {
  // Refused before anything is sent, so an empty code costs no request.
  if (code.empty()) return support::Error::New("missing code");
  util::Values form;
  form.Add("redirect_uri", redirectURI);
  form.Add("client_id", p.ClientID);
  form.Add("client_secret", p.ClientSecret);
  form.Add("code", code);
  form.Add("grant_type", "authorization_code");
  if (p.ProtectedResource && !p.ProtectedResource->String().empty()) form.Add("resource", p.ProtectedResource->String());
  api::ClientRequest req;
  req.method = "POST";
  req.url = redeemURL.String();
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = form.Encode();
  auto resp = send(req);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    // The error carries the URL and the server's answer but not the request form, which holds the
    // client secret and the code.
    return support::Error::New(fmt::format("got {} from {} {}", resp->status, support::Quote(req.url), resp->body));
  }
  SessionState s;
  auto doc = util::ParseJSON(resp->body);
  // The answer is tried as JSON first, then as a form, so "access_token=abc&x=1" yields "abc". A
  // JSON object whose access_token is missing or null ends here with an empty token and no error,
  // so callers must look at AccessToken. A token of another JSON type falls through to the form
  // parser.
  if (doc.ok() && doc->is_object()) {
    auto it = doc->find("access_token");
    if (it == doc->end() || it->is_null()) return s;
    if (it->is_string()) {
      s.AccessToken = it->get<std::string>();
      return s;
    }
  }
  auto q = util::ParseQuery(resp->body);
  if (q.err) return q.err;
  std::string token = q.values.Get("access_token");
  if (!token.empty()) {
    s.AccessToken = token;
    return s;
  }
  return support::Error::New("no access token found " + resp->body);
}

// False means nothing was refreshed. The session is not touched, so null is fine, and the answer
// comes without blocking.
support::Result<bool> ProviderData::RefreshSessionIfNeeded(SessionState*) { return false; }

support::Error ProviderData::ReviewUser(const std::string&, const std::string&, const std::string&) { return {}; }

support::Result<SessionState> ProviderData::SessionFromCookie(const std::string& payload, const cookie::Cipher* cipher) {
  return DecodeSessionState(payload, cipher);
}

bool ProviderData::ValidateGroup(const std::string&) { return true; }

support::Result<std::optional<SessionState>> ProviderData::ValidateRequest(util::Request&) {
  // A successful result holding no session: the request is not authenticated, but nothing failed.
  return std::optional<SessionState>();
}

// The null header makes validateToken send the token as a query parameter.
bool ProviderData::ValidateSessionState(const SessionState& s) { return validateToken(*this, s.AccessToken, nullptr); }

namespace {

// Odd lengths round down: "abcde" becomes "ab...", and a single character becomes just "...".
std::string halfOf(const std::string& v) { return v.substr(0, v.size() / 2) + "..."; }

}  // namespace

std::string redactToken(std::string text, const std::string& token) {
  if (token.empty()) return text;
  const std::string cut = halfOf(token);
  // The search resumes behind the replacement, because that may contain the token again: "...."
  // turns into five dots, and searching those anew would never end.
  for (size_t p = text.find(token); p != std::string::npos; p = text.find(token, p + cut.size())) {
    text.replace(p, token.size(), cut);
  }
  return text;
}

std::string stripParam(const std::string& param, const std::string& endpoint) {
  auto u = util::ParseURL(endpoint);
  if (!u.ok()) {
    PR_LOG("error attempting to strip {}: {}", param, u.error().Text());
    return endpoint;
  }
  if (u->RawQuery.empty()) return endpoint;
  auto q = util::ParseQuery(u->RawQuery);
  if (q.err) {
    PR_LOG("error attempting to strip {}: {}", param, q.err.Text());
    return u->String();
  }
  // Get returns the decoded value, so the cut never splits a percent escape. "a%2Bb%2F" is read as
  // "a+b/", cut to "a+..." and encoded again as "a%2B...".
  std::string v = q.values.Get(param);
  if (v.empty()) return endpoint;
  q.values.Set(param, halfOf(v));
  u->RawQuery = q.values.Encode();
  return u->String();
}

bool validateToken(Provider& p, const std::string& accessToken, const util::Header* header) {
  const auto& validate = p.Data().ValidateURL;
  // Without a token or a validation URL nothing can be confirmed, so the answer is no and no
  // request is made.
  if (accessToken.empty() || !validate) return false;
  std::string endpoint = validate->String();
  // When headers are given the token is not added here; the caller must have put it into them.
  if (header == nullptr || header->Map().empty()) {
    util::Values params;
    params.Add("access_token", accessToken);
    endpoint += "?" + params.Encode();
  }
  // Both steps are needed: stripParam finds the token in its percent-encoded form, which a plain
  // text search would miss, and redactToken then replaces literal copies elsewhere in the URL.
  std::string redacted = redactToken(stripParam("access_token", endpoint), accessToken);
  auto resp = api::RequestUnparsedResponse(endpoint, header);
  if (!resp.ok()) {
    PR_LOG("GET {}", redacted);
    // Error texts and response bodies may repeat the token, so each line built from them is
    // redacted as a whole.
    PR_LOG("{}", redactToken("token validation request failed: " + resp.error().Text(), accessToken));
    return false;
  }
  PR_LOG("{}", redactToken(fmt::format("{} GET {} {}", resp->status, redacted, resp->body), accessToken));
  if (resp->status == 200) return true;
  PR_LOG("{}", redactToken(fmt::format("token validation request failed: status {} - {}", resp->status, resp->body),
                           accessToken));
  return false;
}

}  // namespace portreeve::providers
