// Certificate pools from CA files (for TLS trust and for the client-certificate authorities the
// HTTPS listener announces) and a digest of files' names, sizes and modification times that keys
// caches of clients built from those files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace portreeve::util {

struct CertPool {
  bool systemRoots = false;                  // the system's trusted certificates are included
  std::vector<std::shared_ptr<X509>> certs;  // certificates added from files

  // A new store holding the pool (the caller owns it).
  X509_STORE* NewStore() const;
  // The added certificates as PEM text (system roots excluded).
  std::string PEM() const;
};

// Adds the PEM certificates of text to the pool; returns how many were added.
size_t AppendCertsFromPEM(CertPool& pool, std::string_view pem);

// Loads every PEM certificate of each file; with systemRoots the pool starts from the system's
// trusted certificates ("No system certificates found" is logged when there are none).
support::Result<CertPool> GetCertPool(const std::vector<std::string>& paths, bool systemRoots);

// Standard base64 of SHA-256 over the sorted "basename size mtime" texts of the files.
support::Result<std::string> GetFilesMetadataHash(const std::vector<std::string>& paths);

}  // namespace portreeve::util
