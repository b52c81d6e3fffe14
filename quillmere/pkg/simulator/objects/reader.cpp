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

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "ostrand/pkg/yaml/yaml.h"
#include "quillmere/pkg/utils/bundle.h"
#include "quillmere/pkg/utils/yaml.h"
#include "support/quote.h"

namespace quillmere::simulator::objects {

namespace convert = ostrand::data::convert;
using convert::List;
using convert::Map;
using convert::Value;
using support::Error;

namespace {

constexpr int kMaxDepth = 1000;

// A plain scalar as the bundle writer meant it; numbers that are whole and fit become integers,
// as they do after the platform's trip of YAML through JSON.
support::Result<Value> plainValue(const std::string& text) {
  auto j = utils::PlainScalarValue(text);
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_number_unsigned()) return Value(static_cast<double>(j.get<uint64_t>()));
  if (j.is_number_float()) {
    double f = j.get<double>();
    if (!std::isfinite(f)) return Error::New("json: unsupported value: " + text);
    if (f == std::trunc(f) && std::fabs(f) < 9223372036854775808.0) return Value(static_cast<int64_t>(f));
    return Value(f);
  }
  return Value(j.get<std::string>());
}

class Converter {
 public:
  explicit Converter(std::size_t budget) : budget_(budget) {}

  support::Result<Value> convert(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) return Error::New("yaml: exceeded max depth of 1000");
    if (budget_ == 0) return Error::New("yaml: document expands to too many values (aliases)");
    budget_--;
    switch (n.Type()) {
      case YAML::NodeType::Scalar:
        return scalar(n);
      case YAML::NodeType::Sequence: {
        List l;
        l.reserve(n.size());
        for (const auto& e : n) {
          auto v = convert(e, depth + 1);
          if (!v.ok()) return v.error();
          l.push_back(std::move(*v));
        }
        return Value(std::move(l));
      }
      case YAML::NodeType::Map: {
        Map m;
        for (const auto& kv : n) {
          if (!kv.first.IsScalar()) return Error::New("yaml: mapping keys must be scalars");
          auto v = convert(kv.second, depth + 1);
          if (!v.ok()) return v.error();
          m[kv.first.Scalar()] = std::move(*v);
        }
        return Value(std::move(m));
      }
      default:
        return Value();
    }
  }

 private:
  static support::Result<Value> scalar(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    if (tag == "?" || tag.empty()) return plainValue(n.Scalar());
    if (tag == "tag:yaml.org,2002:null") return Value();
    if (tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") {
      return plainValue(n.Scalar());
    }
    return Value(n.Scalar());  // quoted, or a string tag
  }

  std::size_t budget_;
};

support::Result<Value> documentValue(std::string_view doc) {
  try {
    YAML::Node root = YAML::Load(std::string(doc));
    // Aliases can make a small text expand into a huge tree: a few values per input byte at most.
    Converter c(doc.size() * 4 + 1024);
    auto v = c.convert(root, 0);
    if (!v.ok()) return Error::WithCause("error converting YAML to JSON: " + v.error().Text(), v.error());
    return v;
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("error converting YAML to JSON: yaml: ") + e.what());
  }
}

}  // namespace

support::Result<Objects> ToObjects(std::string_view text) {
  Objects out;
  for (auto doc : ostrand::yaml::SplitDocuments(text)) {
    auto v = documentValue(doc);
    if (!v.ok()) return v.error();
    if (v->IsNull()) continue;
    Map* m = v->As<Map>();
    if (!m) return Error::New("error unmarshaling JSON: json: cannot unmarshal a non-object document into an object");
    if (m->empty()) continue;
    auto kind = m->find("kind");
    const std::string* kindText = kind == m->end() ? nullptr : kind->second.As<std::string>();
    if (!kindText || kindText->empty()) {
      auto js = convert::MarshalJSON(*v);
      return Error::New("Object 'Kind' is missing in '" + (js.ok() ? *js : std::string()) + "'");
    }
    auto items = m->find("items");
    if (items == m->end() || items->second.IsNull()) {
      out.push_back(std::make_shared<ostrand::unstructured::Unstructured>(std::move(*m)));
      continue;
    }
    List* list = items->second.As<List>();
    if (!list) return Error::New("json: cannot unmarshal items into a list of objects");
    std::string itemKind = *kindText;
    if (itemKind.ends_with("List")) itemKind.resize(itemKind.size() - 4);
    auto av = m->find("apiVersion");
    std::string apiVersion = av != m->end() && av->second.Is<std::string>() ? *av->second.As<std::string>() : "";
    for (auto& item : *list) {
      Map* im = item.As<Map>();
      if (!im) return Error::New("json: cannot unmarshal list item into an object");
      auto u = std::make_shared<ostrand::unstructured::Unstructured>(std::move(*im));
      if (u->GetKind().empty() && u->GetAPIVersion().empty()) {
        u->SetKind(itemKind);
        u->SetAPIVersion(apiVersion);
      }
      out.push_back(std::move(u));
    }
  }
  return out;
}

support::Result<Objects> GenerateObjects(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::ErrnoError("open " + path, errno);
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return support::ErrnoError("read " + path, e);
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxYAMLFileBytes) {
      ::close(fd);
      return Error::New(fmt::format("read {}: file larger than {} bytes", path, kMaxYAMLFileBytes));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ToObjects(text);
}

support::Result<std::string> Abs(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  if (ec) return Error::New(ec.message());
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
  if (!S_ISDIR(st.st_mode)) return visit(path);
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    Error err = support::ErrnoError("open " + path, errno);
    std::printf("prevent panic by handling failure accessing a path %s: %s\n", support::Quote(path).c_str(), err.Text().c_str());
    return err;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (Error err = walk(utils::JoinPath(path, n), visit)) return err;
  }
  return Error();
}

}  // namespace

Error WalkFiles(const std::string& root, const std::function<Error(const std::string&)>& visit) { return walk(root, visit); }

support::Result<ClusterObjects> GenerateClusterScopedRuntimeObjects(const std::string& bundlePath) {
  auto root = Abs(utils::JoinPath(utils::YamlsDir(bundlePath), utils::kClusterDir));
  if (!root.ok()) return Error::New("error generating absolute path " + root.error().Text());
  std::vector<std::string> crdFiles, objFiles;
  Error err = WalkFiles(*root, [&](const std::string& p) {
    (p.find("apiextensions.k8s.io") != std::string::npos ? crdFiles : objFiles).push_back(p);
    return Error();
  });
  if (err) return Error::WithCause("error during dir walk " + err.Text(), err);
  ClusterObjects out;
  for (auto* files : {&crdFiles, &objFiles}) {
    Objects& dst = files == &crdFiles ? out.crds : out.others;
    for (const auto& f : *files) {
      auto objs = GenerateObjects(f);
      if (!objs.ok()) return objs.error();
      dst.insert(dst.end(), objs->begin(), objs->end());
    }
  }
  return out;
}

support::Result<NamespacedObjects> GenerateNamespacedRuntimeObjects(const std::string& bundlePath) {
  auto root = Abs(utils::JoinPath(utils::YamlsDir(bundlePath), utils::kNamespacedDir));
  if (!root.ok()) return Error::New("error generating absolute path " + root.error().Text());
  std::vector<std::string> podFiles, eventFiles, otherFiles;
  Error err = WalkFiles(*root, [&](const std::string& p) {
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
  auto readInto = [](const std::vector<std::string>& files, Objects& dst) -> Error {
    for (const auto& f : files) {
      auto objs = GenerateObjects(f);
      if (!objs.ok()) return objs.error();
      dst.insert(dst.end(), objs->begin(), objs->end());
    }
    return Error();
  };
  if (Error e = readInto(podFiles, out.podsAndEvents)) return e;
  if (Error e = readInto(eventFiles, out.podsAndEvents)) return e;
  if (Error e = readInto(otherFiles, out.nonPods)) return e;
  return out;
}

}  // namespace quillmere::simulator::objects
