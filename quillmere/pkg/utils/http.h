// The answer side of an HTTP handler and the JSON error answers of the manager's API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quillmere::utils {

// What a handler writes its answer to. Headers set before the status is written go out with it;
// the status goes out with the first body bytes (200 when none was written), and the server
// finishes the answer when the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces a header of the answer; no effect once the status line has gone out.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Sets the status code; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; fails when the peer has gone.
  virtual support::Error Write(std::string_view data) = 0;
};

// The JSON body of every error answer: {"errors":["message"]}.
struct ErrorResponse {
  std::vector<std::string> Errors;  // errors, left out when empty
};

// Compact JSON with <, > and & escaped, no line break at the end.
std::string Marshal(const ErrorResponse& r);

// Logs err at error level, then answers with HttpResponseErrorMsg and err's text.
void HttpResponseError(ResponseWriter& w, int status, const support::Error& err);

// Writes status and an ErrorResponse holding the one message.
void HttpResponseErrorMsg(ResponseWriter& w, int status, std::string_view msg);

// "http://host:port", with an IPv6 address in brackets (bare, its colons would swallow the port).
std::string HTTPURL(std::string_view host, int port);

}  // namespace quillmere::utils
