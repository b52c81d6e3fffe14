// The simulator's two resource kinds: NodeConfig (one per node archive of the bundle, holding the
// node's configuration files) and FailedObject (one cluster-wide record of the bundle objects that
// failed to load), with their lists, deep copies and scheme registration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrand/pkg/data/convert/types.h"
#include "ostrand/pkg/unstructured/meta.h"
#include "ostrand/pkg/unstructured/unstructured.h"
#include "quillmere/pkg/simulator/apis/simulator.quillmere.io/v1/register.h"

namespace quillmere::simulator::apis::v1 {

namespace un = ostrand::unstructured;
using TypeDesc = ostrand::data::convert::Type;

// One configuration file of a node.
struct NodeConfigSpec {
  std::string FileName;  // path of the entry inside the node archive
  std::string Content;   // whole content of that entry

  static TypeDesc Describe();
  void DeepCopyInto(NodeConfigSpec* out) const;
  std::shared_ptr<NodeConfigSpec> DeepCopy() const;
};

struct NodeConfig : un::TypedObject<NodeConfig> {
  un::TypeMeta TypeMeta;
  un::ObjectMeta ObjectMeta;
  std::optional<std::vector<NodeConfigSpec>> Spec;  // null when absent

  static TypeDesc Describe();
  void DeepCopyInto(NodeConfig* out) const;
  std::shared_ptr<NodeConfig> DeepCopy() const;
};

struct NodeConfigList : un::TypedObject<NodeConfigList> {
  un::TypeMeta TypeMeta;
  un::ListMeta ListMeta;
  std::vector<NodeConfig> Items;

  static TypeDesc Describe();
  void DeepCopyInto(NodeConfigList* out) const;
  std::shared_ptr<NodeConfigList> DeepCopy() const;
};

// One object whose creation or status update failed.
struct FailedObjectSpec {
  std::string GVK;        // group, version and kind as the loader formats them
  std::string Name;
  std::string Namespace;  // left out of the JSON when empty
  std::string Error;

  static TypeDesc Describe();
  void DeepCopyInto(FailedObjectSpec* out) const;
  std::shared_ptr<FailedObjectSpec> DeepCopy() const;
};

struct FailedObject : un::TypedObject<FailedObject> {
  un::TypeMeta TypeMeta;
  un::ObjectMeta ObjectMeta;
  std::optional<std::vector<FailedObjectSpec>> Spec;  // null when absent

  static TypeDesc Describe();
  void DeepCopyInto(FailedObject* out) const;
  std::shared_ptr<FailedObject> DeepCopy() const;
};

struct FailedObjectList : un::TypedObject<FailedObjectList> {
  un::TypeMeta TypeMeta;
  un::ListMeta ListMeta;
  std::vector<FailedObject> Items;

  static TypeDesc Describe();
  void DeepCopyInto(FailedObjectList* out) const;
  std::shared_ptr<FailedObjectList> DeepCopy() const;
};

// An absent record gives an absent copy.
template <class T>
std::shared_ptr<T> DeepCopy(const T* in) {
  return in ? in->DeepCopy() : nullptr;
}
template <class T>
un::ObjectPtr DeepCopyObject(const T* in) {
  return in ? in->DeepCopyObject() : nullptr;
}

inline un::GroupVersion SchemeGroupVersion() { return {kGroupName, kVersion}; }

// Registers the four kinds and the common metadata kinds of the group version in a scheme.
support::Error addKnownTypes(un::Scheme& scheme);
// The registration function built from addKnownTypes, for any scheme.
const un::SchemeBuilder& SchemeBuilder();
support::Error AddToScheme(un::Scheme& scheme);

}  // namespace quillmere::simulator::apis::v1
