// The common metadata records of every platform object (type metadata, object metadata, list
// metadata and the value types they use), described for the JSON encoder and the schema importer.
// kMetaPkgPath is the package that the schema importer recognises as the one declaring them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrand/pkg/data/convert/types.h"

namespace ostrand::unstructured {

inline constexpr char kMetaPkgPath[] = "ostrand/pkg/unstructured";

// A point in time to the second; JSON null when zero, else RFC 3339 in UTC.
struct Time {
  std::optional<std::chrono::sys_seconds> at;
  static data::convert::Type Describe();
};

// A duration in the compact text form ("1m0s").
struct Duration {
  int64_t Nanoseconds = 0;
  static data::convert::Type Describe();
};

// Parses RFC 3339 text (fraction dropped) into a point in time.
support::Result<std::chrono::sys_seconds> ParseRFC3339(std::string_view s);

struct TypeMeta {
  std::string Kind;
  std::string APIVersion;
  static data::convert::Type Describe();
};

struct OwnerReference {
  std::string APIVersion;
  std::string Kind;
  std::string Name;
  std::string UID;
  std::optional<bool> Controller;
  std::optional<bool> BlockOwnerDeletion;
  static data::convert::Type Describe();
};

// Raw JSON of the managed field set.
struct FieldsV1 {
  std::vector<uint8_t> Raw;
  static data::convert::Type Describe();
};

struct ManagedFieldsEntry {
  std::string Manager;
  std::string Operation;
  std::string APIVersion;
  std::optional<unstructured::Time> Time;
  std::string FieldsType;
  std::optional<unstructured::FieldsV1> FieldsV1;
  std::string Subresource;
  static data::convert::Type Describe();
};

struct ObjectMeta {
  std::string Name;
  std::string GenerateName;
  std::string Namespace;
  std::string SelfLink;
  std::string UID;
  std::string ResourceVersion;
  int64_t Generation = 0;
  Time CreationTimestamp;
  std::optional<Time> DeletionTimestamp;
  std::optional<int64_t> DeletionGracePeriodSeconds;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::vector<OwnerReference> OwnerReferences;
  std::vector<std::string> Finalizers;
  std::vector<ManagedFieldsEntry> ManagedFields;
  static data::convert::Type Describe();
};

struct ListMeta {
  std::string SelfLink;
  std::string ResourceVersion;
  std::string Continue;
  std::optional<int64_t> RemainingItemCount;
  static data::convert::Type Describe();
};

}  // namespace ostrand::unstructured
