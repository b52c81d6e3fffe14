#include "quillmere/pkg/utils/http.h"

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

}  // namespace quillmere::utils
