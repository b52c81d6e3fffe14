// Message framing rules of HTTP/1.1 shared by every server and client here: a body's length comes
// from exactly one Content-Length or from a final chunked transfer coding, nothing else. Beast's
// parser reads a Transfer-Encoding whose last coding is not "chunked" as "no body" (requests) and
// applies chunked below other codings it does not know; either lets a body be read as the next
// message on a kept-alive connection. These checks run right after a header has been parsed and
// before any body byte is read or any part of the message is passed on.
#pragma once

#include <boost/beast/http/fields.hpp>

namespace support::http {

class Fields;

enum class Framing {
  Ok,
  BadRequest,      // 400: chunked not last, applied twice, or an empty coding list
  NotImplemented,  // 501: a transfer coding other than chunked
};

// The framing of a request header. parserChunked is what the parser made of it (its chunked()),
// so a value the parser reads differently from this check is refused, never trusted.
Framing CheckRequestFraming(const boost::beast::http::fields& header, unsigned version, bool parserChunked);
Framing CheckRequestFraming(const Fields& header, unsigned version, bool parserChunked);

// A response from an upstream is accepted only with no Transfer-Encoding or with exactly
// "chunked" (any case, list whitespace ignored), matching the parser's reading.
bool ResponseFramingOk(const boost::beast::http::fields& header, unsigned version, bool parserChunked);
bool ResponseFramingOk(const Fields& header, unsigned version, bool parserChunked);

}  // namespace support::http
