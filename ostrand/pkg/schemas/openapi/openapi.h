// OpenAPI v3 validation schemas generated from the schema collection, for CRD manifests.
#pragma once

#include "ostrand/pkg/schemas/openapi/jsonschema.h"
#include "ostrand/pkg/schemas/schemas.h"
#include "support/error.h"

namespace ostrand::schemas::openapi {

// Imports the record type into a fresh collection and generates the schema of it.
support::Result<JSONSchemaProps> ToOpenAPIFromStruct(const data::convert::Type& t);
// The schema of the named collection schema (its internal schema when it has one), without the
// fields kind, apiVersion and metadata. A record that refers to itself ends in a bare object.
support::Result<JSONSchemaProps> ToOpenAPI(const std::string& name, Schemas& schemas);

}  // namespace ostrand::schemas::openapi
