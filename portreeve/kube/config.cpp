/*
 * Produces a Config from a kubeconfig file or from the pod's service account, and turns a Config
 * into a Transport. For a kubeconfig, the current context names a cluster and a user, whose
 * entries supply the server address, CA and credentials. Certificates and keys are loaded into
 * memory here, while a token file is passed on as a path for the client to read.
 */
#include "portreeve/kube/config.h"

#include <filesystem>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "portreeve/util/base64.h"
#include "portreeve/util/file.h"
#include "support/kube/kube.h"

namespace portreeve::kube {
namespace {

// 4 MiB, applied to the kubeconfig itself and to every certificate or key file it refers to.
constexpr size_t kMaxFileBytes = 4 << 20;

support::Result<std::string> readFile(const std::string& path) { return util::ReadFile(path, kMaxFileBytes); }

// The named entry of a kubeconfig list ("clusters", "contexts", "users").
YAML::Node namedEntry(const YAML::Node& root, const char* list, const std::string& name, const char* member) {
  // a missing key gives an invalid node, which throws on any question but "defined?"
  const YAML::Node l = root.IsMap() ? root[list] : YAML::Node();
  if (!l || !l.IsSequence()) return YAML::Node();
  for (const auto& e : l) {
    // Entries without a plain name are skipped, and the first entry with the wanted name decides.
    if (!e.IsMap() || !e["name"] || !e["name"].IsScalar() || e["name"].as<std::string>("") != name) continue;
    // A named entry without the member gives a null node, so callers treat it like an entry that
    // was not found.
    return e[member] ? e[member] : YAML::Node();
  }
  return YAML::Node();
}

// A missing key, an empty value and a list or map all give "", so callers test for emptiness
// alone.
std::string text(const YAML::Node& n, const char* key) {
  if (!n.IsMap() || !n[key] || !n[key].IsScalar()) return "";
  return n[key].as<std::string>("");
}

// Inline base64 data, or the referenced file (relative to the kubeconfig's folder).
support::Result<std::string> dataOrFile(const YAML::Node& n, const char* dataKey, const char* fileKey,
                                        const std::filesystem::path& dir) {
  // Inline data wins over a file reference, and the file is then not opened.
  if (std::string d = text(n, dataKey); !d.empty()) {
    auto decoded = util::Base64Decode(d);
    if (!decoded.ok()) return support::Error::Wrap(std::string(dataKey), decoded.error());
    return decoded.value();
  }
  if (std::string f = text(n, fileKey); !f.empty()) {
    std::filesystem::path p(f);
    // With the kubeconfig at /etc/k/config, "pki/ca.crt" becomes /etc/k/pki/ca.crt.
    if (p.is_relative()) p = dir / p;
    return readFile(p.string());
  }
  // Having neither is no error here; the caller decides whether the value is needed.
  return std::string();
}

support::Result<Config> parseKubeConfig(const std::string& path, const std::string& body) {
  YAML::Node root;
  try {
    root = YAML::Load(body);
  } catch (const YAML::Exception& e) {
    return support::Error::New(fmt::format("error loading config file \"{}\": {}", path, e.what()));
  }
  // For a bare file name this is empty, so relative references resolve against the working
  // directory.
  auto dir = std::filesystem::path(path).parent_path();
  // Node access can throw as well as parsing, so this second block turns such exceptions into the
  // same kind of error.
  try {
    std::string current = text(root, "current-context");
    if (current.empty()) return support::Error::New(fmt::format("invalid configuration: {}: no current context", path));
    YAML::Node ctx = namedEntry(root, "contexts", current, "context");
    if (!ctx.IsMap()) return support::Error::New(fmt::format("invalid configuration: context \"{}\" not found", current));
    YAML::Node cluster = namedEntry(root, "clusters", text(ctx, "cluster"), "cluster");
    if (!cluster.IsMap()) return support::Error::New(fmt::format("invalid configuration: cluster \"{}\" not found", text(ctx, "cluster")));
    // Unlike the context and the cluster, a user that is not found is accepted and leaves the
    // credentials empty.
    YAML::Node user = namedEntry(root, "users", text(ctx, "user"), "user");
    Config c;
    c.Host = text(cluster, "server");
    if (c.Host.empty()) return support::Error::New("invalid configuration: no server found for cluster \"" + text(ctx, "cluster") + "\"");
    c.Insecure = text(cluster, "insecure-skip-tls-verify") == "true";
    auto ca = dataOrFile(cluster, "certificate-authority-data", "certificate-authority", dir);
    if (!ca.ok()) return ca.error();
    c.CAData = ca.value();
    if (user.IsMap()) {
      // Token and token file are both kept; the client prefers the file and falls back to the
      // token.
      c.BearerToken = text(user, "token");
      if (std::string f = text(user, "tokenFile"); !f.empty()) {
        std::filesystem::path p(f);
        c.BearerTokenFile = p.is_relative() ? (dir / p).string() : f;
      }
      auto cert = dataOrFile(user, "client-certificate-data", "client-certificate", dir);
      if (!cert.ok()) return cert.error();
      auto key = dataOrFile(user, "client-key-data", "client-key", dir);
      if (!key.ok()) return key.error();
      c.CertData = cert.value();
      c.KeyData = key.value();
      // One of the pair without the other cannot authenticate a TLS client, so it is refused at
      // load time. Both empty is fine.
      if (c.CertData.empty() != c.KeyData.empty()) {
        return support::Error::New("invalid configuration: client certificate and key must be given together");
      }
    }
    return c;
  } catch (const YAML::Exception& e) {
    return support::Error::New(fmt::format("error loading config file \"{}\": {}", path, e.what()));
  }
}

}  // namespace

support::Result<Config> LoadKubeConfigFile(const std::string& path) {
  auto body = readFile(path);
  if (!body.ok()) return body.error();
  return parseKubeConfig(path, body.value());
}

support::Result<Config> InClusterConfig(const std::string& saDir) {
  auto in = support::kube::InClusterConfig(saDir);
  if (!in.ok()) return in.error();
  Config c;
  c.Host = in->Host;
  c.BearerTokenFile = in->BearerTokenFile;
  // The CA is read once, at this call, and a failure to read it fails the whole configuration.
  auto ca = readFile(in->CAFile);
  if (!ca.ok()) return ca.error();
  c.CAData = ca.value();
  return c;
}

// Neither loader above sets Timeout, QPS or Burst, so a caller that wants other values than
// Config's defaults must set them before this call.
std::shared_ptr<Transport> NewTransport(const Config& c) {
  TransportConfig tc;
  tc.tlsDefaults = false;  // cluster calls keep the library's TLS settings
  // Without CA data, roots keeps the default of TransportConfig instead of becoming an empty pool.
  if (!c.CAData.empty()) {
    util::CertPool pool;
    util::AppendCertsFromPEM(pool, c.CAData);
    tc.roots = std::move(pool);
  }
  tc.clientCertPEM = c.CertData;
  tc.clientKeyPEM = c.KeyData;
  tc.insecureSkipVerify = c.Insecure;
  tc.timeout = c.Timeout;
  tc.qps = c.QPS;
  tc.burst = c.Burst;
  return std::make_shared<Transport>(std::move(tc));
}

}  // namespace portreeve::kube
