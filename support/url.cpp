/*
 * Percent-codes text by the part of a URL it belongs to and cleans slash-separated paths.
 * ShouldEscape holds the rules for which characters stand as written; Escape and ValidEncoded ask
 * it in every mode, Unescape only for hosts and zones, so a change there affects encoding and
 * checking together. The short named wrappers just fix a mode. PercentDecode stands apart, with no
 * mode and no failure. CleanRequestPath builds on CleanPath, adding the root before it and the
 * trailing slash after it.
 */
#include "support/url.h"

#include <vector>

#include <fmt/format.h>

#include "support/quote.h"

namespace support {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that isHex accepted. For 'b' the result is 98 - 97 + 10 = 11.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

// Rules that keep a character return false early; what no rule keeps falls through to true. Bytes
// from 0x80 up, control characters, spaces and '%' are therefore escaped in every mode.
bool ShouldEscape(char c, Escaping mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Escaping::Unreserved) return c != '-' && c != '_' && c != '.' && c != '~';
  if (mode == Escaping::Host || mode == Escaping::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Escaping::Path: return c == '?';
        // A slash inside a segment would split it in two, so it is escaped here, while Path keeps
        // it as the separator.
        case Escaping::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Escaping::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Escaping::QueryComponent: return true;
        case Escaping::Fragment: return false;
        // Host and Zone land here for '/', '?' and '@', which their own list above doesn't keep,
        // and so escape them.
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Escaping::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

bool ValidEncoded(std::string_view s, Escaping mode) {
  for (char c : s) {
    // Comes before ShouldEscape, which would refuse some of these, such as '%' or, in a path, '['.
    if (std::string_view("!$&'()*+,;=:@[]%").find(c) != std::string_view::npos) continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

Result<std::string> Unescape(std::string_view s, Escaping mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: in "a%4" i is 1 and i + 2 is 3, the size, so the escape is
      // malformed.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Error::New("invalid URL escape " + Quote(bad));
      }
      char v = static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // A host may escape non-ASCII bytes, '%' and characters it keeps anyway: "%41" passes as
      // 'A', "%20" is refused. The cast matters where char is signed, since bytes from 0x80 up
      // would be negative and count as below 0x80.
      if (mode == Escaping::Host && static_cast<unsigned char>(v) < 0x80 && v != '%' && ShouldEscape(v, Escaping::Host)) {
        return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out += v;
      i += 2;
    } else if (c == '+') {
      out += mode == Escaping::QueryComponent ? ' ' : '+';
    } else {
      if ((mode == Escaping::Host || mode == Escaping::Zone) && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode)) {
        return Error::New(fmt::format("invalid character {} in host name", Quote(std::string(1, c))));
      }
      out += c;
    }
  }
  return out;
}

std::string Escape(std::string_view s, Escaping mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Tested first, because ShouldEscape would turn the space into "%20".
    if (c == ' ' && mode == Escaping::QueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      // A negative char would give a negative index into kHex. Byte 0xC3 gives 12 and 3, written
      // "%C3".
      unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Escaping::QueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Escaping::PathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Escaping::QueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Escaping::PathSegment); }
std::string PercentEncode(std::string_view s) { return Escape(s, Escaping::Unreserved); }

// A malformed '%' is copied alone and reading resumes at the next character, so "%%41" becomes
// "%A". A '+' stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." removes the last kept element unless that is itself a kept "..", which only a
      // relative path can hold. "a/../../b" becomes "../b", and "/../b" becomes "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = CleanPath(rooted);
  // CleanPath drops the trailing slash, so "a/b/" comes back as "/a/b" and gets it again here. The
  // root already ends in one.
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace support
