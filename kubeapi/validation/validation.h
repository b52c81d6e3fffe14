// Validation of objects on create and update, as far as kubectl users and bundle loads meet it:
// object metadata (name syntax per resource, labels, annotations) and a Pod's containers, ports and
// volumes (names and their uniqueness). It is not the whole of the API's validation.
#pragma once

#include <nlohmann/json.hpp>

#include "kubeapi/registry/registry.h"
#include "kubeapi/validation/errors.h"

namespace kubeapi::validation {

// The problems of an object of the resource as written in the resource's version; empty when it
// passes. The object's name is already set (a generateName completed).
ErrorList Validate(const registry::ResourceType& rt, const nlohmann::json& obj);

}  // namespace kubeapi::validation
