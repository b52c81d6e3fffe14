// A multiplexing JSON-RPC 2.0 client over one open byte-stream connection (the SPDK target's
// Unix socket). Any number of threads may call at once: one dispatcher thread owns every write and
// the table of waiting callers, one reader thread decodes the stream of responses, and each caller
// waits for the response that carries its request's id. At most 1024 queued calls are in flight.
//
// The client never closes the connection. Its threads end when the context given to NewClient ends
// or when the last reference to the client goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/context.h"
#include "support/duration.h"
#include "support/error.h"
#include "support/json.h"

namespace ferrowick::jsonrpc {

// A client lives until its context ends.
using support::Context;

using Json = support::json::Json;
using OrderedJson = support::json::OrderedJson;

// The params of one request: its JSON form and its field-named text (the %+v form used in error
// texts, "{Name:foo Timeout:0}"). Absent params are sent as null and print as <nil>.
struct Params {
  bool present = false;
  OrderedJson value;
  std::string text = "<nil>";

  static Params Null() { return Params(); }
  static Params Of(OrderedJson value, std::string text);
  // The rule of every call: params whose JSON form is exactly {} are absent.
  Params Normalized() const;
};

// One request.
struct Message {
  uint32_t ID = 0;
  std::string Version;
  std::string Method;
  struct Params Params;
};
std::shared_ptr<Message> NewMessage(uint32_t id, std::string method, struct Params params);
// Tab-indented JSON with <, >, & escaped and a closing newline: the framing of a request.
std::string EncodeMessage(const Message& m);

// The JSON-RPC error object of a response. As an error it travels as a support::Error whose
// payload is the ResponseError and whose text is Error().
struct ResponseError {
  int32_t Code = 0;     // key "code"
  std::string Message;  // key "message"
  // {"code": -19,"message": "No such device"}
  std::string Error() const;
  support::Error AsError() const;
};

// One answer of the target.
struct Response {
  uint32_t ID = 0;
  std::string Version;
  std::optional<Json> Result;                 // absent when the answer had no result
  std::shared_ptr<ResponseError> ErrorInfo;   // present when the target answered with an error
};
// Decodes one response value. Integers in the result stay exact.
support::Result<Response> DecodeResponse(const Json& v);
// The %+v text of a response, for log lines.
std::string FormatResponse(const Response& r);

// The failure of a call. A failed call returns a support::Error whose payload is this record,
// whose text is Error() and whose cause is ErrorDetail.
struct JSONClientError {
  uint32_t ID = 0;
  std::string Method;
  struct Params Params;
  support::Error ErrorDetail;  // a ResponseError payload when the target answered with an error
  // "error sending message, id %d, method %s, params %+v: %v"
  std::string Error() const;
  support::Error AsError() const;
};

// The JSONClientError that err itself is (not one found behind a wrapping), or nullptr.
const JSONClientError* AsJSONClientError(const support::Error& err);
// The ResponseError that a JSONClientError's detail itself is, or nullptr.
const ResponseError* AsResponseError(const support::Error& detail);

// True only when err itself is a JSONClientError whose ErrorDetail is a ResponseError whose text
// matches "Transport type .* already exists".
bool IsJSONRPCRespErrorTransportTypeAlreadyExists(const support::Error& err);
// True only when err itself is a JSONClientError whose ErrorDetail is a ResponseError with code -19.
bool IsJSONRPCRespErrorNoSuchDevice(const support::Error& err);

class Client {
 public:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // The queued call: one timer of timeout over the semaphore, queueing and response waits. The
  // result is the response's result as compact JSON and a newline ("null\n" without a result).
  support::Result<std::string> SendMsgAsyncWithTimeout(const std::string& method, const Params& params,
                                                       support::Duration timeout);
  // SendMsgAsyncWithTimeout with 60 seconds.
  support::Result<std::string> SendCommand(const std::string& method, const Params& params);
  // SendMsgAsyncWithTimeout with 24 hours.
  support::Result<std::string> SendCommandWithLongTimeout(const std::string& method, const Params& params);
  // The unqueued call: writes its own request and waits for the response with its id, polling once
  // a second up to the whole seconds of timeout plus one. It takes no response meant for a queued
  // caller. The request and the response are dumped as JSON on standard error.
  support::Result<std::string> SendMsgWithTimeout(const std::string& method, const Params& params,
                                                  support::Duration timeout);

 private:
  std::shared_ptr<Impl> impl_;
};

// Builds the client on the open connection fd (not owned) and starts its dispatcher and reader.
std::shared_ptr<Client> NewClient(const Context& ctx, int fd);

}  // namespace ferrowick::jsonrpc
