// The HTTP/1 message parser of the server engine and of clients that read answers: Beast's parser
// core with header fields of our own (Beast's field store refuses values over 64 KiB by throwing,
// while one field may use the whole header allowance), and a body copied, chunked or not, into a
// buffer the caller lends for each read.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstring>
#include <string>

#include "support/http/server.h"

namespace support::http {

template <bool isRequest>
class MessageParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  std::string method;  // requests only
  std::string target;  // requests only
  int status = 0;      // answers only
  unsigned version = 11;
  Fields fields;
  // Where body bytes go; a read stops (need_buffer) when outSize reaches 0.
  char* out = nullptr;
  size_t outSize = 0;

 private:
  using ec_t = boost::system::error_code;
  using sv = boost::beast::string_view;
  using verb = boost::beast::http::verb;
  using error = boost::beast::http::error;

  void on_request_impl(verb, sv m, sv t, int v, ec_t& ec) override {
    if constexpr (isRequest) {
      method.assign(m.data(), m.size());
      target.assign(t.data(), t.size());
      version = static_cast<unsigned>(v);
    } else {
      ec = error::bad_method;
    }
  }
  void on_response_impl(int code, sv, int v, ec_t& ec) override {
    if constexpr (isRequest) {
      ec = error::bad_version;
    } else {
      status = code;
      version = static_cast<unsigned>(v);
    }
  }
  void on_field_impl(boost::beast::http::field, sv n, sv v, ec_t&) override {
    fields.Add(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
  }
  void on_header_impl(ec_t&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ec_t&) override {}
  size_t on_body_impl(sv b, ec_t& ec) override {
    if (outSize == 0) {
      ec = error::need_buffer;
      return 0;
    }
    size_t n = std::min(b.size(), outSize);
    std::memcpy(out, b.data(), n);
    out += n;
    outSize -= n;
    return n;
  }
  void on_chunk_header_impl(std::uint64_t, sv, ec_t&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv b, ec_t& ec) override { return on_body_impl(b, ec); }
  void on_finish_impl(ec_t&) override {}
};

}  // namespace support::http
