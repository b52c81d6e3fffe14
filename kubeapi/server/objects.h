// Pieces of the request handlers shared by routing, the verbs on stored objects, garbage
// collection and token requests: object metadata, new UIDs and names, time stamps, request bodies
// and the validation answer.
#pragma once

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "kubeapi/registry/registry.h"
#include "kubeapi/server/http.h"
#include "support/error.h"

namespace kubeapi::server {

// A time stamp as objects carry it: "2006-01-02T15:04:05Z".
std::string rfc3339(std::time_t t);
std::string nowRFC3339();
// A random (version 4) UUID in its text form.
std::string newUID();
bool isUID(const std::string& s);
// Five characters for generated names.
std::string randomSuffix();
// A text member of the object's metadata; "" when absent or not a text.
std::string metaString(const nlohmann::json& obj, const char* key);
// The status a CustomResourceDefinition reports once its names are registered.
void establishCRD(nlohmann::json& crd);
// Validates an object about to be stored, in the version of the request; a refusal is the 422 answer.
bool invalid(const registry::ResourceType& rt, const std::string& name, const nlohmann::json& obj, Response& answer);
bool isProtobuf(const Request& r);
// A JSON request body that must be an object.
support::Result<nlohmann::json> parseObject(const std::string& body);

}  // namespace kubeapi::server
