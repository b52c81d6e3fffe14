/*
 * Turns each node archive found below a bundle's nodes directory into at most one NodeConfig and
 * at most one Pod, and supplies the fixed objects of their namespace. ProcessNodeZipObjects drives
 * the work: generateNodeZipList finds the archives, walkZipFiles makes one pass over the entries
 * of each, and the results are split into objects applied without a status and Pods applied with
 * one. Configuration entries are inflated through ReadContent and ZipEntryReader, while log
 * entries contribute just their names. A reader shares ownership of its ZipArchive, so the libzip
 * handle outlasts the open entry unless Close is called first.
 */
#include "quillmere/pkg/simulator/objects/nodezip.h"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "quillmere/pkg/simulator/apis/simulator.quillmere.io/v1/types.h"
#include "quillmere/pkg/simulator/objects/objects.h"
#include "quillmere/pkg/utils/bundle.h"
#include "support/file.h"
#include "support/log.h"
#include "support/timetext.h"

namespace quillmere::simulator::objects {

namespace convert = ostrand::data::convert;
using convert::List;
using convert::Map;
using convert::Value;
using ostrand::unstructured::ObjectPtr;
using ostrand::unstructured::Unstructured;
using support::Error;

namespace {

// The text belongs to the archive handle and later calls on it may change it, so it is copied into
// a string.
std::string zipError(zip_t* z) {
  const char* s = zip_strerror(z);
  return s ? s : "unknown zip error";
}

std::string baseName(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The Z is literal text in the pattern, so the result reads as UTC, in whole seconds.
std::string nowRFC3339() {
  return support::FormatTime(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ", true);
}

// Describes a running Pod with all four conditions true and one containerStatuses element per
// container, in the same order. Each element must be a map with a "name" key, as walkZipFiles
// builds them, since neither is checked here.
Value podStatus(const List& containers) {
  std::string now = nowRFC3339();
  List conditions;
  for (const char* t : {"Ready", "PodScheduled", "Initialized", "ContainersReady"}) {
    conditions.push_back(Value(Map{{"type", Value(t)}, {"status", Value("True")}}));
  }
  List statuses;
  for (const auto& c : containers) {
    const Map& cm = *c.As<Map>();
    statuses.push_back(Value(Map{{"name", cm.at("name")},
                                 {"ready", Value(true)},
                                 {"restartCount", Value(0)},
                                 {"image", Value("")},
                                 {"imageID", Value("")},
                                 {"lastState", Value(Map{})},
                                 {"state", Value(Map{{"running", Value(Map{{"startedAt", Value(now)}})}})}}));
  }
  return Value(Map{{"phase", Value("Running")},
                   {"startTime", Value(now)},
                   {"conditions", Value(std::move(conditions))},
                   {"containerStatuses", Value(std::move(statuses))}});
}

}  // namespace

support::Result<std::shared_ptr<ZipArchive>> ZipArchive::Open(const std::string& path) {
  auto fd = support::OpenRegularFile(path);
  if (!fd.ok()) return fd.error();
  int err = 0;
  zip_t* z = zip_fdopen(*fd, ZIP_RDONLY, &err);  // takes the descriptor on success
  // libzip leaves the descriptor open when it fails, so this path has to close it; after a success
  // the archive owns it.
  if (!z) {
    ::close(*fd);
    // There is no archive handle to ask for a message, so the code in err goes through a temporary
    // zip_error_t, and the text is copied before zip_error_fini releases it.
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Error::New(text);
  }
  // Wrapped before the entry count is checked, so that the early return below discards the handle
  // through the destructor.
  auto archive = std::shared_ptr<ZipArchive>(new ZipArchive(z));
  if (archive->NumEntries() > static_cast<zip_int64_t>(kMaxArchiveEntries)) {
    return Error::New(fmt::format("{}: more than {} entries", path, kMaxArchiveEntries));
  }
  return archive;
}

ZipArchive::~ZipArchive() {
  if (z_) zip_discard(z_);
}

zip_int64_t ZipArchive::NumEntries() const { return z_ ? zip_get_num_entries(z_, 0) : 0; }

// ZIP_FL_ENC_RAW gives the stored bytes without conversion to UTF-8. A closed archive or an index
// without a name gives an empty string, which walkZipFiles skips.
std::string ZipArchive::Name(zip_uint64_t index) const {
  const char* n = z_ ? zip_get_name(z_, index, ZIP_FL_ENC_RAW) : nullptr;
  return n ? n : "";
}

// z_ is cleared first, so a second Close and the destructor find nothing left to discard.
Error ZipArchive::Close() {
  if (!z_) return Error();
  zip_t* z = z_;
  z_ = nullptr;
  zip_discard(z);  // read-only: nothing to write back
  return Error();
}

support::Result<std::unique_ptr<ZipEntryReader>> ZipEntryReader::Open(std::shared_ptr<ZipArchive> archive, zip_uint64_t index) {
  std::unique_ptr<ZipEntryReader> r(new ZipEntryReader());
  r->name_ = archive->Name(index);
  r->f_ = zip_fopen_index(archive->get(), index, 0);
  if (!r->f_) return Error::New(fmt::format("error reading file {}: {}", r->name_, zipError(archive->get())));
  // Moved only now because the failure message above still needs the archive.
  r->archive_ = std::move(archive);
  return r;
}

// This body runs before the members are destroyed, so the entry is closed while archive_ still
// holds its archive.
ZipEntryReader::~ZipEntryReader() {
  if (f_) zip_fclose(f_);
}

support::Result<std::size_t> ZipEntryReader::Read(char* buf, std::size_t n) {
  zip_int64_t got = zip_fread(f_, buf, n);
  if (got < 0) {
    const char* s = zip_file_strerror(f_);
    return Error::New(fmt::format("error reading file {}: {}", name_, s ? s : "read error"));
  }
  return static_cast<std::size_t>(got);
}

support::Result<std::string> ReadContent(const std::shared_ptr<ZipArchive>& archive, zip_uint64_t index, std::size_t maxBytes) {
  auto r = ZipEntryReader::Open(archive, index);
  if (!r.ok()) return r.error();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    // Counts inflated bytes, not the size the archive declares, and checks before appending, so
    // out never exceeds maxBytes. At the default of 1 MiB, sixteen full 64 KiB pieces fit exactly
    // and one more byte fails.
    if (out.size() + *n > maxBytes) {
      return Error::New(fmt::format("error reading file {}: the entry holds more than {} bytes, too large to store",
                                    archive->Name(index), maxBytes));
    }
    out.append(buf, *n);
  }
  return out;
}

std::string NodeNameOf(const std::string& archivePath) {
  std::string base = baseName(archivePath);
  // Without a ".zip", find gives npos and substr keeps the whole name.
  return base.substr(0, base.find(".zip"));
}

std::string ContainerNameOf(const std::string& entryName) {
  std::string base = baseName(entryName);
  return base.substr(0, base.find(".log"));
}

support::Result<std::vector<std::string>> generateNodeZipList(const std::string& absBundlePath) {
  std::vector<std::string> out;
  Error err = WalkFiles(utils::JoinPath(absBundlePath, utils::kNodesDir), [&](const std::string& p) {
    // The test looks for ".zip" anywhere in the path, so worker-1.zip.bak is listed too.
    if (p.find(".zip") != std::string::npos) out.push_back(p);
    return Error();
  });
  if (err) return Error::WithCause("error during dir walk: " + err.Text(), err);
  return out;
}

// Sorts entries by a substring of their full name, so one holding both "configs" and "logs" counts
// for both objects. A configuration entry that cannot be read or is too large by itself fails the
// whole archive, whereas an object that grows too large in total only joins refused.
support::Result<NodeObjects> walkZipFiles(const std::string& archivePath) {
  std::string node = NodeNameOf(archivePath);
  auto cfg = std::make_shared<apis::v1::NodeConfig>();
  cfg->TypeMeta.Kind = "NodeConfig";
  cfg->TypeMeta.APIVersion = apis::v1::SchemeGroupVersion().String();
  cfg->ObjectMeta.Name = node;
  cfg->ObjectMeta.Namespace = kNodeInfoNamespace;

  auto archive = ZipArchive::Open(archivePath);
  if (!archive.ok()) return Error::New("error opening zip file " + archive.error().Text() + ":");
  NodeObjects out;
  // Each object is sized as it grows (a lower bound of its JSON form); one that can never pass
  // the API server's request limit stops growing and is refused, so no archive, however many
  // entries it holds, is turned into objects larger than that.
  const std::size_t limit = MaxObjectBytes();
  std::vector<apis::v1::NodeConfigSpec> specs;
  std::size_t specBytes = 0, podBytes = 0;
  bool specsOver = false, podOver = false;
  List containers;
  zip_int64_t n = (*archive)->NumEntries();
  for (zip_int64_t i = 0; i < n; i++) {
    auto idx = static_cast<zip_uint64_t>(i);
    std::string name = (*archive)->Name(idx);
    if (name.empty() || name.back() == '/') continue;
    // Once specsOver is set, later configuration entries are not even inflated.
    if (name.find("configs") != std::string::npos && !specsOver) {
      auto content = ReadContent(*archive, idx);
      if (!content.ok()) return content.error();
      // A name of 8 bytes with 100 bytes of content adds 8 + 100 + 28 = 136.
      specBytes += name.size() + content->size() + kConfigEntryBytes;
      if (specBytes > limit) {
        specsOver = true;
        specs.clear();
        // clear keeps the capacity, so this asks for the memory back while the pass goes on.
        specs.shrink_to_fit();
      } else {
        specs.push_back({name, std::move(*content)});
      }
    }
    if (name.find("logs") != std::string::npos && !podOver) {
      std::string container = ContainerNameOf(name);
      // The container and its generated status each carry the name and fixed members.
      podBytes += 2 * container.size() + kContainerBytes;
      // Each log named kubelet.log adds 2 * 7 + 150 = 164 bytes, so with a limit of 3145728 the
      // 19182nd such entry sets podOver.
      if (podBytes > limit) {
        podOver = true;
        containers.clear();
        containers.shrink_to_fit();
      } else {
        containers.push_back(Value(Map{{"name", Value(container)}, {"image", Value("noimage")}}));
      }
    }
  }
  auto refuse = [&](const std::string& gvk, const char* what) {
    apis::v1::FailedObjectSpec f;
    f.GVK = gvk;
    f.Name = node;
    f.Namespace = kNodeInfoNamespace;
    f.Error = fmt::format("{}: the {} of the archive make an object larger than {} bytes, the API server's request limit",
                          archivePath, what, limit);
    out.refused.push_back(std::move(f));
  };
  if (specsOver) {
    refuse(cfg->GetObjectKind().String(), "configuration files");
  } else {
    // Set even when no configuration entry was found, so an archive of logs alone still yields a
    // NodeConfig with an empty list.
    cfg->Spec = std::move(specs);
    out.nodeConfig = cfg;
  }
  // Must come before the test for an empty list: containers was cleared on overflow, and the
  // warning below would wrongly report that there are no logs.
  if (podOver) {
    refuse("/v1, Kind=Pod", "log files");
    return out;
  }
  if (containers.empty()) {
    support::log::Std().Warning(
        fmt::format("No pod being created for node {} as zip file has no log files associated with this node", node));
    return out;
  }
  // Built before containers is moved into the spec, because it reads the container names.
  Value status = podStatus(containers);
  auto pod = std::make_shared<Unstructured>(Map{
      {"apiVersion", Value("v1")},
      {"kind", Value("Pod")},
      {"metadata", Value(Map{{"name", Value(node)}, {"namespace", Value(kNodeInfoNamespace)}})},
      {"spec", Value(Map{{"nodeName", Value(node)}, {"containers", Value(std::move(containers))}})},
      {"status", std::move(status)},
  });
  out.pod = pod;
  return out;
}

// The Namespace leads because objects are applied in list order and the API server rejects an
// object whose namespace does not exist.
std::vector<ObjectPtr> NodeInfoFixedObjects() {
  auto ns = std::make_shared<Unstructured>(
      Map{{"apiVersion", Value("v1")}, {"kind", Value("Namespace")}, {"metadata", Value(Map{{"name", Value(kNodeInfoNamespace)}})}});
  auto secret = std::make_shared<Unstructured>(Map{{"apiVersion", Value("v1")},
                                                   {"kind", Value("Secret")},
                                                   {"metadata", Value(Map{{"name", Value("default")}, {"namespace", Value(kNodeInfoNamespace)}})}});
  auto sa = std::make_shared<Unstructured>(Map{
      {"apiVersion", Value("v1")},
      {"kind", Value("ServiceAccount")},
      {"metadata", Value(Map{{"name", Value("default")}, {"namespace", Value(kNodeInfoNamespace)}})},
      {"secrets", Value(List{Value(Map{{"kind", Value("Secret")},
                                        {"namespace", Value(kNodeInfoNamespace)},
                                        {"name", Value("default")},
                                        {"apiVersion", Value("v1")}})})},
  });
  return {ns, secret, sa};
}

support::Result<std::pair<std::vector<ObjectPtr>, std::vector<ObjectPtr>>> ObjectManager::ProcessNodeZipObjects() {
  auto abs = Abs(path_);
  if (!abs.ok()) return Error::New("error evaulating absolute path to node dirs: " + abs.error().Text());
  auto archives = generateNodeZipList(*abs);
  if (!archives.ok()) return archives.error();
  std::vector<ObjectPtr> pods, configs;
  for (const auto& a : *archives) {
    auto objs = walkZipFiles(a);
    if (!objs.ok()) return objs.error();
    if (objs->pod) pods.push_back(objs->pod);
    if (objs->nodeConfig) configs.push_back(objs->nodeConfig);
    // This changes the manager's failed list, so calling the method twice records the same
    // refusals twice.
    addRefused(objs->refused);
  }
  std::vector<ObjectPtr> noStatus = NodeInfoFixedObjects();
  noStatus.insert(noStatus.end(), configs.begin(), configs.end());
  return std::make_pair(std::move(noStatus), std::move(pods));
}

}  // namespace quillmere::simulator::objects
