// Status objects (the error answers kubectl and clients read) and the resource answers' shapes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kubeapi/registry/registry.h"
#include "kubeapi/server/http.h"

namespace kubeapi::server {

Response StatusResponse(int code, const std::string& reason, const std::string& message,
                        const nlohmann::json& details = nullptr);
Response JSONResponse(int code, const nlohmann::json& body);

// "pods" or "deployments.apps": how messages name a resource.
std::string QualifiedResource(const registry::ResourceType& rt);
Response NotFound(const registry::ResourceType& rt, const std::string& name);
Response AlreadyExists(const registry::ResourceType& rt, const std::string& name);
Response Conflict(const registry::ResourceType& rt, const std::string& name, const std::string& why);
Response Invalid(const registry::ResourceType& rt, const std::string& name, const std::string& why);
Response BadRequest(const std::string& message);
// A read asking for a resource version newer than the server reached within its wait.
Response TooLargeResourceVersion(int64_t wanted, int64_t current);
Response InternalError(const std::string& message);

}  // namespace kubeapi::server
