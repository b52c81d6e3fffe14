// The OAuth provider interface through which the proxy talks to its OAuth server, the settings
// record `ProviderData` that gives the default behaviour of every operation, and
// `PlatformProvider`, what start-up and option validation need of the platform's provider on top
// (flag binding, defaults, completion). A concrete provider derives from `ProviderData` (through
// `PlatformProvider`) and overrides what it needs; the defaults are part of the library.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "portreeve/api/client.h"
#include "portreeve/cookie/cookie.h"
#include "portreeve/providers/session.h"
#include "portreeve/util/flagset.h"
#include "portreeve/util/http.h"
#include "portreeve/util/url.h"
#include "support/error.h"

namespace portreeve::providers {

class ProviderData;

// The one error a provider returns when an access review refuses a user; compare with
// err.Is(ErrPermissionDenied()), never by text.
const support::Error& ErrPermissionDenied();

class Provider {
 public:
  virtual ~Provider() = default;
  // The cookie payload of a session; an error means no cookie is set. cipher may be null.
  virtual support::Result<std::string> CookieForSession(const SessionState& s, const cookie::Cipher* cipher) = 0;
  virtual ProviderData& Data() = 0;
  virtual support::Result<std::string> GetEmailAddress(const SessionState& s) = 0;
  // The authorization request URL for the browser (login URL is taken by value: a copy).
  virtual std::string GetLoginRedirectURL(util::URL loginURL, const std::string& redirectURI, const std::string& state) = 0;
  virtual support::Result<util::URL> GetLoginURL() = 0;
  virtual support::Result<util::URL> GetRedeemURL() = 0;
  virtual support::Result<SessionState> Redeem(const util::URL& redeemURL, const std::string& redirectURI,
                                               const std::string& code) = 0;
  // session may be null (no session); the result says whether it was refreshed. Asked on the
  // event loop for every request a session cookie admits: one that has nothing to refresh must
  // answer without blocking.
  virtual support::Result<bool> RefreshSessionIfNeeded(SessionState* s) = 0;
  // No error: allowed; ErrPermissionDenied(): refused; anything else: internal failure.
  virtual support::Error ReviewUser(const std::string& email, const std::string& accessToken, const std::string& host) = 0;
  virtual support::Result<SessionState> SessionFromCookie(const std::string& payload, const cookie::Cipher* cipher) = 0;
  virtual bool ValidateGroup(const std::string& email) = 0;
  // A session authenticates the request; none (nullopt) means not authenticated.
  virtual support::Result<std::optional<SessionState>> ValidateRequest(util::Request& r) = 0;
  virtual bool ValidateSessionState(const SessionState& s) = 0;
};

// Provider settings and the default operations. Filled once at start-up, then only read.
class ProviderData : public Provider {
 public:
  std::string ProviderName;
  std::string ClientID;
  std::string ClientSecret;
  std::optional<util::URL> ConfigLoginURL;
  std::optional<util::URL> ConfigRedeemURL;
  std::optional<util::URL> ValidateURL;
  std::optional<util::URL> ProfileURL;
  std::optional<util::URL> ProtectedResource;
  std::string Scope;
  std::string ApprovalPrompt;

  ProviderData() = default;
  ProviderData(const ProviderData&) = default;
  ProviderData& operator=(const ProviderData&) = default;

  // Copies the settings fields (not the derived class's state) from other.
  void CopySettingsFrom(const ProviderData& other) { ProviderData::operator=(other); }

  support::Result<std::string> CookieForSession(const SessionState& s, const cookie::Cipher* cipher) override;
  ProviderData& Data() override { return *this; }
  support::Result<std::string> GetEmailAddress(const SessionState& s) override;
  std::string GetLoginRedirectURL(util::URL loginURL, const std::string& redirectURI, const std::string& state) override;
  support::Result<util::URL> GetLoginURL() override;
  support::Result<util::URL> GetRedeemURL() override;
  support::Result<SessionState> Redeem(const util::URL& redeemURL, const std::string& redirectURI,
                                       const std::string& code) override;
  support::Result<bool> RefreshSessionIfNeeded(SessionState* s) override;
  support::Error ReviewUser(const std::string& email, const std::string& accessToken, const std::string& host) override;
  support::Result<SessionState> SessionFromCookie(const std::string& payload, const cookie::Cipher* cipher) override;
  bool ValidateGroup(const std::string& email) override;
  support::Result<std::optional<SessionState>> ValidateRequest(util::Request& r) override;
  bool ValidateSessionState(const SessionState& s) override;
};

// What start-up and option validation need of the platform provider (implemented by the
// platform's provider). Start-up calls Bind before parsing the command line, then
// SetClientCAFile and SetReviewCAs with command-line values; validation calls LoadDefaults
// first and Complete last.
class PlatformProvider : public ProviderData {
 public:
  // Registers the provider's own command-line flags.
  virtual void Bind(util::FlagSet& flags) = 0;
  virtual void SetClientCAFile(const std::string& path) = 0;
  virtual std::vector<std::string> GetReviewCAs() const = 0;
  virtual void SetReviewCAs(std::vector<std::string> cas) = 0;
  // Default settings (client id and secret from the service account, scope, validate URL).
  virtual support::Result<ProviderData> LoadDefaults(const std::string& serviceAccount, const std::string& reviews,
                                                     const std::string& hostReviews, const std::string& delegateURLs) = 0;
  // Takes the validated settings and the review URL (none: the platform's default) and starts
  // the provider's own tasks.
  virtual support::Error Complete(const ProviderData& data, const std::optional<util::URL>& reviewURL) = 0;
};

// Sends one outbound request and reads the whole answer.
using RequestSender = std::function<support::Result<api::ClientResponse>(const api::ClientRequest&)>;

// The default code exchange of Redeem, with the request sent through send (a provider that talks
// to its OAuth server through a client of its own passes that client).
support::Result<SessionState> redeemWith(const ProviderData& p, const RequestSender& send, const util::URL& redeemURL,
                                         const std::string& redirectURI, const std::string& code);

// Token validation against ValidateURL: GET with the token (as a query parameter when no headers
// are given); true only on status 200. Logs without ever showing the token in full.
bool validateToken(Provider& p, const std::string& accessToken, const util::Header* header);

// Replaces every full occurrence of the token in text by its first half and "...".
std::string redactToken(std::string text, const std::string& token);

// The endpoint with the parameter's value cut to its first half and "...".
std::string stripParam(const std::string& param, const std::string& endpoint);

}  // namespace portreeve::providers
