// The simulator's own API group and annotation domain, chosen here once: the kinds, the CRD names,
// the loader and the object clean-up all take them from this header. The folder holding the kinds
// is named after the group, with the version below it, and the CRD builder reads group and version
// back from that path.
#pragma once

#include <string_view>

#define QM_SIMULATOR_API_GROUP "simulator.quillmere.io"

namespace quillmere::simulator::apis::v1 {

inline constexpr char kGroupName[] = QM_SIMULATOR_API_GROUP;
inline constexpr char kVersion[] = "v1";
// Prefix of the simulator's own annotation and label keys ("<domain>/creationTimestamp").
inline constexpr char kAnnotationDomain[] = QM_SIMULATOR_API_GROUP;
// The folder path of this package, as the type descriptions of its kinds report it.
inline constexpr char kPkgPath[] = "quillmere/pkg/simulator/apis/" QM_SIMULATOR_API_GROUP "/v1";

static_assert(std::string_view(__FILE__).substr(0, std::string_view(__FILE__).size() - std::string_view("/register.h").size())
                  .ends_with(kPkgPath),
              "the folder of the kinds must be named after the API group and version");

}  // namespace quillmere::simulator::apis::v1
