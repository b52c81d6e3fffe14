// Whole-file reads of what the options name (secrets, local users, e-mail lists, templates,
// certificates, keys, configuration, service-account files). Only a regular file is read: it is
// opened without blocking and checked with fstat, so a FIFO, a device or a folder named by mistake
// or on purpose neither hangs the proxy nor feeds it without end. Reads stop at a size bound.
#pragma once

#include <cstddef>
#include <string>

#include "support/error.h"
#include "support/file.h"

namespace portreeve::util {

// The bound for files that hold configuration rather than data.
constexpr size_t kMaxConfigFileBytes = 16 << 20;

// The file's bytes. Errors read "open PATH: <errno text>" (opened set to false), "read PATH: not a
// regular file", "PATH: larger than N bytes" or "read PATH: <errno text>".
inline support::Result<std::string> ReadFile(const std::string& path, size_t maxBytes = kMaxConfigFileBytes,
                                             bool* opened = nullptr) {
  return support::ReadRegularFile(path, maxBytes, opened);
}

}  // namespace portreeve::util
