// TLS defaults shared by every TLS endpoint of the proxy (its HTTPS listener, upstream
// transports, WebSocket proxy, outbound clients): TLS 1.2 at least, the server's suite order
// preferred, and a fixed list of sixteen TLS 1.2 suites (TLS 1.3 keeps its standard suites),
// applied to a context through the shared TLS builders.
// Also the name tables of protocol versions and suites, keyed by their IANA names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tallowfen::crypto {

constexpr uint16_t VersionTLS10 = 0x0301;
constexpr uint16_t VersionTLS11 = 0x0302;
constexpr uint16_t VersionTLS12 = 0x0303;
constexpr uint16_t VersionTLS13 = 0x0304;

// The TLS settings of one endpoint.
struct TLSConfig {
  uint16_t MinVersion = 0;              // 0: none chosen
  std::vector<uint16_t> CipherSuites;   // IANA code points; empty: none chosen
  bool PreferServerCipherSuites = false;
  std::vector<std::string> NextProtos;  // ALPN protocols offered or accepted
};

// Fills what the record leaves open: minimum TLS 1.2, the default suites; prefers the server order.
void ApplyTLSDefaults(TLSConfig& c);
// The sixteen default suites in order.
const std::vector<uint16_t>& DefaultCipherSuites();

// OpenSSL's names of the given suites joined by ":" (suites without an OpenSSL name are left out).
std::string OpenSSLCipherList(const std::vector<uint16_t>& suites);

// Applies the record to an OpenSSL context (minimum version, TLS 1.2 suites, server preference,
// server-side ALPN selection among NextProtos).
support::Error ConfigureContext(SSL_CTX* ctx, const TLSConfig& c);

// Name tables, filled once; looked up by name.
const std::map<std::string, uint16_t>& Versions();
const std::map<std::string, uint16_t>& SupportedVersions();
const std::map<std::string, uint16_t>& CiphersTLS13();
const std::map<std::string, uint16_t>& Ciphers();
const std::map<std::string, std::string>& OpenSSLToIANACiphersMap();

}  // namespace tallowfen::crypto
