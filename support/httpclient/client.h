// The outbound HTTP client of every program, over libcurl. One Client keeps its connections alive
// and reuses them (a connection, TLS session and DNS cache shared by all its requests, and a pool
// of idle transfer handles), applies one TLS configuration (trusted roots from a file or PEM text,
// a client certificate and key, a minimum version and cipher list chosen by the caller), takes
// proxies from the environment (loopback addresses and "localhost" are never proxied), bounds
// whole answers, streams answer bodies piece by piece, and ends a request when its Context ends.
//
// Transport failures come back as errors with a TransportError payload and curl's own text; the
// texts a program shows for them are the program's, built from the payload.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context.h"
#include "support/error.h"

typedef struct x509_store_st X509_STORE;

namespace support::httpclient {

enum class TLSVersion { Default, TLS12, TLS13 };

struct TLSOptions {
  // Trusted roots; either one replaces the system store. caPEM may hold several certificates.
  std::string caFile;
  std::string caPEM;
  // A trust store used as it is by every connection (it replaces caFile and caPEM).
  std::shared_ptr<x509_store_st> caStore;
  // Client certificate and key, as PEM text or as files.
  std::string certPEM, keyPEM;
  std::string certFile, keyFile;
  bool insecureSkipVerify = false;
  TLSVersion minVersion = TLSVersion::Default;
  std::string cipherList;  // OpenSSL cipher list for TLS 1.2 and below; empty: the library's
};

struct Options {
  TLSOptions tls;
  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms); off: never a proxy.
  bool proxyFromEnvironment = true;
  std::chrono::milliseconds timeout{0};  // whole request, streams excepted; 0: none
  std::chrono::milliseconds connectTimeout{30000};
  size_t maxBodyBytes = size_t{64} << 20;  // whole answers above this fail
  std::string userAgent;                   // empty: none sent
  // HTTP/1.1 even where the server offers HTTP/2: for a peer that answers one request at a time
  // faster without the per-stream framing and flow-control updates.
  bool http1Only = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
// The first value of a header, compared without case; empty when absent.
std::string HeaderOf(const Headers& h, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Replaces the client's time-out for this request (0: none).
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  long status = 0;
  Headers headers;  // the final answer's, in order
  std::string body;
  std::string Header(std::string_view name) const { return HeaderOf(headers, name); }
  std::string ContentType() const { return Header("Content-Type"); }
};

// The payload of a request that got no complete answer.
struct TransportError {
  int code = 0;         // libcurl's result code
  bool canceled = false;  // the request's Context ended; the error's cause is the Context's error
  bool tooLarge = false;  // the answer outgrew maxBodyBytes
  size_t limit = 0;       // maxBodyBytes, when tooLarge
};
// libcurl's short text for a result code ("Couldn't connect to server").
std::string CodeText(int code);

// An answer whose head has arrived and whose body is read as it comes.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual long Status() const = 0;
  virtual const Headers& ResponseHeaders() const = 0;
  // Up to n bytes into buf; 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The rest of the body, at most limit bytes (more is cut off).
  Result<std::string> ReadAll(size_t limit);
};

// Safe for use by several threads at once.
class Client {
 public:
  explicit Client(Options o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& Opts() const { return opts_; }
  struct Impl;

  // Sends the request and reads the whole answer; every HTTP status is a response.
  Result<Response> Do(const Context& ctx, const Request& req) const;
  // Sends the request and returns once the final answer's head is in. No time-out applies but
  // req.timeout, when given.
  Result<std::unique_ptr<BodyStream>> Open(const Context& ctx, const Request& req) const;

 private:
  Options opts_;
  std::unique_ptr<Impl> impl_;
};

// The payload of ReadLines' error for a line above its bound.
struct LineTooLong {
  size_t limit = 0;
};
// Reads a body line by line (a last line without its newline counts too) until onLine returns
// false or the body ends; a line longer than maxLine bytes is an error.
Error ReadLines(BodyStream& s, size_t maxLine, const std::function<bool(std::string_view)>& onLine);

// The NO_PROXY list the client hands to libcurl: loopback and "localhost" first, then the
// environment's entries.
std::string NoProxyList();

}  // namespace support::httpclient
