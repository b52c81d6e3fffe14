// The bundle format's names (quillmere/pkg/bundle/yaml.h) as they are spelled in the utils namespace
// by the files that still use that spelling.
#pragma once

#include "quillmere/pkg/bundle/yaml.h"

namespace quillmere::utils {
using namespace quillmere::bundle;  // NOLINT(google-build-using-namespace)
}  // namespace quillmere::utils
