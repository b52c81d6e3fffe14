/*
 * Reads the CA certificate and the admin certificate and key, embeds them in a kubeconfig, and
 * hands the same bytes to the caller as a client configuration. Certs must point to certificates
 * already on disk. The inputs are read before the output is opened, so an unreadable one leaves an
 * existing kubeconfig as it was. Config is replaced only after the file has been written and
 * closed, so after an error it keeps its earlier value.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "quillmere/pkg/simulator/apiserver/apiserver.h"
#include "support/base64.h"
#include "support/file.h"
#include "support/log.h"
#include "support/dir.h"

namespace quillmere::simulator::apiserver {

using support::Error;

namespace {

// The certificates and keys are small; anything but a regular file is refused without waiting on it.
support::Result<std::string> readAll(const std::string& path) { return support::ReadRegularFile(path, 1 << 20); }

}  // namespace

Error APIServerConfig::GenerateKubeConfig(const std::string& path) {
  auto ca = readAll(Certs->CACert);
  if (!ca.ok()) return Error::WithCause("error read ca cert " + ca.error().Text(), ca.error());
  auto cert = readAll(Certs->AdminCert);
  if (!cert.ok()) return Error::WithCause("error read admin cert " + cert.error().Text(), cert.error());
  auto key = readAll(Certs->AdminCertKey);
  if (!key.ok()) return Error::WithCause("error read admin cert key " + key.error().Text(), key.error());

  auto cfg = std::make_shared<ClientConfig>();
  cfg->Host = "https://localhost:6443";
  cfg->CAData = *ca;
  cfg->CertData = *cert;
  cfg->KeyData = *key;

  using support::Base64Encode;
  // The doubled braces after preferences are fmt's escape and come out as {}. The four
  // placeholders are filled in order: CA, server, client certificate, client key.
  std::string text = fmt::format(
      "apiVersion: v1\n"
      "clusters:\n"
      "- cluster:\n"
      "    certificate-authority-data: {}\n"
      "    server: {}\n"
      "  name: default\n"
      "contexts:\n"
      "- context:\n"
      "    cluster: default\n"
      "    user: default\n"
      "  name: default\n"
      "current-context: default\n"
      "kind: Config\n"
      "preferences: {{}}\n"
      "users:\n"
      "- name: default\n"
      "  user:\n"
      "    client-certificate-data: {}\n"
      "    client-key-data: {}\n",
      Base64Encode(*ca), cfg->Host, Base64Encode(*cert), Base64Encode(*key));
  if (Error err = support::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755)) return err;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return support::ErrnoError("open " + path, errno);
  size_t off = 0;
  while (off < text.size()) {
    // write may take only part of the text; off advances by what was taken and the loop sends the
    // rest.
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      close(fd);
      return support::ErrnoError("write " + path, e);
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return support::ErrnoError("close " + path, errno);

  cfg->QPS = QPS;
  cfg->Burst = Burst;
  support::log::Std().Info(fmt::format("Client will be configured with QPS: {:f}, Burst: {}", QPS, Burst));
  Config = std::move(cfg);
  return Error();
}

}  // namespace quillmere::simulator::apiserver
