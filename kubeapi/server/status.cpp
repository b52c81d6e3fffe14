/*
 * Builds the JSON answers of the server, above all the Status objects that report a failure. The
 * named helpers choose code, reason and wording and pass them to StatusResponse, which assembles
 * the object and hands it to JSONResponse for serialising. The HTTP code is repeated inside the
 * body, and both come from the same argument.
 */
#include "kubeapi/server/status.h"

#include "support/json.h"

namespace kubeapi::server {

using nlohmann::json;

Response JSONResponse(int code, const json& body) {
  // With the replace handler, invalid UTF-8 in a value becomes U+FFFD; the default handler would
  // throw while the answer is being written.
  return Response{code, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace), nullptr};
}

Response StatusResponse(int code, const std::string& reason, const std::string& message, const json& details) {
  json s = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
            {"message", message}, {"reason", reason}, {"code", code}};
  // Callers that pass no details get null, and the member is then left out instead of being sent
  // as null.
  if (!details.is_null()) s["details"] = details;
  return JSONResponse(code, s);
}

std::string QualifiedResource(const registry::ResourceType& rt) {
  return rt.group.empty() ? rt.resource : rt.resource + "." + rt.group;
}

namespace {
json details(const registry::ResourceType& rt, const std::string& name) {
  // The kind member carries the resource name, such as "pods"; Invalid overwrites it with the real
  // kind.
  return {{"name", name}, {"group", rt.group}, {"kind", rt.resource}};
}
}  // namespace

Response NotFound(const registry::ResourceType& rt, const std::string& name) {
  return StatusResponse(404, "NotFound", QualifiedResource(rt) + " \"" + name + "\" not found", details(rt, name));
}

Response AlreadyExists(const registry::ResourceType& rt, const std::string& name) {
  return StatusResponse(409, "AlreadyExists", QualifiedResource(rt) + " \"" + name + "\" already exists", details(rt, name));
}

// Shares code 409 with AlreadyExists, so a client has to tell the two apart by the reason.
Response Conflict(const registry::ResourceType& rt, const std::string& name, const std::string& why) {
  return StatusResponse(409, "Conflict", "Operation cannot be fulfilled on " + QualifiedResource(rt) + " \"" + name + "\": " + why,
                        details(rt, name));
}

Response Invalid(const registry::ResourceType& rt, const std::string& name, const std::string& why) {
  json d = details(rt, name);
  d["kind"] = rt.kind;
  return StatusResponse(422, "Invalid", rt.kind + " \"" + name + "\" is invalid: " + why, d);
}

Response BadRequest(const std::string& message) { return StatusResponse(400, "BadRequest", message); }

Response TooLargeResourceVersion(int64_t wanted, int64_t current) {
  // Feeds both the body's retryAfterSeconds and the Retry-After header, so the two cannot
  // disagree.
  constexpr int kRetrySeconds = 1;
  json details = {{"causes", json::array({{{"reason", "ResourceVersionTooLarge"}, {"message", "Too large resource version"}}})},
                  {"retryAfterSeconds", kRetrySeconds}};
  Response r = StatusResponse(504, "Timeout",
                              "Timeout: Too large resource version: " + std::to_string(wanted) + ", current: " + std::to_string(current),
                              details);
  r.headers.emplace_back("Retry-After", std::to_string(kRetrySeconds));
  return r;
}
Response InternalError(const std::string& message) {
  return StatusResponse(500, "InternalError", "Internal error occurred: " + message);
}

}  // namespace kubeapi::server
