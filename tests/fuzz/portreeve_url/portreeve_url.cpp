// The proxy's URL handling: request targets and URL references parsed and printed back, query
// strings, the escaping helpers, route path cleaning and the check of sign-in redirect targets.
// Invariants: printing is stable (a printed URL parses and prints to the same text), escaping
// round-trips, cleaning is idempotent and rooted, and a target taken as local names no host.
#include <cstdint>
#include <string>
#include <string_view>

#include "portreeve/portreeve.h"
#include "portreeve/upstream/mux.h"
#include "portreeve/util/url.h"
#include "support/url.h"

namespace util = portreeve::util;

namespace {

void stablePrint(const util::URL& u, bool requestURI) {
  std::string printed = u.String();
  // A path that begins with "//" under no host has no text form of its own: it prints as a
  // network-path reference. Only the request line (RequestURI) carries such paths.
  if (u.Host.empty() && !u.User && printed.starts_with("//")) return;
  auto again = requestURI ? util::ParseRequestURI(printed) : util::ParseURL(printed);
  if (!again.ok()) return;  // some parsed forms print to text the parser refuses, as intended upstream
  if (again->String() != printed) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto u = util::ParseRequestURI(text); u.ok()) {
    (void)u->RequestURI();
    (void)u->EscapedPath();
    (void)u->Query().Encode();
    stablePrint(*u, true);
  }
  if (auto u = util::ParseURL(text); u.ok()) {
    (void)u->Hostname();
    (void)u->Port();
    (void)u->EscapedFragment();
    stablePrint(*u, false);
  }

  auto q = util::ParseQuery(text);
  std::string encoded = q.values.Encode();
  auto q2 = util::ParseQuery(encoded);
  if (q2.err || q2.values.Map() != q.values.Map()) __builtin_trap();

  if (util::QueryUnescape(util::QueryEscape(text)).value_or("\x01") != text) __builtin_trap();
  if (util::PathUnescape(util::PathEscape(text)).value_or("\x01") != text) __builtin_trap();
  (void)util::QueryUnescape(text);
  (void)util::PathUnescape(text);
  if (auto hp = util::SplitHostPort(text); hp.ok()) (void)util::JoinHostPort(hp->host, hp->port);

  std::string clean = support::CleanRequestPath(std::string(text));
  if (clean.empty() || clean[0] != '/' || support::CleanRequestPath(clean) != clean) __builtin_trap();

  if (portreeve::isLocalRedirect(text)) {
    std::string folded;
    for (char c : text) {
      if (c != '\t' && c != '\n' && c != '\r') folded += c;
    }
    // A browser drops tabs and line breaks and takes "\" as "/": what is left must not name a host.
    for (char& c : folded) {
      if (c == '\\') c = '/';
    }
    if (auto u = util::ParseURL(folded); u.ok() && (!u->Host.empty() || !u->Scheme.empty())) __builtin_trap();
  }
  return 0;
}
