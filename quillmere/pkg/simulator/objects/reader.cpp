/*
 * Decodes bundle YAML into unstructured objects and sorts a bundle's files into load groups. Text
 * or a file is read as a stream, and each decoded document has its objects moved into the result,
 * while oversized ones go to a separate refused list without failing the read. The two bundle
 * functions first walk a folder to collect and classify paths, and only then read the files group
 * by group, so a walk error comes before any file is opened. Errors are returned values, and a
 * failing file ends the whole load.
 */
#include "quillmere/pkg/simulator/objects/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <sstream>
#include <streambuf>

#include <fmt/format.h>

#include "kubeapi/server/http.h"
#include "ostrand/pkg/yaml/decode.h"
#include "quillmere/pkg/bundle/bundle.h"
#include "quillmere/pkg/bundle/yaml.h"
#include "support/file.h"
#include "support/quote.h"

namespace quillmere::simulator::objects {

namespace convert = ostrand::data::convert;
using convert::List;
using convert::Map;
using convert::Value;
using support::Error;

namespace {

Error decodeError(const Error& err) { return Error::WithCause("error converting YAML to JSON: " + err.Text(), err); }

apis::v1::FailedObjectSpec refusedEntry(const ostrand::yaml::RefusedObject& r, std::string reason) {
  apis::v1::FailedObjectSpec f;
  f.GVK = ostrand::unstructured::GroupVersionKind::FromAPIVersionAndKind(r.apiVersion, r.kind).String();
  f.Name = r.name;
  f.Namespace = r.nameSpace;
  f.Error = std::move(reason);
  return f;
}

// The objects of one decoded document appended to out; objects the reader refused become entries
// of refused, named after the source.
Error appendObjects(ostrand::yaml::DecodedDocument& d, const std::string& source, Objects& out, Refused* refused) {
  Value* v = &d.value;
  // Without a refused list the object is dropped silently. The list's kind and apiVersion are
  // borrowed only when the entry has neither, the same rule accepted items follow below.
  auto refuse = [&](const ostrand::yaml::RefusedObject& r, const std::string& listKind, const std::string& listAPIVersion) {
    if (!refused) return;
    auto id = r;
    if (id.kind.empty() && id.apiVersion.empty()) {
      id.kind = listKind;
      id.apiVersion = listAPIVersion;
    }
    refused->push_back(refusedEntry(
        id, fmt::format("{}line {}: object larger than {} bytes, the API server's request limit", source.empty() ? "" : source + ": ",
                        r.line, MaxObjectBytes())));
  };
  // Recorded before the value is looked at, since the early returns for a null or empty document
  // would otherwise skip them.
  for (const auto& r : d.refused) {
    if (r.item == ostrand::yaml::RefusedObject::kDocument) refuse(r, "", "");
  }
  if (v->IsNull()) return Error();
  Map* m = v->As<Map>();
  if (!m) return Error::New("error unmarshaling JSON: json: cannot unmarshal a non-object document into an object");
  if (m->empty()) return Error();
  auto kind = m->find("kind");
  const std::string* kindText = kind == m->end() ? nullptr : kind->second.As<std::string>();
  if (!kindText || kindText->empty()) {
    auto js = convert::MarshalJSON(*v);
    return Error::New("Object 'Kind' is missing in '" + (js.ok() ? *js : std::string()) + "'");
  }
  // A non-null items member makes the document a list, whatever its kind is; anything else is one
  // object.
  auto items = m->find("items");
  if (items == m->end() || items->second.IsNull()) {
    out.push_back(std::make_shared<ostrand::unstructured::Unstructured>(std::move(*m)));
    return Error();
  }
  List* list = items->second.As<List>();
  if (!list) return Error::New("json: cannot unmarshal items into a list of objects");
  std::string itemKind = *kindText;
  // "PodList" gives "Pod", while a plain "List" gives an empty kind.
  if (itemKind.ends_with("List")) itemKind.resize(itemKind.size() - 4);
  auto av = m->find("apiVersion");
  std::string apiVersion = av != m->end() && av->second.Is<std::string>() ? *av->second.As<std::string>() : "";
  // Walks the refused entries alongside the list. The cursor only moves forward, so this relies on
  // ascending item numbers, and a refused item still takes up its index: with three items and item
  // 1 refused, items 0 and 2 are appended and 1 is reported.
  auto next = d.refused.begin();
  for (std::size_t i = 0; i < list->size(); i++) {
    while (next != d.refused.end() && next->item < i) ++next;
    if (next != d.refused.end() && next->item == i) {
      refuse(*next, itemKind, apiVersion);
      continue;
    }
    Map* im = (*list)[i].As<Map>();
    if (!im) return Error::New("json: cannot unmarshal list item into an object");
    auto u = std::make_shared<ostrand::unstructured::Unstructured>(std::move(*im));
    // An item that has just one of the two fields keeps it as it is, and the other stays empty.
    if (u->GetKind().empty() && u->GetAPIVersion().empty()) {
      u->SetKind(itemKind);
      u->SetAPIVersion(apiVersion);
    }
    out.push_back(std::move(u));
  }
  return Error();
}

// Every object of the YAML read from in. A value too long to belong to an object the API server
// could take ends the read: what came before it is kept, and the object holding it is refused.
support::Result<Objects> decodeObjects(std::istream& in, const std::string& source, Refused* refused) {
  Objects out;
  Error err = ostrand::yaml::DecodeDocuments(in, bundle::ReadOptions(MaxObjectBytes()), [&](ostrand::yaml::DecodedDocument&& d) {
    return appendObjects(d, source, out, refused);
  });
  if (!err) return out;
  // Counts as success: the objects gathered so far are returned whether or not there is a list to
  // record the refusal in.
  if (const auto* big = err.As<ostrand::yaml::ValueTooLarge>()) {
    if (refused) {
      refused->push_back(refusedEntry(
          big->object, fmt::format("{}line {}: a value longer than {} bytes after byte {}, more than the API server's request limit "
                                   "of {} bytes; the rest of the file is not read",
                                   source.empty() ? "" : source + ": ", big->object.line, bundle::ReadOptions(MaxObjectBytes()).maxValueBytes,
                                   big->offset, MaxObjectBytes())));
    }
    return out;
  }
  if (ostrand::yaml::IsYAMLError(err)) return decodeError(err);
  return err;
}

}  // namespace

// Taken from the default server configuration, so the limit here follows that setting.
std::size_t MaxObjectBytes() { return kubeapi::server::HTTPSConfig{}.maxBody; }

support::Result<Objects> ToObjects(std::string_view text, Refused* refused) {
  // The empty source makes refusal reasons start at "line" with no file name before it.
  std::istringstream in{std::string(text)};
  return decodeObjects(in, "", refused);
}

namespace {

// A read-only stream over a file descriptor, which it closes.
class FdBuf : public std::streambuf {
 public:
  // Takes ownership of the descriptor, so the caller must not close it afterwards.
  explicit FdBuf(int fd) : fd_(fd) {}
  ~FdBuf() override { ::close(fd_); }
  int error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      // The stream sees a failed read and a real end of file alike as eof; the saved errno is what
      // lets GenerateObjects tell them apart.
      if (n < 0) error_ = errno;
      if (n <= 0) return traits_type::eof();
      setg(buf_, buf_, buf_ + n);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  int fd_;
  int error_ = 0;
  char buf_[64 * 1024];
};

}  // namespace

support::Result<Objects> GenerateObjects(const std::string& path, Refused* refused) {
  auto fd = support::OpenRegularFile(path);
  if (!fd.ok()) return fd.error();
  struct stat st;
  // A file of exactly the limit, 536870912 bytes, still passes. The descriptor is closed by hand
  // on this path because FdBuf does not own it yet.
  if (::fstat(*fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxYAMLFileBytes) {
    ::close(*fd);
    return Error::New(fmt::format("read {}: file larger than {} bytes", path, kMaxYAMLFileBytes));
  }
  FdBuf buf(*fd);
  std::istream in(&buf);
  auto objs = decodeObjects(in, path, refused);
  // Checked before the decode result: a read that broke off looks like a shorter file, which may
  // decode without error or fail with a misleading YAML message.
  if (buf.error() != 0) return support::ErrnoError("read " + path, buf.error());
  if (!objs.ok()) return Error::WithCause(path + ": " + objs.error().Text(), objs.error());
  return objs;
}

support::Result<std::string> Abs(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  if (ec) return Error::New(ec.message());
  // Folds "." and ".." by text alone, so "/a/b/../c" becomes "/a/c" even where b is a link.
  return p.lexically_normal().string();
}

namespace {

Error walk(const std::string& path, const std::function<Error(const std::string&)>& visit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    Error err = support::ErrnoError("lstat " + path, errno);
    std::printf("prevent panic by handling failure accessing a path %s: %s\n", support::Quote(path).c_str(), err.Text().c_str());
    return err;
  }
  // Because lstat does not follow links, a link to a folder is also passed to visit as a file.
  if (!S_ISDIR(st.st_mode)) return visit(path);
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    Error err = support::ErrnoError("open " + path, errno);
    std::printf("prevent panic by handling failure accessing a path %s: %s\n", support::Quote(path).c_str(), err.Text().c_str());
    return err;
  }
  // The names are collected and the folder closed before descending, so nested folders do not hold
  // descriptors open. Sorting is needed because readdir promises no order; it compares bytes, so
  // "10" comes before "9".
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (Error err = walk(bundle::JoinPath(path, n), visit)) return err;
  }
  return Error();
}

}  // namespace

// Paths are built from root, so they are absolute only if root is; the callers below pass it
// through Abs first.
Error WalkFiles(const std::string& root, const std::function<Error(const std::string&)>& visit) { return walk(root, visit); }

support::Result<ClusterObjects> GenerateClusterScopedRuntimeObjects(const std::string& bundlePath) {
  auto root = Abs(bundle::JoinPath(bundle::YamlsDir(bundlePath), bundle::kClusterDir));
  if (!root.ok()) return Error::New("error generating absolute path " + root.error().Text());
  std::vector<std::string> crdFiles, objFiles;
  // The group name is looked for anywhere in the path, folders included.
  Error err = WalkFiles(*root, [&](const std::string& p) {
    (p.find("apiextensions.k8s.io") != std::string::npos ? crdFiles : objFiles).push_back(p);
    return Error();
  });
  if (err) return Error::WithCause("error during dir walk " + err.Text(), err);
  ClusterObjects out;
  // Custom resource definitions are read first, and each group keeps the walk's order. Both share
  // one refused list.
  for (auto* files : {&crdFiles, &objFiles}) {
    Objects& dst = files == &crdFiles ? out.crds : out.others;
    for (const auto& f : *files) {
      auto objs = GenerateObjects(f, &out.refused);
      if (!objs.ok()) return objs.error();
      dst.insert(dst.end(), objs->begin(), objs->end());
    }
  }
  return out;
}

support::Result<NamespacedObjects> GenerateNamespacedRuntimeObjects(const std::string& bundlePath) {
  auto root = Abs(bundle::JoinPath(bundle::YamlsDir(bundlePath), bundle::kNamespacedDir));
  if (!root.ok()) return Error::New("error generating absolute path " + root.error().Text());
  std::vector<std::string> podFiles, eventFiles, otherFiles;
  Error err = WalkFiles(*root, [&](const std::string& p) {
    // The first match wins. A path with both "pods.yaml" and "metrics.k8s.io" is not taken as pods
    // and goes on to the events test, then to the other files.
    if (p.find("pods.yaml") != std::string::npos && p.find("metrics.k8s.io") == std::string::npos) {
      podFiles.push_back(p);
    } else if (p.find("events") != std::string::npos) {
      eventFiles.push_back(p);
    } else {
      otherFiles.push_back(p);
    }
    return Error();
  });
  if (err) return Error::WithCause("error during dir walk " + err.Text(), err);
  NamespacedObjects out;
  auto readInto = [&out](const std::vector<std::string>& files, Objects& dst) -> Error {
    for (const auto& f : files) {
      auto objs = GenerateObjects(f, &out.refused);
      if (!objs.ok()) return objs.error();
      dst.insert(dst.end(), objs->begin(), objs->end());
    }
    return Error();
  };
  // Pods and events share one list, and this order of calls puts all pods ahead of all events.
  if (Error e = readInto(podFiles, out.podsAndEvents)) return e;
  if (Error e = readInto(eventFiles, out.podsAndEvents)) return e;
  if (Error e = readInto(otherFiles, out.nonPods)) return e;
  return out;
}

}  // namespace quillmere::simulator::objects
