// The one protobuf request body this server reads: a TokenRequest, which kubectl sends only in
// the Kubernetes protobuf envelope ("k8s\0" and a runtime.Unknown). Every other body must be
// JSON. Written by hand: a protobuf runtime would need the Kubernetes schema, and the wire format
// of these few fields is all that is read.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace kubeapi::server {

// The TokenRequest in its JSON form: apiVersion, kind, metadata (name, namespace) and spec
// (audiences, expirationSeconds, boundObjectRef), members absent from the encoding left out.
support::Result<nlohmann::json> DecodeTokenRequest(std::string_view body);

}  // namespace kubeapi::server
