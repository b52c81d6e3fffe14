// URLs and query values with the parsing and printing rules that the proxy's peers see: a URL
// keeps its decoded path beside the path as written, prints back what it parsed, and query values
// encode with their keys in ascending byte order. Hand-written: the proxy must accept and print
// exactly what browsers and OAuth servers exchange, which stricter RFC parsers refuse or reshape.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/url.h"

namespace portreeve::util {

// Query parameters: each key with its values in order. Keys are kept in ascending byte order.
class Values {
 public:
  // The first value of key, or "" when absent.
  std::string Get(const std::string& key) const;
  void Set(const std::string& key, std::string value);
  void Add(const std::string& key, std::string value);
  void Del(const std::string& key);
  bool Has(const std::string& key) const { return m_.count(key) != 0; }
  const std::vector<std::string>* Find(const std::string& key) const;
  bool Empty() const { return m_.empty(); }
  // "k=v&k2=v2", keys ascending, each part query-escaped.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>>& Map() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// Parses "a=1&b=2". Malformed pairs are skipped; the first problem is returned beside the values.
struct ParsedQuery {
  Values values;
  support::Error err;
};
ParsedQuery ParseQuery(std::string_view query);

struct Userinfo {
  std::string username;
  std::optional<std::string> password;
};

struct URL {
  std::string Scheme;
  std::string Opaque;  // text after "scheme:" when it does not begin with "/"
  std::optional<Userinfo> User;
  std::string Host;      // host or host:port
  std::string Path;      // decoded
  std::string RawPath;   // the path as written, when it differs from the default encoding of Path
  bool OmitHost = false;
  bool ForceQuery = false;
  std::string RawQuery;  // without "?"
  std::string Fragment;  // decoded, without "#"
  std::string RawFragment;

  // The URL as text.
  std::string String() const;
  // The path as it goes on the wire.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Path and query as in a request line ("/" when the path is empty).
  std::string RequestURI() const;
  Values Query() const { return ParseQuery(RawQuery).values; }
  std::string Hostname() const;
  std::string Port() const;
  // Sets Path and RawPath from an encoded path.
  support::Error SetPath(std::string_view escaped);
  bool IsAbs() const { return !Scheme.empty(); }
};

// Parses a URL reference (absolute or relative, with an optional fragment). Errors read
// `parse "<text>": <reason>`.
support::Result<URL> ParseURL(std::string_view raw);
// Parses the target of a request line (no fragment; relative paths are refused).
support::Result<URL> ParseRequestURI(std::string_view raw);

using support::PathEscape;
using support::PathUnescape;
using support::QueryEscape;
using support::QueryUnescape;

// host:port splitting as for network addresses ("[::1]:80" gives "::1" and "80").
struct HostPort {
  std::string host;
  std::string port;
};
support::Result<HostPort> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace portreeve::util
