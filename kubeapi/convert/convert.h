// Conversion of objects between the served versions of one resource. Each resource is kept in
// storage in one version; a write in any served version is converted to it, and every read is
// converted from it to the version the client asked for. Resources whose versions share one shape
// only have their apiVersion rewritten.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kubeapi/registry/registry.h"

namespace kubeapi::convert {

// The group-version objects of this resource are stored in.
std::string StorageVersion(const registry::ResourceType& rt);

// Whether rt's versions differ in shape from the storage version, or from each other.
bool Converts(const registry::ResourceType& rt);

// Turns an object written in rt's version into the storage version (apiVersion and kind set).
void ToStorage(const registry::ResourceType& rt, nlohmann::json& obj);

// Turns a stored object into rt's version. Objects stored earlier under another served version of
// the resource (their apiVersion tells which) are brought to the storage version first.
void FromStorage(const registry::ResourceType& rt, nlohmann::json& obj);

}  // namespace kubeapi::convert
