// The name rules of the API: each gives the problems of a text, empty when it passes.
#pragma once

#include <string>
#include <vector>

namespace kubeapi::validation {

std::vector<std::string> DNS1123Label(const std::string& s);
std::vector<std::string> DNS1123Subdomain(const std::string& s);
std::vector<std::string> DNS1035Label(const std::string& s);
// Names that only have to be one path segment.
std::vector<std::string> PathSegmentName(const std::string& s);
// Label and annotation keys: an optional DNS subdomain prefix and "/", then a name part.
std::vector<std::string> QualifiedName(const std::string& s);
std::vector<std::string> LabelValue(const std::string& s);
// Container port names (IANA service names).
std::vector<std::string> PortName(const std::string& s);

}  // namespace kubeapi::validation
