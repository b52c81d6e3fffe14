/*
 * Fixes the layout of a bundle: where each kind of file lies, what the archive is called and how
 * the metadata record maps to JSON. The path builders all rest on JoinPath and only compose text,
 * without touching the file system, so code that writes a bundle and code that reads one agree by
 * calling the same functions. Both metadata conversions walk one table, which keeps their keys in
 * step.
 */
#include "quillmere/pkg/bundle/bundle.h"

namespace quillmere::bundle {
namespace {

// The metadata fields in record order; the key is the lower-cased field name.
struct MetaField {
  const char* key;
  std::string BundleMeta::*field;
};
// A new string field needs just an entry here to be both written and read. Renaming a key makes
// records written with the old one read back as empty for that field.
constexpr MetaField kMetaFields[] = {
    {"bundlename", &BundleMeta::BundleName},
    {"bundleversion", &BundleMeta::BundleVersion},
    {"kubernetesversion", &BundleMeta::KubernetesVersion},
    {"projectnamespaceuuid", &BundleMeta::ProjectNamespaceUUID},
    {"bundlecreatedat", &BundleMeta::BundleCreatedAt},
    {"issueurl", &BundleMeta::IssueURL},
    {"issuedescription", &BundleMeta::IssueDescription},
};

// Empty parts vanish without a doubled slash: "b", "x", "", "y" gives "b/x/y".
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out = JoinPath(out, p);
  return out;
}

}  // namespace

// A leading slash in b does not make it replace a, unlike the / operator of std::filesystem::path:
// "a//" and "/b" give "a/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += '/';
  out += b;
  return out;
}

// The core group has an empty name, so it yields just "v1", while "apps" yields "apps/v1" and thus
// one more directory level when used in a path.
std::string GroupVersionText(std::string_view group, std::string_view version) {
  if (group.empty()) return std::string(version);
  return std::string(group) + "/" + std::string(version);
}

std::string YamlsDir(std::string_view root) { return JoinPath(root, kYamlsDir); }

std::string ClusterResourceFile(std::string_view root, std::string_view gv, std::string_view resource) {
  return join({root, kYamlsDir, kClusterDir, gv, std::string(resource) + ".yaml"});
}

std::string NamespacedResourceFile(std::string_view root, std::string_view ns, std::string_view gv,
                                   std::string_view resource) {
  return join({root, kYamlsDir, kNamespacedDir, ns, gv, std::string(resource) + ".yaml"});
}

std::string PodLogDir(std::string_view root, std::string_view ns, std::string_view pod) {
  return join({root, kLogsDir, ns, pod});
}

std::string ContainerLogFile(std::string_view podLogDir, std::string_view container, bool previous) {
  return JoinPath(podLogDir, std::string(container) + (previous ? ".log.1" : ".log"));
}

std::string NodeArchiveFile(std::string_view root, std::string_view node) {
  return join({root, kNodesDir, std::string(node) + ".zip"});
}

// Colons in the time become dashes, as some file systems forbid them in names: "10:20:30Z" turns
// into "10-20-30Z".
std::string BundleArchiveName(std::string_view uid, std::string_view createdAt) {
  std::string t(createdAt);
  for (char& c : t) {
    if (c == ':') c = '-';
  }
  return "fieldpack_" + std::string(uid) + "_" + t + ".zip";
}

// Cuts at the last dot only, so "a.b.zip" gives "a.b"; a name without a dot is returned whole.
std::string BundleFolderName(std::string_view archiveName) {
  size_t dot = archiveName.rfind('.');
  return std::string(dot == std::string_view::npos ? archiveName : archiveName.substr(0, dot));
}

support::json::OrderedJson BundleMetaToJSON(const BundleMeta& m) {
  support::json::OrderedJson j = support::json::OrderedJson::object();
  for (const auto& f : kMetaFields) j[f.key] = m.*f.field;
  return j;
}

// A key that is missing or does not hold a string leaves its field empty, and no error is
// reported.
BundleMeta BundleMetaFromJSON(const support::json::Json& j) {
  BundleMeta m;
  for (const auto& f : kMetaFields) {
    auto it = j.find(f.key);
    if (it != j.end() && it->is_string()) m.*f.field = it->get<std::string>();
  }
  return m;
}

}  // namespace quillmere::bundle
