/*
 * Checks the framing rules against what Beast's parser makes of raw header text. Parsed reads each
 * case, then its fields, a version and the parser's chunked() reading go to CheckRequestFraming or
 * ResponseFramingOk, and the verdict is compared with the wanted one. In the request table, a case
 * the parser itself refuses passes as long as it does not expect Ok.
 */
#include "support/http/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace bhttp = boost::beast::http;
using support::http::Framing;

namespace {

// Parses a raw header the way the servers do and returns the parser for inspection.
template <bool isRequest>
struct Parsed {
  bhttp::parser<isRequest, bhttp::empty_body> p;
  boost::beast::error_code ec;
  explicit Parsed(const std::string& raw) {
    // With eager off, put stops at the end of the header, which is the moment the server runs its
    // framing check.
    p.eager(false);
    p.put(boost::asio::buffer(raw), ec);
  }
};

}  // namespace

TEST(Framing, Requests) {
  // "gzip, chunked" ends in chunked, passes the BadRequest tests and is refused for its two
  // codings as NotImplemented; "chunked, identity" already fails on its last element.
  struct {
    std::vector<std::string> headers;
    Framing want;
  } cases[] = {
      {{}, Framing::Ok},
      {{"Content-Length: 5"}, Framing::Ok},
      {{"Content-Length: 5", "Content-Length: 5"}, Framing::BadRequest},
      {{"Transfer-Encoding: chunked"}, Framing::Ok},
      {{"Transfer-Encoding: CHUNKED"}, Framing::Ok},
      {{"Transfer-Encoding: chunked , "}, Framing::Ok},
      {{"Transfer-Encoding:", "Transfer-Encoding: chunked"}, Framing::Ok},
      {{"Transfer-Encoding: xchunked"}, Framing::BadRequest},
      {{"Transfer-Encoding:"}, Framing::BadRequest},
      {{"Transfer-Encoding: ,"}, Framing::BadRequest},
      {{"Transfer-Encoding: chunked, identity"}, Framing::BadRequest},
      {{"Transfer-Encoding: chunked", "Transfer-Encoding: identity"}, Framing::BadRequest},
      {{"Transfer-Encoding: chunked, chunked"}, Framing::BadRequest},
      {{"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, Framing::BadRequest},
      {{"Transfer-Encoding: gzip, chunked"}, Framing::NotImplemented},
      {{"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}, Framing::NotImplemented},
      {{"Transfer-Encoding: chunked;x=1"}, Framing::BadRequest},
  };
  for (const auto& c : cases) {
    std::string raw = "POST / HTTP/1.1\r\nHost: x\r\n";
    std::string joined;
    for (const auto& h : c.headers) {
      raw += h + "\r\n";
      // Serves only the failure messages, where it names the case.
      joined += h + "|";
    }
    raw += "\r\n";
    Parsed<true> parsed(raw);
    if (parsed.ec) {
      // The parser refused it itself; the server answers 400 for that too.
      EXPECT_NE(c.want, Framing::Ok) << joined << ": " << parsed.ec.message();
      continue;
    }
    // An unfinished parse would hand the check an incomplete set of fields and make its verdict
    // meaningless.
    ASSERT_TRUE(parsed.p.is_header_done()) << joined;
    EXPECT_EQ(support::http::CheckRequestFraming(parsed.p.get(), parsed.p.get().version(), parsed.p.chunked()), c.want)
        << joined;
  }
}

TEST(Framing, HTTP10RequestWithTransferEncodingIsRefused) {
  Parsed<true> parsed("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_FALSE(parsed.ec);
  // The parser takes this header without an error; the refusal comes from the check's own test
  // that the version, 10, is below 11.
  EXPECT_EQ(support::http::CheckRequestFraming(parsed.p.get(), 10, parsed.p.chunked()), Framing::BadRequest);
}

// Responses get a plain yes or no, so "gzip, chunked" is simply false here, where a request gets a
// verdict of its own.
TEST(Framing, Responses) {
  struct {
    std::string header;
    bool ok;
  } cases[] = {
      {"", true},
      {"Content-Length: 3\r\n", true},
      {"Content-Length: 3\r\nContent-Length: 3\r\n", false},
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: Chunked \r\n", true},
      {"Transfer-Encoding: gzip, chunked\r\n", false},
      {"Transfer-Encoding: chunked, gzip\r\n", false},
      {"Transfer-Encoding: xchunked\r\n", false},
      {"Transfer-Encoding:\r\n", false},
  };
  for (const auto& c : cases) {
    Parsed<false> parsed("HTTP/1.1 200 OK\r\n" + c.header + "\r\n");
    ASSERT_FALSE(parsed.ec) << c.header;
    EXPECT_EQ(support::http::ResponseFramingOk(parsed.p.get(), 11, parsed.p.chunked()), c.ok) << c.header;
  }
}
