/*
 * Builds sets of trusted certificates from PEM files and computes a digest that changes with
 * files' metadata. GetCertPool reads each path whole and passes the text to AppendCertsFromPEM,
 * which fills the pool; NewStore and PEM then turn that pool into an OpenSSL store or back into
 * text. System roots are carried only as a flag and are loaded when a store is made.
 */
#include "portreeve/util/certs.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "support/base64.h"
#include "portreeve/util/file.h"
#include "portreeve/util/log.h"

namespace portreeve::util {

X509_STORE* CertPool::NewStore() const {
  X509_STORE* st = X509_STORE_new();
  if (systemRoots) X509_STORE_set_default_paths(st);
  // The store takes its own reference to each certificate, so it may outlive the pool.
  for (const auto& c : certs) X509_STORE_add_cert(st, c.get());
  return st;
}

std::string CertPool::PEM() const {
  std::string out;
  for (const auto& c : certs) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The data pointer refers to the BIO's own buffer, so the text is copied before BIO_free.
    out.append(data, static_cast<size_t>(n));
    BIO_free(b);
  }
  return out;
}

size_t AppendCertsFromPEM(CertPool& pool, std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  size_t added = 0;
  // The first failed read ends the loop, whether at the end of the text or at a bad block;
  // certificates read before it stay in the pool and count.
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    pool.certs.emplace_back(x, X509_free);
    added++;
  }
  BIO_free(b);
  // Even a normal end leaves a "no start line" error in the thread's OpenSSL queue, where a later
  // TLS call could mistake it for its own.
  ERR_clear_error();
  return added;
}

support::Result<CertPool> GetCertPool(const std::vector<std::string>& paths, bool systemRoots) {
  if (paths.empty()) return support::Error::New("Invalid empty list of Root CAs file paths");
  CertPool pool;
  if (systemRoots) {
    const char* file = X509_get_default_cert_file();
    const char* dir = X509_get_default_cert_dir();
    std::error_code ec;
    if (std::filesystem::exists(file, ec) || std::filesystem::is_directory(dir, ec)) {
      pool.systemRoots = true;
    } else {
      PR_LOG("No system certificates found");
    }
  }
  for (const auto& path : paths) {
    auto text = ReadFile(path);
    if (!text.ok()) {
      return support::Error::New(fmt::format("certificate authority file ({}) could not be read - {}", path, text.error().Text()));
    }
    if (AppendCertsFromPEM(pool, *text) == 0) return support::Error::New(fmt::format("loading certificate authority ({}) failed", path));
  }
  return pool;
}

support::Result<std::string> GetFilesMetadataHash(const std::vector<std::string>& paths) {
  std::vector<std::string> parts;
  for (const auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      return support::Error::New(fmt::format("couldn't stat '{}': {}", p, support::ErrnoError("stat " + p, errno).Text()));
    }
    // For example, ca.pem with 1200 bytes, modified at 50 s and 7 ns, gives
    // "ca.pem120050.000000007".
    parts.push_back(fmt::format("{}{}{}.{:09}", std::filesystem::path(p).filename().string(), st.st_size,
                                st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  }
  // Sorting makes the digest independent of the order of the paths.
  std::sort(parts.begin(), parts.end());
  std::string all;
  for (const auto& s : parts) all += s;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), d);
  return support::Base64Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

}  // namespace portreeve::util
