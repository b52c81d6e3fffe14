// The simulator's private certificate authority: every start makes a fresh CA and six
// certificates signed by it (etcd peer and client, API server, admin, service accounts, kubelet),
// all ECDSA P-521, and writes each key and certificate as one PEM file under the simulator home.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace quillmere::simulator::certs {

struct CertInfo {
  std::string Dir;
  std::string CACert;
  std::string CACertKey;
  std::string EtcdPeerCert;
  std::string EtcdPeerCertKey;
  std::string EtcdClientCert;
  std::string EtcdClientCertKey;
  std::string APICert;
  std::string APICertKey;
  std::string KubeletCert;
  std::string KubeletCertKey;
  std::string AdminCert;
  std::string AdminCertKey;
  std::string ServiceAccountCert;
  std::string ServiceAccountCertKey;
};

// Generates the seven keys and certificates for the given host names and writes them below dir.
support::Result<CertInfo> GenerateCerts(const std::vector<std::string>& hosts, const std::string& dir);

}  // namespace quillmere::simulator::certs
