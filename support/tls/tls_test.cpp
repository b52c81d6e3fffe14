/*
 * Checks the context builders with certificates written to a temporary directory. One test builds
 * a server and a client context for each case, runs a handshake in memory and compares the outcome
 * with what the options call for. The other makes a builder fail and checks the step its error
 * carries. Both draw on two self-signed certificates for the same name; each is its own root, so
 * trusting one does not make the other verify.
 */
#include "support/tls/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/testsupport/tempdir.h"

namespace support::tls {
namespace {

// A self-signed P-256 certificate for "localhost", written as cert and key PEM files.
void writeSelfSigned(const std::string& certFile, const std::string& keyFile) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starts a minute back and ends in an hour, so the certificate is already valid when a handshake
  // checks it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Naming the subject as issuer makes the certificate self-signed, which lets the same file be
  // loaded as a trusted root.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // The signature covers the fields set above, so it has to come after them.
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(certFile.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(keyFile.c_str(), "w");
  // No cipher and no passphrase: the key is written unencrypted, and the builders can load it
  // without a password prompt.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Runs a handshake between the two contexts over an in-memory pair of BIOs; true when both ends
// complete it.
bool handshake(SSL_CTX* server, SSL_CTX* client) {
  SSL* s = SSL_new(server);
  SSL* c = SSL_new(client);
  BIO *sb = nullptr, *cb = nullptr;
  // Size 0 asks for the default buffer size. What one BIO writes, the other reads.
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  // The SSL takes over the BIO given for both reading and writing, so the SSL_free calls at the
  // end release the pair too.
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  bool sDone = false, cDone = false, failed = false;
  // Each round lets the client and then the server go as far as its input allows. Wanting to read
  // or write only means waiting for the other end; the cap of 100 rounds stops two ends that would
  // wait for each other forever.
  for (int i = 0; i < 100 && !(sDone && cDone) && !failed; i++) {
    for (auto [ssl, done] : {std::pair{c, &cDone}, std::pair{s, &sDone}}) {
      if (*done) continue;
      int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else {
        int e = SSL_get_error(ssl, rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  SSL_free(s);
  SSL_free(c);
  // Both ends must finish: in TLS 1.3 the client can complete before the server has judged the
  // client's certificate.
  return sDone && cDone && !failed;
}

// Writes two unrelated certificate and key pairs before each test. The server pair is what servers
// present; the other pair serves as a wrong root, a client certificate or a mismatched key.
class TLSBuilders : public ::testing::Test {
 protected:
  void SetUp() override {
    writeSelfSigned(dir / "server.crt", dir / "server.key");
    writeSelfSigned(dir / "other.crt", dir / "other.key");
  }
  tests::TempDir dir;
};

TEST_F(TLSBuilders, HandshakesFollowTheOptions) {
  ServerOptions plain{.protocol = {.minVersion = TLS1_2_VERSION}, .certFile = dir / "server.crt", .keyFile = dir / "server.key"};
  ServerOptions require = plain;
  // The client's certificate is self-signed, so it is also the authority that the server must
  // trust to accept it.
  require.clientCAFile = dir / "other.crt";
  require.clientCerts = ClientCerts::Require;
  require.sessionContext = "test";
  ClientOptions trusting{.caFile = dir / "server.crt"};
  ClientOptions withCert = trusting;
  withCert.certFile = dir / "other.crt";
  withCert.keyFile = dir / "other.key";
  ClientOptions wrongRoots{.caFile = dir / "other.crt"};
  // Has the same wrong roots as the case above, so verifyPeer alone accounts for the different
  // outcome.
  ClientOptions unverified{.caFile = dir / "other.crt", .verifyPeer = false};
  struct tc {
    const char* name;
    ServerOptions server;
    ClientOptions client;
    bool ok;
  };
  const tc cases[] = {
      {"trusted server", plain, trusting, true},
      {"server signed by another root", plain, wrongRoots, false},
      {"server unverified", plain, unverified, true},
      {"required client certificate missing", require, trusting, false},
      {"required client certificate sent", require, withCert, true},
  };
  for (const auto& c : cases) {
    auto server = NewServerContext(c.server);
    auto client = NewClientContext(c.client);
    // The handshake needs two real contexts, so a failed build ends the test here with its own
    // text.
    ASSERT_TRUE(server.ok()) << c.name << ": " << server.error().Text();
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().Text();
    EXPECT_EQ(handshake(server->get(), client->get()), c.ok) << c.name;
  }
}

TEST_F(TLSBuilders, FailuresNameTheirStep) {
  using Step = TLSFailure::Step;
  struct tc {
    const char* name;
    Error err;
    Step step;
  };
  // Each case spoils one input and leaves the others usable or unset, so the reported step can be
  // traced to that input.
  const tc cases[] = {
      {"missing certificate", NewServerContext({.certFile = dir / "none.crt", .keyFile = dir / "server.key"}).error(), Step::Certificate},
      {"key of another certificate", NewServerContext({.certFile = dir / "server.crt", .keyFile = dir / "other.key"}).error(),
       Step::Certificate},
      {"unknown ciphers", NewServerContext({.protocol = {.cipherList = "NO-SUCH-CIPHER"}}).error(), Step::Ciphers},
      {"missing client roots", NewServerContext({.clientCAFile = dir / "none.crt"}).error(), Step::ClientCA},
      {"missing trusted roots", NewClientContext({.caFile = dir / "none.crt"}).error(), Step::TrustedRoots},
  };
  for (const auto& c : cases) {
    const TLSFailure* f = c.err.As<TLSFailure>();
    ASSERT_NE(f, nullptr) << c.name << ": " << c.err.Text();
    EXPECT_EQ(f->step, c.step) << c.name;
  }
}

}  // namespace
}  // namespace support::tls
