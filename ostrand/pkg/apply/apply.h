// Record keeping of an apply engine: every object it creates carries the configuration it applied
// (pruned, gzip-compressed, unpadded base64) in an annotation, and five kinds have rules that tell
// when a changed object must be replaced rather than patched. No engine runs in this system; the
// reconciler table is only filled.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ostrand/pkg/data/convert/value.h"
#include "ostrand/pkg/unstructured/unstructured.h"
#include "support/error.h"

namespace ostrand::apply {

namespace convert = data::convert;
using unstructured::GroupVersionKind;
using unstructured::ObjectPtr;

inline constexpr char kLabelPrefix[] = "apply.ostrand.io/";
inline constexpr char kAppliedAnnotation[] = "apply.ostrand.io/applied";
// Decompressed annotations larger than this count as absent.
inline constexpr std::size_t kMaxAppliedBytes = std::size_t{4} << 20;
// Values shorter than this are recorded whole.
inline constexpr std::size_t kMaxRecordedText = 64;

// The three package errors (compared by identity).
const support::Error& ErrOwnerNotFound();
const support::Error& ErrInformerNotFound();
const support::Error& ErrReplace();  // "replace object with changes"

// Whether it fully handled the change; reconcilers here always report not handled and signal a
// needed replacement with ErrReplace.
using Reconciler = std::function<support::Result<bool>(const ObjectPtr& first, const ObjectPtr& second)>;

// The reconciler table by group, version and kind.
const std::map<GroupVersionKind, Reconciler>& Reconcilers();

// Keys whose values inside list items are never pruned.
const std::vector<std::string>& ListItemKeepKeys();

support::Result<ObjectPtr> prepareObjectForCreate(const GroupVersionKind& gvk, const ObjectPtr& obj);
// The configuration last applied to an object (its metadata given as a map), or nullptr.
support::Result<ObjectPtr> getOriginalObject(const GroupVersionKind& gvk, const convert::Map& metadata);
support::Result<std::string> serializeApplied(const ObjectPtr& obj);
std::string appliedToAnnotation(std::string_view bytes);
std::string appliedFromAnnotation(std::string_view text);
convert::Map pruneValues(const convert::Map& m, bool isList);
convert::List pruneList(const convert::List& l);

support::Result<bool> reconcileDaemonSet(const ObjectPtr& first, const ObjectPtr& second);
support::Result<bool> reconcileDeployment(const ObjectPtr& first, const ObjectPtr& second);
support::Result<bool> reconcileSecret(const ObjectPtr& first, const ObjectPtr& second);
support::Result<bool> reconcileService(const ObjectPtr& first, const ObjectPtr& second);
support::Result<bool> reconcileJob(const ObjectPtr& first, const ObjectPtr& second);

// Fills a typed record from an object in unstructured form.
support::Error convertObj(const ObjectPtr& src, const data::convert::Type& targetType, void* target);

// Semantic equality of two generic values: absent and empty or zero members are equal, numbers
// compare by value, resource quantities by amount and RFC 3339 times by instant.
bool semanticEqual(const convert::Value& a, const convert::Value& b);

}  // namespace ostrand::apply
