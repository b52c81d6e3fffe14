// Reading an unpacked bundle back: its YAML files (read with the scalar rules the bundle writer
// used, so every string it left unquoted comes back as the same string), lists split into their
// items, and the walk of the yamls folders that sorts files into the load steps.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrand/pkg/unstructured/unstructured.h"
#include "quillmere/pkg/simulator/apis/simulator.quillmere.io/v1/types.h"
#include "support/error.h"

namespace quillmere::simulator::objects {

using ostrand::unstructured::UnstructuredPtr;
using Objects = std::vector<UnstructuredPtr>;

// Objects of the bundle that are refused before any request, each with its reason.
using Refused = std::vector<apis::v1::FailedObjectSpec>;

// A bundle YAML file larger than this is refused with its name.
inline constexpr std::size_t kMaxYAMLFileBytes = std::size_t{512} << 20;

// The API server's request limit: an object whose JSON form is larger can never be created, so
// the reader refuses it without holding it.
std::size_t MaxObjectBytes();

// Every object of every document of a YAML text; a list gives its items (an item without kind
// and apiVersion takes the list's); a document without members gives none; one without a kind is
// an error. The first error returns no objects. Objects over the request limit are left out and,
// when refused is given, added to it with their reason; a single value far beyond the limit also
// ends the read there.
support::Result<Objects> ToObjects(std::string_view text, Refused* refused = nullptr);

// The objects of one YAML file, read as a stream (the file is never held whole).
support::Result<Objects> GenerateObjects(const std::string& path, Refused* refused = nullptr);

// Walks root depth first in lexical order (links are not followed) and calls visit with the
// absolute path of every file. A path that cannot be read prints the "prevent panic" line and
// stops the walk with its error.
support::Error WalkFiles(const std::string& root, const std::function<support::Error(const std::string&)>& visit);

// (CRD objects, other cluster objects) of bundle/yamls/cluster.
struct ClusterObjects {
  Objects crds;
  Objects others;
  Refused refused;
};
support::Result<ClusterObjects> GenerateClusterScopedRuntimeObjects(const std::string& bundlePath);

// (non-pod objects, pod and event objects) of bundle/yamls/namespaced.
struct NamespacedObjects {
  Objects nonPods;
  Objects podsAndEvents;
  Refused refused;
};
support::Result<NamespacedObjects> GenerateNamespacedRuntimeObjects(const std::string& bundlePath);

// The absolute form of a path (made against the current folder, not resolved through links).
support::Result<std::string> Abs(const std::string& path);

}  // namespace quillmere::simulator::objects
