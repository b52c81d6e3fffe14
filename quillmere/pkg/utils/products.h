// Names of the maker's products that the collectors and the `--exclude-resources` help text share.
#pragma once

#include <string_view>

namespace quillmere::utils {

// The API group of the hyper-converged infrastructure product (its Setting objects).
inline constexpr std::string_view kMarrowbyGroup = "marrowby.corvane.io";
// The Secret type of the machine plans of the maker's Kubernetes distribution.
inline constexpr std::string_view kMachinePlanSecretType = "corvane.io/machine-plan";

}  // namespace quillmere::utils
