// TLS context builders shared by the programs' servers and clients, over OpenSSL contexts (an
// Asio ssl::context hands out its own with native_handle()): protocol floor, TLS 1.2 cipher list
// and server preference, certificate and key files, client certificate authorities and how
// client certificates are asked for, trusted roots of a client. A failing step is an error that
// carries TLSFailure, so each caller can answer with its own text.
#pragma once

#include <memory>
#include <string>

#include "support/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace support::tls {

// The step of a builder that failed.
struct TLSFailure {
  enum class Step { Protocol, Ciphers, Certificate, ClientCA, TrustedRoots };
  Step step;
};

// What a server asks of its clients' certificates.
enum class ClientCerts {
  None,        // not asked for
  Request,     // asked for and verified when sent
  Require,     // asked for, verified, and required
  RequestAny,  // asked for and taken unverified (the handler checks them)
};

struct Protocol {
  int minVersion = 0;            // an OpenSSL protocol version (TLS1_2_VERSION ...); 0: OpenSSL's floor
  std::string cipherList;        // TLS 1.2 and below, OpenSSL names joined by ":"; empty: OpenSSL's list
  bool preferServerCiphers = false;
};

struct ServerOptions {
  Protocol protocol;
  std::string certFile;  // PEM chain; with keyFile; empty: the caller sets the certificate
  std::string keyFile;
  std::string clientCAFile;  // PEM roots whose names are sent and against which certificates verify
  ClientCerts clientCerts = ClientCerts::None;
  // Names the session context, which a server that verifies clients needs for resumed sessions.
  std::string sessionContext;
};

struct ClientOptions {
  Protocol protocol;
  std::string caFile;  // trusted roots; empty: the system's
  bool verifyPeer = true;
  std::string certFile;  // client certificate chain and key; empty: none
  std::string keyFile;
};

// Applies the protocol floor, cipher list and server preference to a context made elsewhere.
Error ConfigureProtocol(SSL_CTX* ctx, const Protocol& p);
// Fills a server or client context made elsewhere.
Error ConfigureServer(SSL_CTX* ctx, const ServerOptions& o);
Error ConfigureClient(SSL_CTX* ctx, const ClientOptions& o);

// New contexts, freed when the last holder lets go.
Result<std::shared_ptr<SSL_CTX>> NewServerContext(const ServerOptions& o);
Result<std::shared_ptr<SSL_CTX>> NewClientContext(const ClientOptions& o);

}  // namespace support::tls
