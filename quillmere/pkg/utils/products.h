// Names of the maker's products that the collectors read (the hyper-converged product's API group
// is kMarrowbyAPIGroup of quillmere/pkg/types, which the `--exclude-resources` help text names).
#pragma once

#include <string_view>

namespace quillmere::utils {

// The Secret type of the machine plans of the maker's Kubernetes distribution.
inline constexpr std::string_view kMachinePlanSecretType = "corvane.io/machine-plan";

}  // namespace quillmere::utils
