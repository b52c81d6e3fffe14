// Opening and reading files named from outside (options, bundles, archives). Only a regular file
// is read: it is opened without blocking and checked with fstat, so a FIFO, a device or a folder
// named by mistake or on purpose neither hangs the caller nor feeds it without end.
#pragma once

#include <cstddef>
#include <string>

#include "support/error.h"

namespace support {

// A descriptor of the regular file at path, open for reading in blocking mode. Errors read
// "open PATH: <errno text>" (carrying Errno), "stat PATH: <errno text>" or
// "read PATH: not a regular file".
Result<int> OpenRegularFile(const std::string& path);

// The whole regular file, at most maxBytes long. Errors are those of OpenRegularFile (opened is
// set to false for the "open" ones), "PATH: larger than N bytes" and "read PATH: <errno text>".
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, bool* opened = nullptr);

}  // namespace support
