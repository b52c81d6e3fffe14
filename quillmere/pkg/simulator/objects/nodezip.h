// The node archives of a bundle as cluster objects: per archive a NodeConfig holding the node's
// configuration files and, when it has log files, a Pod named after the node whose containers
// stand for those logs; all in the namespace "fieldpack-node-info". Also the zip access shared
// with the fake kubelet: entries are read through libzip's decompressor in bounded pieces, so
// neither a large log nor an archive whose entries inflate far beyond their stored size can
// exhaust memory.
#pragma once

#include <zip.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ostrand/pkg/unstructured/unstructured.h"
#include "quillmere/pkg/simulator/objects/reader.h"
#include "support/error.h"

namespace quillmere::simulator::objects {

// A configuration entry larger than this cannot be stored in a NodeConfig and fails by name.
inline constexpr std::size_t kMaxConfigEntryBytes = std::size_t{1} << 20;
// An archive with more entries is refused before any is read: the zip library keeps a record of
// every entry while the archive is open.
inline constexpr std::size_t kMaxArchiveEntries = 1'000'000;
// The least JSON one log entry adds to the node's Pod beside twice its container name: the
// container and its generated status.
inline constexpr std::size_t kContainerBytes = 150;
// The least JSON one configuration entry adds to the NodeConfig beside its name and content.
inline constexpr std::size_t kConfigEntryBytes = 28;

// An open archive, closed when the last reference goes.
class ZipArchive {
 public:
  static support::Result<std::shared_ptr<ZipArchive>> Open(const std::string& path);
  ~ZipArchive();
  zip_t* get() const { return z_; }
  zip_int64_t NumEntries() const;
  std::string Name(zip_uint64_t index) const;
  // Closes now (further use is invalid); the close error, if any.
  support::Error Close();

 private:
  explicit ZipArchive(zip_t* z) : z_(z) {}
  zip_t* z_;
};

// One entry opened for reading in pieces; it keeps its archive open.
class ZipEntryReader {
 public:
  static support::Result<std::unique_ptr<ZipEntryReader>> Open(std::shared_ptr<ZipArchive> archive, zip_uint64_t index);
  ~ZipEntryReader();
  // Up to n bytes; 0 at the end.
  support::Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  ZipEntryReader() = default;
  std::shared_ptr<ZipArchive> archive_;
  zip_file_t* f_ = nullptr;
  std::string name_;
};

// The whole entry, refused by name when it inflates beyond maxBytes.
support::Result<std::string> ReadContent(const std::shared_ptr<ZipArchive>& archive, zip_uint64_t index,
                                         std::size_t maxBytes = kMaxConfigEntryBytes);

// The node name of an archive path: its file name up to the first ".zip".
std::string NodeNameOf(const std::string& archivePath);
// The container name of a log entry: its file name up to the first ".log".
std::string ContainerNameOf(const std::string& entryName);

// The absolute paths of the archives below bundle/nodes, in lexical order.
support::Result<std::vector<std::string>> generateNodeZipList(const std::string& absBundlePath);

struct NodeObjects {
  ostrand::unstructured::ObjectPtr pod;         // none when the archive holds no log entry
  ostrand::unstructured::ObjectPtr nodeConfig;  // none when refused
  Refused refused;                              // objects too large for the API server
};
support::Result<NodeObjects> walkZipFiles(const std::string& archivePath);

// The fixed Namespace, Secret and ServiceAccount of the node-info namespace.
std::vector<ostrand::unstructured::ObjectPtr> NodeInfoFixedObjects();

}  // namespace quillmere::simulator::objects
