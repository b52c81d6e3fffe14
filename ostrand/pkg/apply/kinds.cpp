/*
 * Each Describe builds a record description from a name, a package path and a list of fields,
 * where a field ties a C++ member to its JSON key through a tag. The descriptions nest: a
 * Deployment refers to its SelectorSpec, which holds a LabelSelector, which holds the
 * requirements. A key or member that is not listed here plays no part in the description.
 */
#include "ostrand/pkg/apply/kinds.h"

namespace ostrand::apply {

using data::convert::Record;

namespace {
constexpr char kPkg[] = "ostrand/pkg/apply";
}

TypeDesc LabelSelectorRequirement::Describe() {
  using S = LabelSelectorRequirement;
  // The two selector types carry the metadata package path, unlike the other records below, which
  // use kPkg.
  return Record<S>("LabelSelectorRequirement", unstructured::kMetaPkgPath, {
      OSTRAND_FIELD(S, Key, R"(json:"key")"),
      OSTRAND_FIELD(S, Operator, R"(json:"operator")"),
      OSTRAND_FIELD(S, Values, R"(json:"values,omitempty")"),
  });
}

TypeDesc LabelSelector::Describe() {
  return Record<LabelSelector>("LabelSelector", unstructured::kMetaPkgPath, {
      OSTRAND_FIELD(LabelSelector, MatchLabels, R"(json:"matchLabels,omitempty")"),
      OSTRAND_FIELD(LabelSelector, MatchExpressions, R"(json:"matchExpressions,omitempty")"),
  });
}

// Expands to two entries with a comma between them and none at the end, so the user adds the comma
// before its own fields. The inline tag puts kind and apiVersion at the top level of the object,
// while the object metadata sits under "metadata".
#define QM_OBJECT_FIELDS(S)                                  \
  OSTRAND_EMBED(S, TypeMeta, R"(json:",inline")"),           \
      OSTRAND_EMBED(S, ObjectMeta, R"(json:"metadata,omitempty")")

TypeDesc Secret::Describe() {
  return Record<Secret>("Secret", kPkg, {QM_OBJECT_FIELDS(Secret), OSTRAND_FIELD(Secret, Type, R"(json:"type,omitempty")")});
}

TypeDesc ServiceSpec::Describe() {
  return Record<ServiceSpec>("ServiceSpec", kPkg, {OSTRAND_FIELD(ServiceSpec, Type, R"(json:"type,omitempty")")});
}
TypeDesc Service::Describe() {
  return Record<Service>("Service", kPkg, {QM_OBJECT_FIELDS(Service), OSTRAND_FIELD(Service, Spec, R"(json:"spec,omitempty")")});
}

TypeDesc SelectorSpec::Describe() {
  return Record<SelectorSpec>("SelectorSpec", kPkg, {OSTRAND_FIELD(SelectorSpec, Selector, R"(json:"selector")")});
}
TypeDesc Deployment::Describe() {
  return Record<Deployment>("Deployment", kPkg, {QM_OBJECT_FIELDS(Deployment), OSTRAND_FIELD(Deployment, Spec, R"(json:"spec,omitempty")")});
}
TypeDesc DaemonSet::Describe() {
  return Record<DaemonSet>("DaemonSet", kPkg, {QM_OBJECT_FIELDS(DaemonSet), OSTRAND_FIELD(DaemonSet, Spec, R"(json:"spec,omitempty")")});
}

TypeDesc JobSpec::Describe() {
  // The tag has no omitempty, in contrast to the optional parts of the other records.
  return Record<JobSpec>("JobSpec", kPkg, {OSTRAND_FIELD(JobSpec, Template, R"(json:"template")")});
}
TypeDesc Job::Describe() {
  return Record<Job>("Job", kPkg, {QM_OBJECT_FIELDS(Job), OSTRAND_FIELD(Job, Spec, R"(json:"spec,omitempty")")});
}

#undef QM_OBJECT_FIELDS

}  // namespace ostrand::apply
