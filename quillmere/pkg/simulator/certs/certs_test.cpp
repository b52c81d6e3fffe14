#include "quillmere/pkg/simulator/certs/certs.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/process.h"
#include "tests/testsupport/tempdir.h"

namespace quillmere::simulator::certs {
namespace {

namespace fs = std::filesystem;

using tests::TempDir;

X509* readCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return c;
}

std::string serialHex(X509* c) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(c), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

std::string altNames(X509* c) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  std::string out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) out += "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))) + " ";
    if (n->type == GEN_IPADD) {
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      out += "IP:" + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
             std::to_string(b[3]) + " ";
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string subject(X509* c) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
  return buf;
}

// Seconds from now until the certificate expires.
long secondsLeft(X509* c) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(c));
  return days * 86400L + secs;
}

TEST(GenerateCerts, WritesTheSevenPairsSignedByTheCA) {
  TempDir tmp;
  std::string home = (tmp.dir() / "home" / ".sim").string();
  auto info = GenerateCerts({"localhost"}, home);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->Dir, home);
  EXPECT_EQ(info->CACert, home + "/ca/ca-cert.pem");
  EXPECT_EQ(info->KubeletCertKey, home + "/kubernetes/kubelet-key.pem");

  for (const char* d : {"ca", "peer", "client", "kubernetes"}) {
    struct stat st;
    ASSERT_EQ(stat((fs::path(home) / d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  struct Row {
    std::string cert, key, subject, names;
    long hours;
  };
  const Row rows[] = {
      {info->CACert, info->CACertKey, "/O=kubernetes", "", 240},
      {info->EtcdPeerCert, info->EtcdPeerCertKey, "/O=kubernetes", "DNS:localhost IP:127.0.0.1 ", 240},
      {info->EtcdClientCert, info->EtcdClientCertKey, "/O=kubernetes/CN=etcd-client", "", 87600},
      {info->APICert, info->APICertKey, "/O=kubernetes/CN=kubernetes", "DNS:localhost ", 87600},
      {info->AdminCert, info->AdminCertKey, "/O=system:masters/CN=admin", "DNS:localhost IP:127.0.0.1 ", 87600},
      {info->ServiceAccountCert, info->ServiceAccountCertKey, "/O=kubernetes/CN=service-accounts", "", 87600},
      {info->KubeletCert, info->KubeletCertKey, "/O=system:nodes/CN=system:nodes:virtual-kubelet", "DNS:localhost ",
       87600},
  };
  std::set<std::string> serials;
  X509* ca = readCert(info->CACert);
  ASSERT_NE(ca, nullptr);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cert);
    for (const auto& f : {r.cert, r.key}) {
      struct stat st;
      ASSERT_EQ(stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    std::ifstream kf(r.key);
    std::stringstream ks;
    ks << kf.rdbuf();
    EXPECT_EQ(ks.str().rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);

    auto verify = support::Run({.program = "openssl", .args = {"verify", "-CAfile", info->CACert, r.cert}});
    EXPECT_TRUE(verify.error.ok()) << verify.out << verify.errOut;

    X509* c = readCert(r.cert);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
    EXPECT_EQ(subject(c), r.subject);
    EXPECT_EQ(altNames(c), r.names);
    long left = secondsLeft(c);
    EXPECT_LE(left, r.hours * 3600);
    EXPECT_GT(left, r.hours * 3600 - 120);
    EXPECT_TRUE(serials.insert(serialHex(c)).second) << "serial repeats";
    EVP_PKEY* pub = X509_get0_pubkey(c);
    char group[64] = {};
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &len), 1);
    EXPECT_STREQ(group, "secp521r1");
    EXPECT_EQ(X509_get_signature_nid(c), NID_ecdsa_with_SHA512);
    if (r.cert != info->CACert) {
      const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(c);
      ASSERT_NE(aki, nullptr);
      EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki, X509_get0_subject_key_id(ca)), 0);
    }
    X509_free(c);
  }
  // Serials run E, E+1, E+2 from the CA on.
  X509* peer = readCert(info->EtcdPeerCert);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(peer);
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), ASN1_STRING_length(ski)),
            std::string("\x01\x02\x03\x04\x06", 5));
  BIGNUM* e = ASN1_INTEGER_to_BN(X509_get_serialNumber(ca), nullptr);
  BIGNUM* e1 = ASN1_INTEGER_to_BN(X509_get_serialNumber(peer), nullptr);
  BN_add_word(e, 1);
  EXPECT_EQ(BN_cmp(e, e1), 0);
  EXPECT_EQ(X509_check_ca(ca), 1);
  BN_free(e);
  BN_free(e1);
  X509_free(peer);
  X509_free(ca);
}

TEST(GenerateCerts, SecondStartReplacesEveryKeyAndSerial) {
  TempDir tmp;
  auto first = GenerateCerts({"localhost"}, tmp.dir().string());
  ASSERT_TRUE(first.ok());
  X509* a = readCert(first->CACert);
  std::string oldSerial = serialHex(a);
  X509_free(a);
  std::ifstream k1(first->AdminCertKey);
  std::stringstream oldKey;
  oldKey << k1.rdbuf();
  chmod(first->AdminCertKey.c_str(), 0644);

  auto second = GenerateCerts({"localhost"}, tmp.dir().string());
  ASSERT_TRUE(second.ok());
  X509* b = readCert(second->CACert);
  EXPECT_NE(serialHex(b), oldSerial);
  X509_free(b);
  std::ifstream k2(second->AdminCertKey);
  std::stringstream newKey;
  newKey << k2.rdbuf();
  EXPECT_NE(oldKey.str(), newKey.str());
  struct stat st;
  ASSERT_EQ(stat(second->AdminCertKey.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GenerateCerts, UnwritableHomeFails) {
  auto info = GenerateCerts({"localhost"}, "/proc/nonexistent/home");
  EXPECT_FALSE(info.ok());
}

}  // namespace
}  // namespace quillmere::simulator::certs
