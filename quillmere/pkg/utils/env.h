// Environment and pod helpers of the manager: boolean environment defaults, the current time in
// the bundle's form, and the namespace of the running pod.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::utils {

// The variable read as a boolean ("1", "t", "T", "TRUE", "true", "True" and their false
// counterparts); any other value, empty or unset gives fallback.
bool EnvGetBool(const std::string& name, bool fallback);

// The current time in UTC, RFC 3339 with whole seconds ("2024-05-01T09:30:00Z").
std::string Now();

// Where a pod's service account finds its own namespace.
inline constexpr const char* kServiceAccountNamespaceFile = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// The namespace of the running pod: POD_NAMESPACE when not empty, else the service account's
// namespace file without surrounding white space when readable and not empty, else "default".
std::string PodNamespace();

}  // namespace quillmere::utils
