/*
 * Describes the simulator's kinds field by field with their JSON names, gives them deep copies and
 * registers them with a scheme. AddToScheme runs addKnownTypes through a shared builder; it must
 * be called on a scheme before that scheme can create these kinds by name.
 */
#include "quillmere/pkg/simulator/apis/simulator.quillmere.io/v1/types.h"

namespace quillmere::simulator::apis::v1 {

using ostrand::data::convert::Record;

// The tag text is the name of the field in JSON, so changing it changes the stored form of the
// objects.
TypeDesc NodeConfigSpec::Describe() {
  return Record<NodeConfigSpec>("NodeConfigSpec", kPkgPath, {
      OSTRAND_FIELD(NodeConfigSpec, FileName, R"(json:"fileName")"),
      OSTRAND_FIELD(NodeConfigSpec, Content, R"(json:"content")"),
  });
}

// The inline tag puts the type fields at the top level of the object, while the object's metadata
// is nested under "metadata".
TypeDesc NodeConfig::Describe() {
  return Record<NodeConfig>("NodeConfig", kPkgPath, {
      OSTRAND_EMBED(NodeConfig, TypeMeta, R"(json:",inline")"),
      OSTRAND_EMBED(NodeConfig, ObjectMeta, R"(json:"metadata,omitempty")"),
      OSTRAND_FIELD(NodeConfig, Spec, R"(json:"spec")"),
  });
}

// A list embeds ListMeta where a single object has ObjectMeta, both under the same "metadata" key.
TypeDesc NodeConfigList::Describe() {
  return Record<NodeConfigList>("NodeConfigList", kPkgPath, {
      OSTRAND_EMBED(NodeConfigList, TypeMeta, R"(json:",inline")"),
      OSTRAND_EMBED(NodeConfigList, ListMeta, R"(json:"metadata,omitempty")"),
      OSTRAND_FIELD(NodeConfigList, Items, R"(json:"items")"),
  });
}

// The namespace is left out when empty, as for an object of a cluster-wide kind; the other three
// fields are written even when empty.
TypeDesc FailedObjectSpec::Describe() {
  return Record<FailedObjectSpec>("FailedObjectSpec", kPkgPath, {
      OSTRAND_FIELD(FailedObjectSpec, GVK, R"(json:"gvk")"),
      OSTRAND_FIELD(FailedObjectSpec, Name, R"(json:"name")"),
      OSTRAND_FIELD(FailedObjectSpec, Namespace, R"(json:"namespace,omitempty")"),
      OSTRAND_FIELD(FailedObjectSpec, Error, R"(json:"error")"),
  });
}

TypeDesc FailedObject::Describe() {
  return Record<FailedObject>("FailedObject", kPkgPath, {
      OSTRAND_EMBED(FailedObject, TypeMeta, R"(json:",inline")"),
      OSTRAND_EMBED(FailedObject, ObjectMeta, R"(json:"metadata,omitempty")"),
      OSTRAND_FIELD(FailedObject, Spec, R"(json:"spec")"),
  });
}

TypeDesc FailedObjectList::Describe() {
  return Record<FailedObjectList>("FailedObjectList", kPkgPath, {
      OSTRAND_EMBED(FailedObjectList, TypeMeta, R"(json:",inline")"),
      OSTRAND_EMBED(FailedObjectList, ListMeta, R"(json:"metadata,omitempty")"),
      OSTRAND_FIELD(FailedObjectList, Items, R"(json:"items")"),
  });
}

// Every member is held by value (texts, optional lists, maps), so a copy shares nothing with its
// source: copying is the deep copy.
#define QM_DEEP_COPY(T)                                                 \
  void T::DeepCopyInto(T* out) const { *out = *this; }                  \
  std::shared_ptr<T> T::DeepCopy() const {                              \
    auto out = std::make_shared<T>();                                   \
    DeepCopyInto(out.get());                                            \
    return out;                                                         \
  }
// A new kind needs its line here as well as a Describe and a registration below. A member holding
// a pointer would break the plain assignment these copies rely on.
QM_DEEP_COPY(NodeConfigSpec)
QM_DEEP_COPY(NodeConfig)
QM_DEEP_COPY(NodeConfigList)
QM_DEEP_COPY(FailedObjectSpec)
QM_DEEP_COPY(FailedObject)
QM_DEEP_COPY(FailedObjectList)
#undef QM_DEEP_COPY

support::Error addKnownTypes(un::Scheme& scheme) {
  auto gv = SchemeGroupVersion();
  // Each factory makes a new object per call, so objects created through the scheme do not share
  // state. The name given here is the kind by which the scheme finds the factory.
  scheme.AddKnownType(gv, "FailedObject", [] { return std::make_shared<FailedObject>(); });
  scheme.AddKnownType(gv, "FailedObjectList", [] { return std::make_shared<FailedObjectList>(); });
  scheme.AddKnownType(gv, "NodeConfig", [] { return std::make_shared<NodeConfig>(); });
  scheme.AddKnownType(gv, "NodeConfigList", [] { return std::make_shared<NodeConfigList>(); });
  scheme.AddToGroupVersion(gv);
  return {};
}

const un::SchemeBuilder& SchemeBuilder() {
  // Built on first use and then kept, which avoids depending on the order in which globals of
  // different sources are initialised.
  static const un::SchemeBuilder builder({addKnownTypes});
  return builder;
}

support::Error AddToScheme(un::Scheme& scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace quillmere::simulator::apis::v1
