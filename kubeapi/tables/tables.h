// Server-side tables (meta.k8s.io/v1 Table) for `kubectl get`: the column set of each common kind,
// the printer columns of custom resources, and Name/Age for everything else.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kubeapi/registry/registry.h"

namespace kubeapi::tables {

enum class IncludeObject { None, Metadata, Object };

// A table of the given objects; resourceVersion and continue go into the table's metadata.
nlohmann::json ToTable(const registry::ResourceType& rt, const std::vector<nlohmann::json>& objects,
                       IncludeObject include, const std::string& resourceVersion);

// Kubernetes' short human duration ("45s", "5m30s", "3h", "12d", "2y30d").
std::string HumanDuration(std::chrono::seconds d);
// The age of an RFC 3339 time stamp, or "<unknown>".
std::string Age(const nlohmann::json& timestamp);

}  // namespace kubeapi::tables
