// Platform objects as the controller library sees them: the RuntimeObject interface of typed
// records, the generic Unstructured object (a member map, the form in which the simulator's loader
// handles every object), group/version/kind names, and a small scheme that maps kinds to factories.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrand/pkg/data/convert/convert.h"
#include "ostrand/pkg/data/convert/types.h"
#include "ostrand/pkg/unstructured/meta.h"
#include "support/error.h"

namespace ostrand::unstructured {

struct GroupVersion {
  std::string Group;
  std::string Version;
  // "group/version", or the version alone for the core group.
  std::string String() const;
  static GroupVersion Parse(std::string_view apiVersion);
  auto operator<=>(const GroupVersion&) const = default;
};

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;
  GroupVersion GV() const { return {Group, Version}; }
  // "group/version, Kind=kind" ("/v1, Kind=Pod" for the core group).
  std::string String() const;
  static GroupVersionKind FromAPIVersionAndKind(std::string_view apiVersion, std::string_view kind);
  auto operator<=>(const GroupVersionKind&) const = default;
};

class RuntimeObject {
 public:
  virtual ~RuntimeObject() = default;
  // The kind named by the object's type metadata.
  virtual GroupVersionKind GetObjectKind() const = 0;
  virtual std::shared_ptr<RuntimeObject> DeepCopyObject() const = 0;
  virtual support::Result<std::string> MarshalJSON() const = 0;
};
using ObjectPtr = std::shared_ptr<RuntimeObject>;

// Implements RuntimeObject for a described record with an embedded TypeMeta named TypeMeta.
template <class T>
class TypedObject : public RuntimeObject {
 public:
  GroupVersionKind GetObjectKind() const override {
    const auto& tm = static_cast<const T&>(*this).TypeMeta;
    return GroupVersionKind::FromAPIVersionAndKind(tm.APIVersion, tm.Kind);
  }
  std::shared_ptr<RuntimeObject> DeepCopyObject() const override {
    return std::make_shared<T>(static_cast<const T&>(*this));
  }
  support::Result<std::string> MarshalJSON() const override {
    return data::convert::MarshalRecord(static_cast<const T&>(*this));
  }
};

class Unstructured : public RuntimeObject {
 public:
  Unstructured() = default;
  explicit Unstructured(data::convert::Map m) : Object(std::move(m)) {}

  data::convert::Map Object;

  const data::convert::Map& UnstructuredContent() const { return Object; }
  data::convert::Map& UnstructuredContent() { return Object; }

  std::string GetKind() const;
  std::string GetAPIVersion() const;
  std::string GetName() const;
  std::string GetNamespace() const;
  void SetKind(std::string_view kind);
  void SetAPIVersion(std::string_view apiVersion);
  // A document with an "items" list is a list.
  bool IsList() const;

  GroupVersionKind GetObjectKind() const override;
  std::shared_ptr<RuntimeObject> DeepCopyObject() const override;
  support::Result<std::string> MarshalJSON() const override;
};
using UnstructuredPtr = std::shared_ptr<Unstructured>;

// An object already in unstructured form comes back as the same instance; any other object is
// encoded to a member map through its JSON form and wrapped in a new Unstructured.
support::Result<UnstructuredPtr> ToUnstructured(const ObjectPtr& obj);

// Kinds registered per group and version, each with a factory of empty objects.
class Scheme {
 public:
  using Factory = std::function<ObjectPtr()>;
  void AddKnownType(const GroupVersion& gv, std::string kind, Factory make);
  // The common metadata kinds (options and watch events) of a group version.
  void AddToGroupVersion(const GroupVersion& gv);
  bool Recognizes(const GroupVersionKind& gvk) const;
  // An empty object of the kind, or nullptr.
  ObjectPtr New(const GroupVersionKind& gvk) const;
  std::vector<GroupVersionKind> AllKnownTypes() const;

 private:
  std::map<GroupVersionKind, Factory> types_;
};

using AddToSchemeFunc = std::function<support::Error(Scheme&)>;

// Collects registration functions and applies them to any scheme.
class SchemeBuilder {
 public:
  SchemeBuilder() = default;
  explicit SchemeBuilder(std::vector<AddToSchemeFunc> funcs) : funcs_(std::move(funcs)) {}
  void Register(AddToSchemeFunc f) { funcs_.push_back(std::move(f)); }
  // Runs every function in order and stops at the first error.
  support::Error AddToScheme(Scheme& s) const;

 private:
  std::vector<AddToSchemeFunc> funcs_;
};

}  // namespace ostrand::unstructured
