/*
 * Applies option structs to OpenSSL contexts step by step and stops at the first failing step. The
 * protocol settings come first for servers and clients alike, then certificates, roots and
 * verification in an order that differs by role. The New functions put a fresh context in a shared
 * pointer and run the matching Configure function on it. Failures go through one helper, which
 * joins a description with OpenSSL's queued error and tags it with the step. A context made
 * elsewhere keeps whatever was set before the failure.
 */
#include "support/tls/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace support::tls {
namespace {

// The OpenSSL error queue's first entry (the queue is cleared), or what failed when it is empty.
Error failure(TLSFailure::Step step, const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // The queue belongs to the thread; entries left in it would appear as the cause of a later,
  // unrelated failure.
  ERR_clear_error();
  return Error::WithPayload(text, TLSFailure{step});
}

// An empty certFile succeeds without touching the context. An unreadable chain, an unreadable key
// and a mismatched pair all report the Certificate step, so only the text tells them apart.
Error loadCertificate(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile) {
  if (certFile.empty()) return {};
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return failure(TLSFailure::Step::Certificate, "cannot load the certificate chain " + certFile);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return failure(TLSFailure::Step::Certificate, "cannot load the private key " + keyFile);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return failure(TLSFailure::Step::Certificate, "the private key " + keyFile + " does not match the certificate");
  }
  return {};
}

// A verify callback that returns 1 makes OpenSSL go on whatever the chain check found, so an
// unknown issuer does not end the handshake.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

}  // namespace

// Zero, empty and false values leave the context's present settings as they are.
Error ConfigureProtocol(SSL_CTX* ctx, const Protocol& p) {
  if (p.minVersion != 0 && SSL_CTX_set_min_proto_version(ctx, p.minVersion) != 1) {
    return failure(TLSFailure::Step::Protocol, "cannot set the minimum protocol version");
  }
  // OpenSSL skips names it doesn't know and fails only when no cipher is left.
  if (!p.cipherList.empty() && SSL_CTX_set_cipher_list(ctx, p.cipherList.c_str()) != 1) {
    return failure(TLSFailure::Step::Ciphers, "no usable cipher suite in " + p.cipherList);
  }
  if (p.preferServerCiphers) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return {};
}

Error ConfigureServer(SSL_CTX* ctx, const ServerOptions& o) {
  if (Error e = ConfigureProtocol(ctx, o.protocol)) return e;
  if (Error e = loadCertificate(ctx, o.certFile, o.keyFile)) return e;
  if (!o.clientCAFile.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.clientCAFile.c_str());
    if (!names) return failure(TLSFailure::Step::ClientCA, "cannot read client certificate authorities from " + o.clientCAFile);
    // The context takes ownership of names, so they are not freed here. This list is what clients
    // are told; the load below supplies the roots that verification uses.
    SSL_CTX_set_client_CA_list(ctx, names);
    if (SSL_CTX_load_verify_locations(ctx, o.clientCAFile.c_str(), nullptr) != 1) {
      return failure(TLSFailure::Step::ClientCA, "cannot load client certificate authorities from " + o.clientCAFile);
    }
  }
  if (!o.sessionContext.empty()) {
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(o.sessionContext.data()),
                                   static_cast<unsigned>(o.sessionContext.size()));
  }
  switch (o.clientCerts) {
    case ClientCerts::None: SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr); break;
    // Without the fail flag a client that sends no certificate still connects, while one whose
    // certificate doesn't verify is refused.
    case ClientCerts::Request: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr); break;
    case ClientCerts::Require: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr); break;
    case ClientCerts::RequestAny: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAny); break;
  }
  return {};
}

Error ConfigureClient(SSL_CTX* ctx, const ClientOptions& o) {
  if (Error e = ConfigureProtocol(ctx, o.protocol)) return e;
  if (o.caFile.empty()) {
    SSL_CTX_set_default_verify_paths(ctx);
  } else if (SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr) != 1) {
    return failure(TLSFailure::Step::TrustedRoots, "cannot load trusted roots from " + o.caFile);
  }
  SSL_CTX_set_verify(ctx, o.verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return loadCertificate(ctx, o.certFile, o.keyFile);
}

Result<std::shared_ptr<SSL_CTX>> NewServerContext(const ServerOptions& o) {
  // SSL_CTX_free accepts null, so the pointer may hold a failed SSL_CTX_new until the check below.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return failure(TLSFailure::Step::Protocol, "cannot make a TLS context");
  // Returning here drops the only holder, which frees the partly configured context.
  if (Error e = ConfigureServer(ctx.get(), o)) return e;
  return ctx;
}

Result<std::shared_ptr<SSL_CTX>> NewClientContext(const ClientOptions& o) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return failure(TLSFailure::Step::Protocol, "cannot make a TLS context");
  if (Error e = ConfigureClient(ctx.get(), o)) return e;
  return ctx;
}

}  // namespace support::tls
