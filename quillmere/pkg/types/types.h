// Records shared by the manager's packages: the status of a collection run and the bundle object.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "support/json.h"

namespace quillmere::types {

// The name of the phase that runs or ran last ("init", "cluster bundle", ... "done").
using ManagerPhase = std::string;

// The status of a collection run, served as JSON under exactly these member names.
struct ManagerStatus {
  ManagerPhase Phase;
  bool Error = false;
  std::string ErrorMessage;
  int64_t Progress = 0;  // 0 to 100
  std::string FileName;  // the archive's base name
  int64_t FileSize = 0;  // the archive's size in bytes
};

// The JSON object of a status, members in declaration order.
support::json::OrderedJson ToJSON(const ManagerStatus& s);

// The API group of the hyper-converged infrastructure product whose settings the marrowby
// collector reads; the help text of --exclude-resources names it in its example.
inline constexpr const char* kMarrowbyAPIGroup = "marrowby.corvane.io";

using FieldpackState = std::string;
inline const FieldpackState StateGenerating = "generating";

struct TypeMeta {
  std::string Kind;        // kind
  std::string APIVersion;  // apiVersion
};

struct ObjectMeta {
  std::string Name;       // name
  std::string Namespace;  // namespace
  std::string UID;        // uid
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
};

struct FieldpackSpec {
  std::string IssueURL;     // issueURL
  std::string Description;  // description
};

struct FieldpackStatus {
  FieldpackState State;  // state
  int64_t Progress = 0;  // progress
  std::string FileName;  // fileName
  int64_t FileSize = 0;  // fileSize
};

// The diagnostic bundle object, in the shape of a Kubernetes object. The manager keeps it in its
// state store only and never writes it out.
struct Fieldpack {
  TypeMeta Type;
  ObjectMeta Metadata;
  FieldpackSpec Spec;
  FieldpackStatus Status;
};

}  // namespace quillmere::types
