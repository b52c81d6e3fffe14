/*
 * Converts DiskStatus to and from JSON and recognises two particular errors. Both directions of
 * the conversion walk the same table of keys and members, so they cannot disagree about a field's
 * name. One error is recognised by its text, the other by the payload it carries.
 */
#include "ferrowick/pkg/types/types.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace ferrowick::types {
namespace {

using Field = std::pair<const char*, std::string DiskStatus::*>;
// A new text field of DiskStatus needs a row here and a larger array size to be read and written.
// The order of the rows is the order of the keys in the output.
const std::array<Field, 7> kFields{{{"Bdf", &DiskStatus::Bdf},
                                    {"Type", &DiskStatus::Type},
                                    {"Driver", &DiskStatus::Driver},
                                    {"Vendor", &DiskStatus::Vendor},
                                    {"Numa", &DiskStatus::Numa},
                                    {"Device", &DiskStatus::Device},
                                    {"BlockDevices", &DiskStatus::BlockDevices}}};

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char may hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

support::json::OrderedJson ToJson(const DiskStatus& s) {
  support::json::OrderedJson j = support::json::OrderedJson::object();
  for (const auto& [key, member] : kFields) j[key] = s.*member;
  return j;
}

support::Result<DiskStatus> DecodeDiskStatus(std::string_view text) {
  auto parsed = support::json::ParseOrdered(text, kMaxJSONDepth);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return support::Error::New("json: cannot unmarshal " + std::string(parsed->type_name()) + " into DiskStatus");
  DiskStatus s;
  // An exact key wins over one that differs only in case.
  for (const auto& [key, member] : kFields) {
    // Points into parsed, which stays alive and unchanged until the value is copied below.
    const support::json::OrderedJson* found = nullptr;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (it.key() == key) {
        found = &it.value();
        break;
      }
      // Keeps the first inexact match but goes on looking: {"bdf":"x","Bdf":"y"} gives "y", while
      // {"bdf":"x","BDF":"z"} gives "x".
      if (!found && lower(it.key()) == lower(key)) found = &it.value();
    }
    // An absent or null key is no error and leaves the field empty.
    if (!found || found->is_null()) continue;
    if (!found->is_string()) {
      return support::Error::New(std::string("json: cannot unmarshal ") + found->type_name() + " into field DiskStatus." + key +
                                 " of type string");
    }
    s.*member = found->get<std::string>();
  }
  return s;
}

bool ErrorIsDeviceOrResourceBusy(const support::Error& err) {
  // The searched phrase must stay in lower case, since the error's text is lowered before the
  // search.
  return err && lower(err.Text()).find("device or resource busy") != std::string::npos;
}

bool ErrorIsValidNvmeDeviceNotFound(const support::Error& err) {
  return err.As<ValidNvmeDeviceNotFound>() != nullptr;
}

}  // namespace ferrowick::types
