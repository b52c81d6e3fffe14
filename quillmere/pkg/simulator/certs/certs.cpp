/*
 * Creates a CA and six certificates signed by it, and writes them with their keys as PEM files
 * under one folder; the result holds the paths. A table of templates describes the certificates,
 * one key is generated per row, and a file list then drives the writing, the key before the
 * certificate in each row. The CA has to come first, because its certificate is the issuer of the
 * others. The first error ends the run, and files written until then stay on disk.
 */
#include "quillmere/pkg/simulator/certs/certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include "support/dir.h"

namespace quillmere::simulator::certs {
namespace {

using support::Error;
using support::Result;

// Taking the free function as a template argument keeps the deleter stateless; unique_ptr calls it
// only for a non-null pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the oldest entry of OpenSSL's error queue and drops the rest, so a later failure cannot
// pick up a stale one. With an empty queue the text is "unknown error".
Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(std::string(what) + ": " + buf);
}

// One row of the certificate table.
struct Template {
  Bignum serial;
  long hours = 0;
  std::string org;
  std::string commonName;
  // Both usage strings use OpenSSL's configuration syntax and must be set, since buildCert turns
  // them into std::string.
  const char* keyUsage = nullptr;
  const char* extKeyUsage = nullptr;
  bool isCA = false;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  std::string subjectKeyId;  // "hash" (derived from the key), a fixed hex value, or empty for none
};

Result<PKey> newKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
  if (!k) return opensslError("ecdsa key generation");
  return PKey(k);
}

Error addExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) return opensslError("certificate extension");
  // The certificate stores its own copy, so ext is freed whether or not this succeeds; -1 appends
  // it at the end.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return opensslError("certificate extension");
  return Error();
}

// Builds and signs the certificate of a template; issuer null means self-signed.
Result<Cert> buildCert(const Template& t, X509* issuer, EVP_PKEY* subjectKey, EVP_PKEY* signingKey) {
  Cert cert(X509_new());
  if (!cert) return opensslError("certificate");
  X509* c = cert.get();
  if (!X509_set_version(c, X509_VERSION_3)) return opensslError("certificate version");
  if (!BN_to_ASN1_INTEGER(t.serial.get(), X509_get_serialNumber(c))) return opensslError("certificate serial");
  // Validity starts now: 240 hours become 864000 seconds (ten days), 87600 hours become 315360000
  // (ten years of 365 days).
  if (!X509_gmtime_adj(X509_getm_notBefore(c), 0) || !X509_gmtime_adj(X509_getm_notAfter(c), t.hours * 3600))
    return opensslError("certificate validity");
  X509_NAME* name = X509_get_subject_name(c);
  auto addEntry = [&](const char* field, const std::string& v) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()),
                                      static_cast<int>(v.size()), -1, 0);
  };
  if (!addEntry("O", t.org)) return opensslError("certificate subject");
  if (!t.commonName.empty() && !addEntry("CN", t.commonName)) return opensslError("certificate subject");
  // The name is copied, so the subject must be complete by now: a self-signed certificate takes
  // its own subject as issuer.
  if (!X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name)) return opensslError("certificate issuer");
  // Has to precede the extensions, because the "hash" key identifier is computed from this public
  // key.
  if (!X509_set_pubkey(c, subjectKey)) return opensslError("certificate public key");

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> exts;
  exts.emplace_back(NID_key_usage, std::string("critical,") + t.keyUsage);
  exts.emplace_back(NID_ext_key_usage, t.extKeyUsage);
  exts.emplace_back(NID_basic_constraints, t.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (!t.subjectKeyId.empty()) exts.emplace_back(NID_subject_key_identifier, t.subjectKeyId);
  // Copies the issuer's subject key identifier and fails if it has none, which is why the CA
  // template asks for "hash".
  if (issuer) exts.emplace_back(NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : t.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : t.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  for (const auto& [nid, value] : exts) {
    if (Error err = addExt(c, &ctx, nid, value)) return err;
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(c, signingKey, EVP_sha512()) <= 0) return opensslError("certificate signing");
  return cert;
}

// Writes data with mode 0600, replacing what the file held; an existing file is narrowed to 0600
// too, since it holds a private key or a certificate of a fresh start.
Error writeFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return support::ErrnoError("open " + path, errno);
  Error err;
  // Narrowed before the first byte is written, so the new content is not exposed under an old,
  // wider mode. On failure the loop is skipped but the descriptor is still closed.
  if (fchmod(fd, 0600) != 0) err = support::ErrnoError("chmod " + path, errno);
  size_t off = 0;
  while (!err && off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = support::ErrnoError("write " + path, errno);
    } else {
      off += static_cast<size_t>(n);
    }
  }
  // A close error is reported only when no earlier error explains the failure.
  if (close(fd) != 0 && !err) err = support::ErrnoError("close " + path, errno);
  return err;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminating NUL, so the text is copied by
  // length while the BIO is alive.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Encodes the key as SEC 1 "EC PRIVATE KEY" and writes it, creating its folder with mode 0700.
Result<std::string> ecPrivateKeyToFile(EVP_PKEY* key, const std::string& path) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    return opensslError("encoding ec private key");
  if (Error err = support::MkdirAll(std::filesystem::path(path).parent_path().string(), 0700)) return err;
  if (Error err = writeFile(path, bioText(bio.get()))) return err;
  return path;
}

// Does not create the folder: the key of the same row must have been written there first. The
// certificate moves to out, when given, only after its file is written.
Result<std::string> certToFile(const Template& t, X509* issuer, EVP_PKEY* subjectKey, EVP_PKEY* signingKey,
                               const std::string& path, Cert* out) {
  auto cert = buildCert(t, issuer, subjectKey, signingKey);
  if (!cert.ok()) return cert.error();
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert->get())) return opensslError("encoding certificate");
  if (Error err = writeFile(path, bioText(bio.get()))) return err;
  if (out) *out = std::move(*cert);
  return path;
}

}  // namespace

Result<CertInfo> GenerateCerts(const std::vector<std::string>& hosts, const std::string& dir) {
  // The base serial E, uniform in [0, 2^128).
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return opensslError("random serial");
  // Serials are E plus a small offset, so they differ within one run. The sum does not wrap: for E
  // = 2^128 - 1, serial(1) is 2^128.
  auto serial = [&](unsigned long add) -> Bignum {
    Bignum b(BN_bin2bn(raw, sizeof raw, nullptr));
    if (b) BN_add_word(b.get(), add);
    return b;
  };

  CertInfo info;
  info.Dir = dir;

  constexpr long kCAHours = 240, kLongHours = 87600;
  const char* kSignEncipher = "digitalSignature,keyEncipherment";
  const char* kBoth = "clientAuth,serverAuth";
  // These values index both t and keys; they are independent of the serial offsets, as API has
  // index 5 but serial E + 3.
  enum { CA, Peer, Client, Admin, ServiceAccounts, API, Kubelet, Count };
  Template t[Count];
  t[CA] = {serial(0), kCAHours, "kubernetes", "", "digitalSignature,keyCertSign", kBoth, true, {}, {}, "hash"};
  t[Peer] = {serial(1), kCAHours, "kubernetes", "", kSignEncipher, kBoth, false, hosts, {"127.0.0.1"}, "01:02:03:04:06"};
  t[Client] = {serial(2), kLongHours, "kubernetes", "etcd-client", "digitalSignature", "clientAuth", false, {}, {}, ""};
  t[API] = {serial(3), kLongHours, "kubernetes", "kubernetes", kSignEncipher, kBoth, false, hosts, {}, ""};
  // Kubernetes reads the organization as the group and the common name as the user; system:masters
  // is its built-in group with full access.
  t[Admin] = {serial(4), kLongHours, "system:masters", "admin", kSignEncipher, kBoth, false, hosts, {"127.0.0.1"}, ""};
  t[ServiceAccounts] = {serial(5), kLongHours, "kubernetes", "service-accounts", "digitalSignature", "clientAuth",
                        false, {}, {}, ""};
  t[Kubelet] = {serial(6), kLongHours, "system:nodes", "system:nodes:virtual-kubelet", "digitalSignature",
                "clientAuth", false, hosts, {}, ""};
  for (const auto& tmpl : t) {
    if (!tmpl.serial) return opensslError("serial number");
  }

  // All keys exist before the first file is written, so a failed generation leaves the folder
  // untouched.
  PKey keys[Count];
  for (int i : {CA, Peer, Client, Admin, ServiceAccounts, API, Kubelet}) {
    auto k = newKey();
    if (!k.ok()) return k.error();
    keys[i] = std::move(*k);
  }

  namespace fs = std::filesystem;
  struct FilePair {
    int which;
    const char* key;
    const char* cert;
    std::string CertInfo::*keyField;
    std::string CertInfo::*certField;
  };
  // CA must stay the first row. Until it is done caCert is null, and buildCert would take a null
  // issuer as a request for a self-signed certificate.
  const FilePair files[] = {
      {CA, "ca/ca-key.pem", "ca/ca-cert.pem", &CertInfo::CACertKey, &CertInfo::CACert},
      {Peer, "peer/etcd-peer-key.pem", "peer/etcd-peer-cert.pem", &CertInfo::EtcdPeerCertKey, &CertInfo::EtcdPeerCert},
      {Client, "client/etcd-client-key.pem", "client/etcd-client-cert.pem", &CertInfo::EtcdClientCertKey,
       &CertInfo::EtcdClientCert},
      {Admin, "kubernetes/admin-key.pem", "kubernetes/admin-cert.pem", &CertInfo::AdminCertKey, &CertInfo::AdminCert},
      {ServiceAccounts, "kubernetes/sa-key.pem", "kubernetes/sa-cert.pem", &CertInfo::ServiceAccountCertKey,
       &CertInfo::ServiceAccountCert},
      {API, "kubernetes/apiserver-key.pem", "kubernetes/apiserver-cert.pem", &CertInfo::APICertKey, &CertInfo::APICert},
      {Kubelet, "kubernetes/kubelet-key.pem", "kubernetes/kubelet-cert.pem", &CertInfo::KubeletCertKey,
       &CertInfo::KubeletCert},
  };
  Cert caCert;
  for (const auto& f : files) {
    auto keyPath = ecPrivateKeyToFile(keys[f.which].get(), (fs::path(dir) / f.key).string());
    if (!keyPath.ok()) return keyPath.error();
    info.*f.keyField = *keyPath;
    bool self = f.which == CA;
    // The CA's key signs every row, its own included; only the CA row hands its certificate back,
    // for use as issuer by the rows after it.
    auto certPath = certToFile(t[f.which], self ? nullptr : caCert.get(), keys[f.which].get(), keys[CA].get(),
                               (fs::path(dir) / f.cert).string(), self ? &caCert : nullptr);
    if (!certPath.ok()) return certPath.error();
    info.*f.certField = *certPath;
  }
  return info;
}

}  // namespace quillmere::simulator::certs
