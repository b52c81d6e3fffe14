#include "support/http/framing.h"

#include "support/http/server.h"

#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>
#include "support/text.h"

namespace support::http {

namespace {

namespace bhttp = boost::beast::http;

struct Codings {
  bool present = false;           // at least one Transfer-Encoding field
  std::vector<std::string_view> list;  // every non-empty element of every field, in order
};

// The Transfer-Encoding values and the number of Content-Length fields of a header, from
// Beast's field store or from the server's own.
std::pair<std::vector<std::string_view>, size_t> teAndLengths(const bhttp::fields& header) {
  std::vector<std::string_view> te;
  auto [first, last] = header.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) te.push_back(it->value());
  return {te, header.count(bhttp::field::content_length)};
}

std::pair<std::vector<std::string_view>, size_t> teAndLengths(const Fields& header) {
  return {header.Values("Transfer-Encoding"), header.Count("Content-Length")};
}

Codings codings(const std::vector<std::string_view>& values) {
  Codings c;
  for (std::string_view v : values) {
    c.present = true;
    while (true) {
      auto comma = v.find(',');
      auto elem = support::TrimBlanks(v.substr(0, comma));
      if (!elem.empty()) c.list.push_back(elem);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return c;
}

bool isChunked(std::string_view coding) { return boost::beast::iequals(coding, "chunked"); }

template <class H>
Framing checkRequest(const H& header, unsigned version, bool parserChunked) {
  auto [te, lengths] = teAndLengths(header);
  Codings c = codings(te);
  // Two Content-Length fields, even equal ones, leave a peer that reads only one of them free to
  // frame the message differently.
  if (lengths > 1) return Framing::BadRequest;
  if (!c.present) return parserChunked ? Framing::BadRequest : Framing::Ok;
  // HTTP/1.0 has no transfer codings; a message claiming one cannot be framed safely.
  if (version < 11) return Framing::BadRequest;
  if (lengths != 0) return Framing::BadRequest;
  if (c.list.empty() || !isChunked(c.list.back())) return Framing::BadRequest;
  for (std::size_t i = 0; i + 1 < c.list.size(); ++i) {
    if (isChunked(c.list[i])) return Framing::BadRequest;  // chunked applied twice
  }
  if (c.list.size() > 1) return Framing::NotImplemented;
  return parserChunked ? Framing::Ok : Framing::BadRequest;
}

template <class H>
bool responseOk(const H& header, unsigned version, bool parserChunked) {
  auto [te, lengths] = teAndLengths(header);
  Codings c = codings(te);
  if (lengths > 1) return false;
  if (!c.present) return !parserChunked;
  if (version < 11) return false;
  if (lengths != 0) return false;
  return c.list.size() == 1 && isChunked(c.list.front()) && parserChunked;
}

}  // namespace

Framing CheckRequestFraming(const bhttp::fields& header, unsigned version, bool parserChunked) {
  return checkRequest(header, version, parserChunked);
}
Framing CheckRequestFraming(const Fields& header, unsigned version, bool parserChunked) {
  return checkRequest(header, version, parserChunked);
}
bool ResponseFramingOk(const bhttp::fields& header, unsigned version, bool parserChunked) {
  return responseOk(header, version, parserChunked);
}
bool ResponseFramingOk(const Fields& header, unsigned version, bool parserChunked) {
  return responseOk(header, version, parserChunked);
}

}  // namespace support::http
