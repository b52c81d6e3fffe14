/*
 * Maps TLS version and cipher suite names to their numbers and turns a TLSConfig into settings on
 * an OpenSSL context. Suites are held as 16-bit IDs; OpenSSLCipherList finds their OpenSSL names
 * by going through two tables, from OpenSSL name to IANA name to ID. ConfigureContext does not
 * fill in defaults, so a caller that wants them runs ApplyTLSDefaults first. It leaves versions
 * and ciphers to the shared TLS builder and sets up ALPN itself. The tables are built on first use
 * and handed out by reference.
 */
#include "tallowfen/pkg/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <mutex>
#include <set>

#include "support/tls/tls.h"

namespace tallowfen::crypto {

const std::map<std::string, uint16_t>& Versions() {
  static const std::map<std::string, uint16_t> m = {
      {"VersionTLS10", VersionTLS10}, {"VersionTLS11", VersionTLS11},
      {"VersionTLS12", VersionTLS12}, {"VersionTLS13", VersionTLS13}};
  return m;
}

const std::map<std::string, uint16_t>& SupportedVersions() { return Versions(); }

// Kept apart from Ciphers(), where OpenSSLCipherList looks IDs up, so a TLS 1.3 ID such as 0x1301
// adds nothing to the cipher list.
const std::map<std::string, uint16_t>& CiphersTLS13() {
  static const std::map<std::string, uint16_t> m = {
      {"TLS_AES_128_GCM_SHA256", 0x1301}, {"TLS_AES_256_GCM_SHA384", 0x1302}, {"TLS_CHACHA20_POLY1305_SHA256", 0x1303}};
  return m;
}

// Names are unique but IDs are not: the ChaCha20 suites appear with and without the _SHA256
// ending, both under 0xcca8 or 0xcca9. Going from an ID back to a name therefore needs a choice.
const std::map<std::string, uint16_t>& Ciphers() {
  static const std::map<std::string, uint16_t> m = {
      {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
      {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000a},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002f},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003c},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009c},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009d},
      {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xc007},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a},
      {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xc011},
      {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xc012},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xc023},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xc027},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xcca8},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xcca9},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9}};
  return m;
}

// Each value must be spelled as a key of Ciphers(), or OpenSSLCipherList can't find its ID. Some
// suites in Ciphers() have no entry here, the RC4 ones among them, so their IDs yield no OpenSSL
// name.
const std::map<std::string, std::string>& OpenSSLToIANACiphersMap() {
  static const std::map<std::string, std::string> m = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {"ECDHE-RSA-AES128-GCM-SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {"ECDHE-RSA-AES256-GCM-SHA384", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
      {"ECDHE-RSA-CHACHA20-POLY1305", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {"ECDHE-ECDSA-AES128-SHA256", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
      {"ECDHE-RSA-AES128-SHA256", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
      {"AES128-GCM-SHA256", "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {"AES256-GCM-SHA384", "TLS_RSA_WITH_AES_256_GCM_SHA384"},
      {"AES128-SHA256", "TLS_RSA_WITH_AES_128_CBC_SHA256"},
      {"ECDHE-ECDSA-AES128-SHA", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
      {"ECDHE-RSA-AES128-SHA", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {"ECDHE-ECDSA-AES256-SHA", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
      {"ECDHE-RSA-AES256-SHA", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
      {"AES128-SHA", "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {"AES256-SHA", "TLS_RSA_WITH_AES_256_CBC_SHA"},
      {"DES-CBC3-SHA", "TLS_RSA_WITH_3DES_EDE_CBC_SHA"}};
  return m;
}

// The order is one of preference. OpenSSLCipherList keeps it, and with server preference on,
// OpenSSL picks the first suite that the client offers and the server's certificate can serve.
// ECDHE suites stand before those with RSA key exchange, which lack forward secrecy.
const std::vector<uint16_t>& DefaultCipherSuites() {
  static const std::vector<uint16_t> v = {
      0xcca9,  // TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
      0xcca8,  // TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
      0xc02b,  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
      0xc02f,  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
      0xc02c,  // TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
      0xc030,  // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
      0xc023,  // TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256
      0xc027,  // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256
      0xc009,  // TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA
      0xc013,  // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA
      0xc00a,  // TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA
      0xc014,  // TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA
      0x009c,  // TLS_RSA_WITH_AES_128_GCM_SHA256
      0x009d,  // TLS_RSA_WITH_AES_256_GCM_SHA384
      0x002f,  // TLS_RSA_WITH_AES_128_CBC_SHA
      0x0035,  // TLS_RSA_WITH_AES_256_CBC_SHA
  };
  return v;
}

// Zero and empty count as unset and are filled in; values already given stay. The server
// preference is switched on whatever it held before.
void ApplyTLSDefaults(TLSConfig& c) {
  if (c.MinVersion == 0) c.MinVersion = VersionTLS12;
  c.PreferServerCipherSuites = true;
  if (c.CipherSuites.empty()) c.CipherSuites = DefaultCipherSuites();
}

// Keeps the order of suites, since OpenSSL reads the list as a ranking, and passes over IDs
// without an OpenSSL name. {0xc02f, 0x1301, 0x009c} gives
// "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256".
std::string OpenSSLCipherList(const std::vector<uint16_t>& suites) {
  std::string out;
  for (uint16_t s : suites) {
    for (const auto& [ossl, iana] : OpenSSLToIANACiphersMap()) {
      auto it = Ciphers().find(iana);
      if (it != Ciphers().end() && it->second == s) {
        if (!out.empty()) out += ':';
        out += ossl;
        // One OpenSSL name per ID is enough; going on would only search the rest of the table.
        break;
      }
    }
  }
  return out;
}

namespace {

// OpenSSL calls this during a handshake in which the client offers protocols. arg is the list that
// ConfigureContext registered, in wire form. It is passed as the first list to
// SSL_select_next_proto, so the server's order decides, not the client's.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake goes on without ALPN instead of being aborted.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// Protocol lists outlive every context that points at them; there are only a handful.
const std::string* internWire(const std::string& w) {
  // Contexts may be configured on several threads at once, and inserting into the set is not
  // thread-safe by itself.
  static std::mutex mu;
  static std::set<std::string> wires;
  std::lock_guard<std::mutex> lock(mu);
  // Set elements don't move when others are inserted, so the address stays good. An equal list
  // returns the string already stored, so repeated configuration with the same protocols doesn't
  // grow the set.
  return &*wires.insert(w).first;
}

}  // namespace

// A failure of the shared builder is wrapped in this module's own text, chosen by the failed step,
// with the original kept as the cause. Without NextProtos no callback is installed, and the
// context's ALPN handling stays as it was.
support::Error ConfigureContext(SSL_CTX* ctx, const TLSConfig& c) {
  support::tls::Protocol p{.minVersion = c.MinVersion, .preferServerCiphers = c.PreferServerCipherSuites};
  if (!c.CipherSuites.empty()) p.cipherList = OpenSSLCipherList(c.CipherSuites);
  if (support::Error err = support::tls::ConfigureProtocol(ctx, p)) {
    const auto* f = err.As<support::tls::TLSFailure>();
    if (f && f->step == support::tls::TLSFailure::Step::Ciphers) {
      return support::Error::WithCause("tls: no usable cipher suite in " + p.cipherList, err);
    }
    return support::Error::WithCause("tls: cannot set the minimum protocol version", err);
  }
  if (!c.NextProtos.empty()) {
    std::string w;
    for (const auto& p : c.NextProtos) {
      // ALPN's wire form puts a length byte before each name: "h2" and "http/1.1" become 2, "h2",
      // 8, "http/1.1", which is 12 bytes in all.
      w.push_back(static_cast<char>(p.size()));
      w += p;
    }
    // OpenSSL stores the bare pointer and uses it in later handshakes, after the local w is gone,
    // hence the interned copy. The const_cast only satisfies the void* parameter; selectALPN reads
    // the string as const.
    SSL_CTX_set_alpn_select_cb(ctx, selectALPN, const_cast<std::string*>(internWire(w)));
  }
  return {};
}

}  // namespace tallowfen::crypto
