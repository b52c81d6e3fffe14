// The parts of the platform's Secret, Service, Deployment, DaemonSet and Job records that the
// replacement rules read, described for decoding from unstructured form. A Job's pod template is
// kept in generic form and compared semantically.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrand/pkg/data/convert/types.h"
#include "ostrand/pkg/unstructured/meta.h"
#include "ostrand/pkg/unstructured/unstructured.h"

namespace ostrand::apply {

using TypeDesc = data::convert::Type;

// Equality compares member by member, and Values in order, so the same values listed in another
// order make two requirements unequal.
struct LabelSelectorRequirement {
  std::string Key;
  std::string Operator;
  std::vector<std::string> Values;
  static TypeDesc Describe();
  bool operator==(const LabelSelectorRequirement&) const = default;
};

// MatchLabels is a sorted map, so the order in which labels were added has no effect on equality.
// MatchExpressions is a vector and compares in order.
struct LabelSelector {
  std::map<std::string, std::string> MatchLabels;
  std::vector<LabelSelectorRequirement> MatchExpressions;
  static TypeDesc Describe();
  bool operator==(const LabelSelector&) const = default;
};

struct Secret : unstructured::TypedObject<Secret> {
  unstructured::TypeMeta TypeMeta;
  unstructured::ObjectMeta ObjectMeta;
  // A plain string cannot tell an absent type from an empty one; both read as "".
  std::string Type;
  static TypeDesc Describe();
};

struct ServiceSpec {
  std::string Type;
  static TypeDesc Describe();
};
struct Service : unstructured::TypedObject<Service> {
  unstructured::TypeMeta TypeMeta;
  unstructured::ObjectMeta ObjectMeta;
  ServiceSpec Spec;
  static TypeDesc Describe();
};

struct SelectorSpec {
  // Optional, so a missing selector stays distinct from one that is present but empty; the two
  // compare unequal.
  std::optional<LabelSelector> Selector;
  static TypeDesc Describe();
};
// Shares SelectorSpec with DaemonSet, so a field added to that spec shows up in both kinds.
struct Deployment : unstructured::TypedObject<Deployment> {
  unstructured::TypeMeta TypeMeta;
  unstructured::ObjectMeta ObjectMeta;
  SelectorSpec Spec;
  static TypeDesc Describe();
};
struct DaemonSet : unstructured::TypedObject<DaemonSet> {
  unstructured::TypeMeta TypeMeta;
  unstructured::ObjectMeta ObjectMeta;
  SelectorSpec Spec;
  static TypeDesc Describe();
};

struct JobSpec {
  // A generic value needs no record types for the pod template, and it keeps no fixed list of the
  // template's fields.
  data::convert::Value Template;
  static TypeDesc Describe();
};
struct Job : unstructured::TypedObject<Job> {
  unstructured::TypeMeta TypeMeta;
  unstructured::ObjectMeta ObjectMeta;
  JobSpec Spec;
  static TypeDesc Describe();
};

}  // namespace ostrand::apply
