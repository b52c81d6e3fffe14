/*
 * Signs requests with an HMAC over a text form of the request followed by its body, and stores the
 * result in a header field. SignRequest and SignRequestAsync differ only in how they read: both
 * collect the body through addBody under a limit and pass it to sign. That checks the length,
 * computes the signature, and puts the body back for the next reader. New has to supply the
 * algorithm, key and header list first.
 */
#include "portreeve/upstream/signer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "support/base64.h"

namespace portreeve::upstream {
namespace {

// Configured name and OpenSSL digest name. New looks up the first to get the second and Signature
// goes the other way, so entries must be unique in both columns.
const char* const kAlgorithms[][2] = {{"md5", "MD5"},       {"sha1", "SHA1"},     {"sha224", "SHA224"},
                                      {"sha256", "SHA256"}, {"sha384", "SHA384"}, {"sha512", "SHA512"}};

// One deleter for both OpenSSL handle types; the overload is picked by the pointer.
struct macFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

// The order is part of the signature: StringToSign writes values without their names, one line per
// entry. Adding an entry changes the text even for requests that lack the field.
const std::vector<std::string> SignatureHeaders = {
    "Content-Length", "Content-Md5",   "Content-Type",             "Date",   "Authorization",
    "X-Forwarded-User", "X-Forwarded-Email", "X-Forwarded-Access-Token", "Cookie", "Sarrow-Auth"};

support::Result<RequestSigner> RequestSigner::New(const std::string& algorithm, std::string key, std::string header,
                                                  std::vector<std::string> headers) {
  for (const auto& a : kAlgorithms) {
    // The comparison is exact, so "sha256" is accepted and "SHA256" is refused.
    if (algorithm != a[0]) continue;
    RequestSigner s;
    s.algorithm_ = a[1];
    s.key_ = std::move(key);
    s.header_ = std::move(header);
    s.headers_ = std::move(headers);
    return s;
  }
  return support::Error::New("unsupported signature hash algorithm: " + algorithm);
}

// For GET /x?q=1 with the list Date, Cookie, no Date and two Cookie values "a=1" and "b=2", the
// lines are "GET", "", "a=1,b=2" and "/x?q=1", each ended by a newline. The empty line for the
// absent field keeps the later ones in position.
std::string RequestSigner::StringToSign(const util::Request& r) const {
  std::string s = r.Method + "\n";
  for (const auto& h : headers_) {
    if (const auto* vs = r.Hdr.Values(h)) {
      for (size_t i = 0; i < vs->size(); i++) {
        if (i > 0) s += ',';
        s += (*vs)[i];
      }
    }
    s += '\n';
  }
  s += r.Url.Path;
  if (!r.Url.RawQuery.empty()) s += "?" + r.Url.RawQuery;
  if (!r.Url.Fragment.empty()) s += "#" + r.Url.Fragment;
  s += '\n';
  return s;
}

support::Result<std::string> RequestSigner::Signature(const util::Request& r, std::string_view body) const {
  std::unique_ptr<EVP_MAC, macFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return support::Error::New("hmac: not available");
  std::unique_ptr<EVP_MAC_CTX, macFree> ctx(EVP_MAC_CTX_new(mac.get()));
  // OpenSSL's parameter takes a non-const pointer, hence the copy, which must live until
  // EVP_MAC_init has read it. The length 0 makes OpenSSL measure the string itself.
  std::string digest = algorithm_;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0), OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key_.data()), key_.size(), params) != 1) {
    return support::Error::New("hmac: cannot use " + algorithm_);
  }
  std::string sts = StringToSign(r);
  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(sts.data()), sts.size());
  if (!body.empty()) EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(body.data()), body.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1) return support::Error::New("hmac: final failed");
  std::string name;
  for (const auto& a : kAlgorithms) {
    if (algorithm_ == a[1]) name = a[0];
  }
  // The result reads "sha256 " plus the base64 of the raw MAC, with the configured algorithm name
  // in front.
  return name + " " + support::Base64Encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

support::Error RequestSigner::addBody(std::string& body, std::string_view piece, size_t bodyLimit) {
  // Checked before appending, so body never grows past the limit: with a limit of 10 and 8 bytes
  // held, 2 more fit and 3 are refused. The BodyTooLarge payload sets this error apart from read
  // errors.
  if (body.size() + piece.size() > bodyLimit) return support::Error::WithPayload("http: request body too large", BodyTooLarge{});
  body.append(piece);
  return {};
}

support::Error RequestSigner::sign(util::Request& r, std::string body) const {
  if (r.ContentLength != 0) {
    // A declared length must match what was read; a negative one is unknown and accepts any size.
    if (r.ContentLength > 0 && body.size() != static_cast<size_t>(r.ContentLength)) {
      return support::Error::New("unexpected EOF");
    }
  }
  // Must come before the move below, since Signature only views body.
  auto sig = Signature(r, body);
  if (!sig.ok()) return sig.error();
  // Reading drained the original body, so later readers get this copy. After an error it is not
  // restored, and r should not be sent on.
  if (r.ContentLength != 0) r.body = std::make_shared<util::StringBody>(std::move(body));
  r.Hdr.Set(header_, *sig);
  return {};
}

support::Error RequestSigner::SignRequest(util::Request& r, size_t bodyLimit) const {
  std::string body;
  if (r.ContentLength != 0) {
    char buf[32 << 10];
    for (;;) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      if (auto err = addBody(body, std::string_view(buf, *n), bodyLimit)) return err;
    }
  }
  return sign(r, std::move(body));
}

// GCC 12 misreads the release of a coroutine frame it allocated itself as a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<support::Error> RequestSigner::SignRequestAsync(util::Request& r, size_t bodyLimit) const {
  std::string body;
  if (r.ContentLength != 0) {
    // The buffer has to outlast the suspensions in ReadAsync; allocating it separately keeps 32
    // KiB out of the coroutine frame.
    std::unique_ptr<char[]> buf(new char[32 << 10]);
    for (;;) {
      auto n = co_await r.body->ReadAsync(buf.get(), 32 << 10);
      if (!n.ok()) co_return n.error();
      if (*n == 0) break;
      if (auto err = addBody(body, std::string_view(buf.get(), *n), bodyLimit)) co_return err;
    }
  }
  co_return sign(r, std::move(body));
}
#pragma GCC diagnostic pop

}  // namespace portreeve::upstream
