// HMAC signing of forwarded requests: the signature covers the method, a fixed list of headers,
// the decoded URL and the body, so that an upstream holding the key can tell that a request
// passed the proxy.
#pragma once

#include <string>
#include <vector>

#include "portreeve/util/http.h"
#include "support/error.h"

namespace portreeve::upstream {

// The request headers the signature covers, in order.
extern const std::vector<std::string> SignatureHeaders;

// Payload of the error of a body over the signing limit.
struct BodyTooLarge {};

class RequestSigner {
 public:
  // algorithm: "md5", "sha1", "sha224", "sha256", "sha384" or "sha512".
  static support::Result<RequestSigner> New(const std::string& algorithm, std::string key, std::string header,
                                            std::vector<std::string> headers);

  // Method, one line per covered header (values joined by ","), then the decoded path with "?"
  // and the raw query and "#" and the fragment when present; every line ends with a line feed.
  std::string StringToSign(const util::Request& r) const;
  // The header value ("sha1 <base64 of the HMAC>") over the string to sign and the body.
  support::Result<std::string> Signature(const util::Request& r, std::string_view body) const;
  // Reads the whole body (at most bodyLimit bytes) and puts an in-memory copy in its place, then
  // sets the signature header. A body that cannot be read to its end is an error and leaves the
  // request unsigned.
  support::Error SignRequest(util::Request& r, size_t bodyLimit) const;
  // SignRequest from a coroutine of the event loop.
  boost::asio::awaitable<support::Error> SignRequestAsync(util::Request& r, size_t bodyLimit) const;
  const std::string& Header() const { return header_; }

 private:
  static support::Error addBody(std::string& body, std::string_view piece, size_t bodyLimit);
  // Checks the body's length, signs, and puts the body back as an in-memory copy.
  support::Error sign(util::Request& r, std::string body) const;

  std::string algorithm_;
  std::string key_;
  std::string header_;
  std::vector<std::string> headers_;
};

}  // namespace portreeve::upstream
