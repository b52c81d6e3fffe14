// An HTTP/1 message parser over Beast's that keeps the head as plain strings (Beast's own field
// store refuses values over 64 KiB by throwing) and copies body bytes, chunked or not, into a
// buffer the caller lends for each read. The server parses requests with it, the upstream client
// responses; both check the parsed head's framing before any body byte is read.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/http/framing.h"

namespace portreeve::util {

template <bool isRequest>
class MessageParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  std::string method;  // requests only
  std::string target;  // requests only
  int status = 0;      // responses only
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  // Where body bytes go; a read stops (need_buffer) when outSize reaches 0.
  char* out = nullptr;
  size_t outSize = 0;

  // The framing of a parsed request head: Ok, or the 400 or 501 it must be answered with.
  support::http::Framing RequestFraming() const {
    auto f = framingFields();
    if (!f) return support::http::Framing::BadRequest;
    return support::http::CheckRequestFraming(*f, static_cast<unsigned>(version), this->chunked());
  }
  // Whether a parsed response head is framed so that its body can be read safely.
  bool ResponseFramingOk() const {
    auto f = framingFields();
    return f && support::http::ResponseFramingOk(*f, static_cast<unsigned>(version), this->chunked());
  }

 private:
  // Transfer-Encoding and Content-Length, the fields the framing rules read; none when a value is
  // too long for Beast's field store, which no sound message needs.
  std::optional<boost::beast::http::fields> framingFields() const {
    boost::beast::http::fields f;
    try {
      for (const auto& [n, v] : fields) {
        if (boost::beast::iequals(n, "transfer-encoding") || boost::beast::iequals(n, "content-length")) f.insert(n, v);
      }
    } catch (const std::length_error&) {
      return std::nullopt;
    }
    return f;
  }

  using ec_t = boost::system::error_code;
  using sv = boost::beast::string_view;
  using verb = boost::beast::http::verb;
  using error = boost::beast::http::error;

  void on_request_impl(verb, sv m, sv t, int v, ec_t& ec) override {
    if constexpr (isRequest) {
      method.assign(m.data(), m.size());
      target.assign(t.data(), t.size());
      version = v;
    } else {
      ec = error::bad_method;
    }
  }
  void on_response_impl(int code, sv, int v, ec_t& ec) override {
    if constexpr (isRequest) {
      ec = error::bad_version;
    } else {
      status = code;
      version = v;
    }
  }
  void on_field_impl(boost::beast::http::field, sv n, sv v, ec_t&) override {
    fields.emplace_back(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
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

}  // namespace portreeve::util
