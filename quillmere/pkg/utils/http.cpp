/*
 * Answers a failed request with a JSON error body and builds plain http URLs; the error form logs,
 * then hands its text to the message form, which sets the status before writing the body.
 */
#include "quillmere/pkg/utils/http.h"

#include <fmt/format.h>

#include "support/json.h"
#include "support/log.h"

namespace quillmere::utils {

std::string Marshal(const ErrorResponse& r) {
  support::json::OrderedJson j = support::json::OrderedJson::object();
  if (!r.Errors.empty()) j["errors"] = r.Errors;
  return support::json::Marshal(j);
}

void HttpResponseError(ResponseWriter& w, int status, const support::Error& err) {
  support::log::Std().Error(err.Text());
  HttpResponseErrorMsg(w, status, err.Text());
}

void HttpResponseErrorMsg(ResponseWriter& w, int status, std::string_view msg) {
  w.WriteHeader(status);
  (void)w.Write(Marshal(ErrorResponse{{std::string(msg)}}));
}

std::string HTTPURL(std::string_view host, int port) {
  const bool v6 = host.find(':') != std::string_view::npos && !host.starts_with("[");
  return fmt::format("http://{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

}  // namespace quillmere::utils
