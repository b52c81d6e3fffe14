/*
 * Turns URL text into a URL value and back, and handles query strings and host:port pairs on the
 * way. ParseURL and ParseRequestURI share one internal parse, which peels the text from the
 * outside in: scheme, query, authority, then path. Path and fragment are held decoded, with a raw
 * twin kept when default escaping would not give back the original spelling; String and RequestURI
 * write from these through EscapedPath and EscapedFragment. Failures come back as error values,
 * and the two entry points wrap them with the input they were given.
 */
#include "portreeve/util/url.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/quote.h"
#include "support/url.h"

namespace portreeve::util {
namespace {

bool hasCTL(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, pass the <
  // 0x20 test and get UTF-8 text rejected.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

support::Error parseErr(std::string_view raw, const support::Error& cause) {
  return support::Error::WithCause(fmt::format("parse {}: {}", support::Quote(raw), cause.Text()), cause);
}

// Takes the port with its leading colon. No port at all passes, and so does a bare ":", since
// there are then no characters left to test.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

support::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return support::Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return support::Error::New(fmt::format("invalid port {} after host", support::Quote(colonPort)));
    }
    // A zone is decoded under its own rules, so the host is cut in three: "[fe80::1%25en0]:80"
    // becomes "[fe80::1", "%25en0" and "]:80". The brackets stay in the result, and Hostname
    // strips them later.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = support::Unescape(host.substr(0, zone), support::Escaping::Host);
      if (!h1.ok()) return h1.error();
      auto h2 = support::Unescape(host.substr(zone, i - zone), support::Escaping::Zone);
      if (!h2.ok()) return h2.error();
      auto h3 = support::Unescape(host.substr(i), support::Escaping::Host);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else {
    // Without brackets, whatever follows the last colon must be digits, so "h:80" passes and
    // "h:8a" fails.
    size_t i = host.rfind(':');
    if (i != std::string_view::npos) {
      std::string_view colonPort = host.substr(i);
      if (!validOptionalPort(colonPort)) {
        return support::Error::New(fmt::format("invalid port {} after host", support::Quote(colonPort)));
      }
    }
  }
  return support::Unescape(host, support::Escaping::Host);
}

// '@' is allowed here because parseAuthority splits at the last one: in "a@b@h" the userinfo is
// "a@b". '%' is let through for the unescaping that follows.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Fills u.Host before the userinfo is checked, so on an error u is half written and must be
// dropped, as parse does.
support::Error parseAuthority(std::string_view authority, URL& u) {
  size_t i = authority.rfind('@');
  auto host = parseHost(i == std::string_view::npos ? authority : authority.substr(i + 1));
  if (!host.ok()) return host.error();
  u.Host = *host;
  if (i == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, i);
  if (!validUserinfo(userinfo)) return support::Error::New("net/url: invalid userinfo");
  Userinfo ui;
  // The first colon ends the name, so "a:b:c" gives the name "a" and the password "b:c". With no
  // colon, substr takes the whole text and the password stays unset, which String tells apart from
  // an empty one.
  size_t colon = userinfo.find(':');
  auto name = support::Unescape(userinfo.substr(0, colon), support::Escaping::UserPassword);
  if (!name.ok()) return name.error();
  ui.username = *name;
  if (colon != std::string_view::npos) {
    auto pw = support::Unescape(userinfo.substr(colon + 1), support::Escaping::UserPassword);
    if (!pw.ok()) return pw.error();
    ui.password = *pw;
  }
  u.User = ui;
  return {};
}

support::Result<URL> parse(std::string_view raw, bool viaRequest) {
  if (hasCTL(raw)) return support::Error::New("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return support::Error::New("empty url");
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest = raw;
  // Looks for a scheme: a letter, then letters, digits, '+', '-' or '.', up to a colon. Any other
  // character ends the search with no scheme, and rest stays the whole input.
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return support::Error::New("missing protocol scheme");
      u.Scheme = std::string(raw.substr(0, i));
      std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(), [](char x) { return static_cast<char>(std::tolower(x)); });
      rest = raw.substr(i + 1);
    }
    break;
  }
  // A lone '?' at the very end leaves RawQuery empty, so ForceQuery records it and String can
  // write it again.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else {
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      u.RawQuery = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
  }
  // After a scheme, a rest that lacks a leading slash is kept undecoded: "mailto:x" ends here with
  // Opaque "x" and no host or path.
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return support::Error::New("invalid URI for request");
    // A colon before the first slash, as in "1a:b", would make a relative path look like it starts
    // with a scheme.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return support::Error::New("first path segment in URL cannot contain colon");
    }
  }
  // Without a scheme, a request target such as "//a/b" is all path, while ParseURL reads "a" as
  // the host. "///x" without a scheme is a path for both.
  if ((!u.Scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///")) && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    if (auto err = parseAuthority(authority, u)) return err;
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;
  }
  if (auto err = u.SetPath(rest)) return err;
  return u;
}

}  // namespace

std::string Values::Get(const std::string& key) const {
  auto it = m_.find(key);
  // A missing key and a key with an empty list both give an empty string; Find tells them apart.
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}
void Values::Set(const std::string& key, std::string value) { m_[key] = {std::move(value)}; }
void Values::Add(const std::string& key, std::string value) { m_[key].push_back(std::move(value)); }
void Values::Del(const std::string& key) { m_.erase(key); }
// The pointer leads into m_, so it must not be used after Del removes the key.
const std::vector<std::string>* Values::Find(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// Bad pairs are skipped and parsing goes on, with the first error kept beside the good values.
// "a=1&b;c&d" yields a="1", d="" and the semicolon error.
ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery r;
  while (!query.empty()) {
    std::string_view key = query;
    size_t amp = key.find('&');
    if (amp != std::string_view::npos) {
      query = key.substr(amp + 1);
      key = key.substr(0, amp);
    } else {
      query = {};
    }
    if (key.find(';') != std::string_view::npos) {
      if (!r.err) r.err = support::Error::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // Splits at the first '=', so "a=1=2" gives the value "1=2".
    size_t eq = key.find('=');
    if (eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k.ok()) {
      if (!r.err) r.err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v.ok()) {
      if (!r.err) r.err = v.error();
      continue;
    }
    r.values.Add(*k, *v);
  }
  return r;
}

// Sets Path and RawPath together; if decoding fails, both keep their old values. "/a%2Fb" decodes
// to "/a/b", which would not escape back to the same text, so RawPath keeps "/a%2Fb".
support::Error URL::SetPath(std::string_view escaped) {
  auto p = support::Unescape(escaped, support::Escaping::Path);
  if (!p.ok()) return p.error();
  Path = *p;
  std::string esc = support::Escape(Path, support::Escaping::Path);
  RawPath = esc == escaped ? std::string() : std::string(escaped);
  return {};
}

// RawPath is only a hint: it is used if it is valid and still decodes to Path. Code that changes
// Path alone therefore gets the new path here, not the stale spelling.
std::string URL::EscapedPath() const {
  if (!RawPath.empty() && support::ValidEncoded(RawPath, support::Escaping::Path)) {
    auto p = support::Unescape(RawPath, support::Escaping::Path);
    if (p.ok() && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return support::Escape(Path, support::Escaping::Path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && support::ValidEncoded(RawFragment, support::Escaping::Fragment)) {
    auto f = support::Unescape(RawFragment, support::Escaping::Fragment);
    if (f.ok() && *f == Fragment) return RawFragment;
  }
  return support::Escape(Fragment, support::Escaping::Fragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) buf += Scheme + ":";
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    std::string path = EscapedPath();
    if (!Scheme.empty() || !Host.empty() || User) {
      // An empty host is omitted only when the path cannot be read back as one: a path that
      // begins with "//" keeps the empty authority before it.
      if (!(OmitHost && Host.empty() && !User && !path.starts_with("//"))) {
        // With host, path and user all empty, the slashes are left out and a scheme stands alone,
        // as in "x:".
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) {
          buf += support::Escape(User->username, support::Escaping::UserPassword);
          if (User->password) buf += ":" + support::Escape(*User->password, support::Escaping::UserPassword);
          buf += "@";
        }
        if (!Host.empty()) buf += support::Escape(Host, support::Escaping::Host);
      }
    }
    // Keeps a path without a leading slash from running into the host: host "h" and path "x" give
    // "//h/x".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    // With nothing written before it, a path like "a:b" would be read back as scheme "a", so it
    // goes out as "./a:b".
    if (buf.empty()) {
      size_t colon = path.find(':');
      size_t slash = path.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) buf += "?" + RawQuery;
  if (!Fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    // An opaque part starting with "//" names a host, so the scheme is put back to give an
    // absolute target.
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

std::string URL::Hostname() const {
  auto hp = SplitHostPort(Host);
  if (hp.ok()) return hp->host;
  // SplitHostPort fails when there is no port, so "[::1]" loses its brackets here.
  if (!Host.empty() && Host.front() == '[' && Host.back() == ']') return Host.substr(1, Host.size() - 2);
  return Host;
}

std::string URL::Port() const {
  auto hp = SplitHostPort(Host);
  return hp.ok() ? hp->port : std::string();
}

// The fragment is cut at the first '#' before parse runs, so a '?' after it is not taken for a
// query. Errors quote the full input, fragment included.
support::Result<URL> ParseURL(std::string_view raw) {
  std::string_view u = raw;
  std::string_view frag;
  bool hasFrag = false;
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    u = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    hasFrag = true;
  }
  auto r = parse(u, false);
  if (!r.ok()) return parseErr(raw, r.error());
  if (hasFrag) {
    auto f = support::Unescape(frag, support::Escaping::Fragment);
    if (!f.ok()) return parseErr(raw, f.error());
    r->Fragment = *f;
    r->RawFragment = support::Escape(*f, support::Escaping::Fragment) == frag ? std::string() : std::string(frag);
  }
  return r;
}

// Does not split off a fragment; a '#' stays in whichever part it falls.
support::Result<URL> ParseRequestURI(std::string_view raw) {
  auto r = parse(raw, true);
  if (!r.ok()) return parseErr(raw, r.error());
  return r;
}

// A port separator is required but the port may be empty: "h:" succeeds. Brackets are removed from
// the host, and an unbracketed host may hold no colon, so "::1" fails.
support::Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return support::Error::New(fmt::format("address {}: {}", hp, why));
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. In "[a]:1:2" the bracket is followed by a
    // colon that is not the last, hence too many colons; "[a]x:1" counts as a missing port.
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    out.host = std::string(hp.substr(1, end - 1));
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  out.port = std::string(hp.substr(i + 1));
  return out;
}

// Expects the host without brackets, as SplitHostPort returns it: "::1" and "80" give "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace portreeve::util
