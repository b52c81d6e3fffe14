// Host-side records and error predicates shared by ferrowick's host operations and commands.
#pragma once

#include <cstddef>
#include <string>

#include "support/error.h"
#include "support/json.h"

namespace ferrowick::types {

// JSON that host programs print is refused, while it is parsed, when it nests deeper than this.
inline constexpr std::size_t kMaxJSONDepth = 512;

// The disk status the SPDK setup script prints. Read with keys matched without regard to case;
// written with the field names as keys.
struct DiskStatus {
  std::string Bdf;
  std::string Type;
  std::string Driver;
  std::string Vendor;
  std::string Numa;
  std::string Device;
  std::string BlockDevices;
};

support::json::OrderedJson ToJson(const DiskStatus& s);
// Members that are not text, or that name no field, are refused or ignored as JSON decoding of a
// record does: a wrong type is an error, an unknown key is ignored.
support::Result<DiskStatus> DecodeDiskStatus(std::string_view text);

// The error's text, in lower case, contains "device or resource busy". The text is what dmsetup
// printed, so only the text tells.
bool ErrorIsDeviceOrResourceBusy(const support::Error& err);

// The payload of the error that no NVMe device matches a subsystem NQN and address.
struct ValidNvmeDeviceNotFound {};
// The error, or one it wraps, carries ValidNvmeDeviceNotFound.
bool ErrorIsValidNvmeDeviceNotFound(const support::Error& err);

}  // namespace ferrowick::types
