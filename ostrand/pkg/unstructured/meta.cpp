/*
 * Ties the metadata structs to their JSON form. A Describe method builds a type from a table of
 * members and json tags, and those tags fix the key names that are read and written. Time,
 * Duration and FieldsV1 do not map member by member, so after building the type they replace its
 * encode hook, and Time and FieldsV1 also the decode hook. The hooks receive untyped pointers and
 * cast them back, so they must be used with the struct they were set for.
 */
#include "ostrand/pkg/unstructured/meta.h"

#include <sstream>

#include "support/duration.h"

namespace ostrand::unstructured {

using data::convert::Record;
using data::convert::Type;

// The field table is empty because a Time is a single JSON value, not an object; the two hooks do
// the whole conversion.
Type Time::Describe() {
  Type t = Record<Time>("Time", kMetaPkgPath, {});
  t.encode = [](const void* p, std::string& out) -> support::Error {
    const auto& v = *static_cast<const Time*>(p);
    if (!v.at) {
      out += "null";
    } else {
      data::convert::AppendJSONString(out, data::convert::FormatRFC3339({*v.at, 0}, false));
    }
    return {};
  };
  t.decode = [](void* p, const data::convert::Value& v) -> support::Error {
    auto& out = *static_cast<Time*>(p);
    // Null clears the target, so decoding into a Time that was already set does not leave the old
    // instant behind.
    if (v.IsNull()) {
      out.at.reset();
      return {};
    }
    const std::string* s = v.As<std::string>();
    if (!s) return support::Error::New("json: cannot unmarshal into Go value of type v1.Time");
    auto parsed = ParseRFC3339(*s);
    // The target is assigned after a successful parse, so text that is not a valid time leaves it
    // as it was.
    if (!parsed.ok()) return parsed.error();
    out.at = *parsed;
    return {};
  };
  return t;
}

// Reads the numbers and separators with a stream, then handles the remainder by hand. For
// 2024-01-02T03:04:05.678+02:00 the remainder is ".678+02:00"; the fraction is skipped, the offset
// is 7200 seconds and the result is 01:04:05 UTC on the same day.
support::Result<std::chrono::sys_seconds> ParseRFC3339(std::string_view s) {
  std::istringstream in{std::string(s)};
  std::chrono::sys_seconds tp;
  std::string rest;
  // Seconds, an optional fraction (dropped), then Z or a numeric offset.
  int y, mo, d, h, mi, sec;
  char t1, t2, t3, t4, t5;
  // The extraction is tested first, so the separators are compared after they have been read.
  // Leading zeros are fine, since the stream reads decimal: "08" is 8.
  if (!(in >> y >> t1 >> mo >> t2 >> d >> t3 >> h >> t4 >> mi >> t5 >> sec) || t1 != '-' || t2 != '-' || (t3 != 'T' && t3 != 't') ||
      t4 != ':' || t5 != ':') {
    return support::Error::New("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid syntax");
  }
  // If the text ends after the seconds, the remainder stays empty and is rejected below: a time
  // without a zone is not accepted.
  std::getline(in, rest);
  std::size_t i = 0;
  if (i < rest.size() && rest[i] == '.') {
    i++;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) i++;
  }
  int offset = 0;
  std::string zone = rest.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800
    // seconds.
    offset = (std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(4, 2)) * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return support::Error::New("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid zone");
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // The calendar check catches dates such as 30 February. Second 60 is allowed for leap seconds
  // and rolls over in the sum below, so 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return support::Error::New("parsing time \"" + std::string(s) + "\" as RFC 3339: out of range");
  // The offset is subtracted because local time runs ahead of UTC by that amount: 12:00:00+02:00
  // is 10:00:00 UTC.
  tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return tp;
}

// The count is embedded without a json name, and the encode hook writes it as a quoted string:
// 60000000000 nanoseconds become "1m0s".
Type Duration::Describe() {
  Type t = Record<Duration>("Duration", kMetaPkgPath, {OSTRAND_EMBED(Duration, Nanoseconds, "")});
  t.encode = [](const void* p, std::string& out) -> support::Error {
    data::convert::AppendJSONString(out, support::FormatDuration(support::Duration(static_cast<const Duration*>(p)->Nanoseconds)));
    return {};
  };
  return t;
}

Type TypeMeta::Describe() {
  return Record<TypeMeta>("TypeMeta", kMetaPkgPath, {
      OSTRAND_FIELD(TypeMeta, Kind, R"(json:"kind,omitempty")"),
      OSTRAND_FIELD(TypeMeta, APIVersion, R"(json:"apiVersion,omitempty")"),
  });
}

// The first four keys have no omitempty and so belong to the output even when empty. The two flags
// are optional, which keeps "not set" distinct from false.
Type OwnerReference::Describe() {
  return Record<OwnerReference>("OwnerReference", kMetaPkgPath, {
      OSTRAND_FIELD(OwnerReference, APIVersion, R"(json:"apiVersion")"),
      OSTRAND_FIELD(OwnerReference, Kind, R"(json:"kind")"),
      OSTRAND_FIELD(OwnerReference, Name, R"(json:"name")"),
      OSTRAND_FIELD(OwnerReference, UID, R"(json:"uid")"),
      OSTRAND_FIELD(OwnerReference, Controller, R"(json:"controller,omitempty")"),
      OSTRAND_FIELD(OwnerReference, BlockOwnerDeletion, R"(json:"blockOwnerDeletion,omitempty")"),
  });
}

// Raw is tagged "-" so that it does not appear as a key; the hooks put its content in place of the
// whole value.
Type FieldsV1::Describe() {
  Type t = Record<FieldsV1>("FieldsV1", kMetaPkgPath, {OSTRAND_FIELD(FieldsV1, Raw, R"(json:"-")")});
  t.encode = [](const void* p, std::string& out) -> support::Error {
    const auto& raw = static_cast<const FieldsV1*>(p)->Raw;
    // Empty bytes are not valid JSON, so they are written as null instead of being passed to the
    // parser.
    if (raw.empty()) {
      out += "null";
      return {};
    }
    // The bytes are parsed and written again rather than copied, so malformed content returns an
    // error instead of spoiling the surrounding document. The output is appended once both steps
    // have succeeded.
    auto v = data::convert::ParseJSON(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                                      data::convert::NumberMode::Text);
    if (!v.ok()) return v.error();
    auto text = data::convert::MarshalJSON(*v);
    if (!text.ok()) return text.error();
    out += *text;
    return {};
  };
  // Stores the value as JSON text again. A null is kept as the four characters "null", not as
  // empty bytes, and both encode to null.
  t.decode = [](void* p, const data::convert::Value& v) -> support::Error {
    auto& raw = static_cast<FieldsV1*>(p)->Raw;
    auto text = data::convert::MarshalJSON(v);
    if (!text.ok()) return text.error();
    raw.assign(text->begin(), text->end());
    return {};
  };
  return t;
}

Type ManagedFieldsEntry::Describe() {
  return Record<ManagedFieldsEntry>("ManagedFieldsEntry", kMetaPkgPath, {
      OSTRAND_FIELD(ManagedFieldsEntry, Manager, R"(json:"manager,omitempty")"),
      OSTRAND_FIELD(ManagedFieldsEntry, Operation, R"(json:"operation,omitempty")"),
      OSTRAND_FIELD(ManagedFieldsEntry, APIVersion, R"(json:"apiVersion,omitempty")"),
      OSTRAND_FIELD(ManagedFieldsEntry, Time, R"(json:"time,omitempty")"),
      OSTRAND_FIELD(ManagedFieldsEntry, FieldsType, R"(json:"fieldsType,omitempty")"),
      OSTRAND_FIELD(ManagedFieldsEntry, FieldsV1, R"(json:"fieldsV1,omitempty")"),
      OSTRAND_FIELD(ManagedFieldsEntry, Subresource, R"(json:"subresource,omitempty")"),
  });
}

// The two timestamps have different ways to be absent: CreationTimestamp relies on the empty state
// inside Time, while DeletionTimestamp adds an outer optional that shows whether there is a value
// at all.
Type ObjectMeta::Describe() {
  return Record<ObjectMeta>("ObjectMeta", kMetaPkgPath, {
      OSTRAND_FIELD(ObjectMeta, Name, R"(json:"name,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, GenerateName, R"(json:"generateName,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, Namespace, R"(json:"namespace,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, SelfLink, R"(json:"selfLink,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, UID, R"(json:"uid,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, ResourceVersion, R"(json:"resourceVersion,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, Generation, R"(json:"generation,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, CreationTimestamp, R"(json:"creationTimestamp,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, DeletionTimestamp, R"(json:"deletionTimestamp,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, DeletionGracePeriodSeconds, R"(json:"deletionGracePeriodSeconds,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, Labels, R"(json:"labels,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, Annotations, R"(json:"annotations,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, OwnerReferences, R"(json:"ownerReferences,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, Finalizers, R"(json:"finalizers,omitempty")"),
      OSTRAND_FIELD(ObjectMeta, ManagedFields, R"(json:"managedFields,omitempty")"),
  });
}

// RemainingItemCount is optional, so a count of zero can be told from a count that was not given.
Type ListMeta::Describe() {
  return Record<ListMeta>("ListMeta", kMetaPkgPath, {
      OSTRAND_FIELD(ListMeta, SelfLink, R"(json:"selfLink,omitempty")"),
      OSTRAND_FIELD(ListMeta, ResourceVersion, R"(json:"resourceVersion,omitempty")"),
      OSTRAND_FIELD(ListMeta, Continue, R"(json:"continue,omitempty")"),
      OSTRAND_FIELD(ListMeta, RemainingItemCount, R"(json:"remainingItemCount,omitempty")"),
  });
}

}  // namespace ostrand::unstructured
