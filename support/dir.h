// Folder creation shared by the programs.
#pragma once

#include <string>

#include "support/error.h"

namespace support {

// Creates path and its missing parents with perm (the process's mask applies); an existing
// folder is kept, an existing file in its place is an error. Errors read "mkdir <path>: <reason>"
// and carry the errno payload.
Error MkdirAll(const std::string& path, unsigned perm);

}  // namespace support
