// Service-account tokens: compact JWTs signed with the service-account key (ES512 on P-521), as
// the token subresource of a ServiceAccount hands them out and the API server accepts them as
// bearer credentials. Verification checks the signature, the issuer, the audience and the
// validity window; whether the named service account still exists is the caller's check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kubeapi::server {

struct TokenClaims {
  std::string issuer;
  std::vector<std::string> audiences;
  std::string namespace_;
  std::string serviceAccount;
  std::string serviceAccountUID;
  int64_t issuedAt = 0;   // seconds since the epoch
  int64_t expiresAt = 0;  // seconds since the epoch

  // "system:serviceaccount:<namespace>:<name>"
  std::string Subject() const;
};

class TokenIssuer {
 public:
  // Reads the PEM private key (an EC key on P-521) that signs and verifies the tokens.
  static support::Result<std::unique_ptr<TokenIssuer>> Load(const std::string& keyFile, std::string issuer);
  ~TokenIssuer();

  const std::string& Issuer() const { return issuer_; }
  // Signs the claims as this issuer (their issuer field is not read).
  support::Result<std::string> Sign(const TokenClaims& claims) const;
  // The claims of a token this issuer signed, valid at now and meant for one of the audiences.
  support::Result<TokenClaims> Verify(std::string_view token, int64_t now, const std::vector<std::string>& audiences) const;

 private:
  TokenIssuer() = default;
  struct Key;
  std::unique_ptr<Key> key_;
  std::string issuer_;
};

}  // namespace kubeapi::server
