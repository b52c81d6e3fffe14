/*
 * Implements the HTTP helpers that handlers and the server share. Header folds a key to its
 * canonical form before touching its map, so lookups ignore letter case for keys made of token
 * characters. Cookie parsing walks the stored "Cookie" lines through one callback-driven scanner,
 * which both the list and the single lookup use. The default coroutine methods fall back on their
 * blocking counterparts, and the error writers set headers, then the status, then the body, in
 * that order.
 */
#include "portreeve/util/http.h"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "support/timetext.h"
#include "support/text.h"

namespace portreeve::util {

namespace {

// The token characters, by byte.
constexpr std::array<bool, 256> kTokenChars = [] {
  // Built at compile time. Indexing goes through unsigned char because plain char may be signed,
  // and a byte such as 0x80 would then give a negative index.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// An empty name is refused, so a pair like "=x" is dropped by eachCookie.
bool ValidCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

namespace {

// Whether key reads the same after canonicalisation: every character a token character, a
// letter upper-case at the start and after '-', lower-case elsewhere.
bool isCanonical(std::string_view key) {
  bool upper = true;
  for (char c : key) {
    if (!IsTokenChar(c)) return true;  // such keys stay as given
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    // The character after a '-' starts a new word: in "X-id" the 'i' is expected upper-case, so
    // the key is not canonical.
    upper = c == '-';
  }
  return true;
}

// The canonical form of key: key itself when it is canonical already, else a copy in scratch.
std::string_view canonical(std::string_view key, std::string& scratch) {
  // The result is a view into key or into scratch, so both must outlive its use; callers keep
  // scratch as a local beside the lookup.
  if (isCanonical(key)) return key;
  scratch = CanonicalHeaderKey(key);
  return scratch;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  // The whole key is checked before a letter changes, because a bad byte near the end must leave
  // the earlier letters alone: "x-a b" comes back as it is, not as "X-A b".
  for (char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A missing key and an empty first value both give ""; use Has or Values to tell them apart.
std::string Header::Get(std::string_view key) const {
  const auto* vs = Values(key);
  return !vs || vs->empty() ? std::string() : vs->front();
}
// The pointer leads into the map itself: it is null when the key is absent and dangles once Del
// removes the key.
const std::vector<std::string>* Header::Values(std::string_view key) const {
  std::string scratch;
  auto it = m_.find(canonical(key, scratch));
  return it == m_.end() ? nullptr : &it->second;
}
void Header::Set(std::string_view key, std::string value) {
  std::string scratch;
  std::string_view k = canonical(key, scratch);
  auto it = m_.find(k);
  if (it == m_.end()) it = m_.emplace_hint(it, std::string(k), std::vector<std::string>());
  // Drops earlier values but keeps the map entry, so a key added three times holds one value
  // afterwards.
  it->second.clear();
  it->second.push_back(std::move(value));
}
void Header::Add(std::string_view key, std::string value) {
  std::string scratch;
  std::string_view k = canonical(key, scratch);
  auto it = m_.find(k);
  if (it == m_.end()) it = m_.emplace_hint(it, std::string(k), std::vector<std::string>());
  it->second.push_back(std::move(value));
}
void Header::Del(std::string_view key) {
  std::string scratch;
  auto it = m_.find(canonical(key, scratch));
  if (it != m_.end()) m_.erase(it);
}
bool Header::Has(std::string_view key) const { return Values(key) != nullptr; }

namespace {

// Bytes from 0x80 up fail on either kind of char: as signed they are below 0x20, as unsigned they
// are not below 0x7f.
bool validCookieValueByte(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Drops forbidden bytes instead of failing, then quotes the result if a space or comma is left, as
// readers may split there: a;b c becomes "ab c" with the quotes.
std::string sanitizeCookieValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (validCookieValueByte(c)) out += c;
  }
  if (out.find(' ') != std::string::npos || out.find(',') != std::string::npos) return "\"" + out + "\"";
  return out;
}

}  // namespace

std::string Cookie::String() const {
  std::string b = Name + "=" + sanitizeCookieValue(Value);
  if (!Path.empty()) b += "; Path=" + Path;
  if (!Domain.empty()) {
    std::string d = Domain;
    // A leading dot is dropped, so ".example.com" is sent as "example.com".
    if (d.front() == '.') d.erase(0, 1);
    b += "; Domain=" + d;
  }
  if (Expires) b += "; Expires=" + support::FormatHTTPDate(std::chrono::system_clock::to_time_t(*Expires));
  if (HttpOnly) b += "; HttpOnly";
  if (Secure) b += "; Secure";
  switch (SameSiteMode) {
    case SameSite::Lax: b += "; SameSite=Lax"; break;
    case SameSite::Strict: b += "; SameSite=Strict"; break;
    case SameSite::None: b += "; SameSite=None"; break;
    // Adds no attribute, which leaves the choice to the browser.
    case SameSite::Default: break;
  }
  return b;
}

namespace {

// Calls fn(name, value) for the well-formed cookies of the "Cookie" headers, in order, until fn
// returns false; malformed pairs are skipped.
template <class F>
void eachCookie(const Header& h, F fn) {
  const auto* lines = h.Values("Cookie");
  if (!lines) return;
  for (const auto& line : *lines) {
    std::string_view rest = support::TrimBlanks(line);
    while (!rest.empty()) {
      std::string_view part = rest;
      size_t semi = rest.find(';');
      if (semi != std::string_view::npos) {
        part = rest.substr(0, semi);
        // Each turn cuts at least the semicolon off rest, so the loop ends even on input like
        // ";;;".
        rest = rest.substr(semi + 1);
      } else {
        rest = {};
      }
      part = support::TrimBlanks(part);
      if (part.empty()) continue;
      // Without '=' the whole part is the name and the value stays empty. Otherwise the first '='
      // splits, so "a=b=c" gives the name "a" and the value "b=c".
      std::string_view name = part, value;
      size_t eq = part.find('=');
      if (eq != std::string_view::npos) {
        name = part.substr(0, eq);
        value = part.substr(eq + 1);
      }
      if (!ValidCookieName(name)) continue;
      // Quotes come off before the byte check, which would refuse them. The size test keeps a lone
      // quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool ok = true;
      for (char c : value) ok = ok && validCookieValueByte(c);
      if (!ok) continue;
      // Name and value are views into the header's strings, so fn must copy what it keeps, as
      // makeCookie does.
      if (!fn(name, value)) return;
    }
  }
}

Cookie makeCookie(std::string_view name, std::string_view value) {
  Cookie c;
  c.Name = std::string(name);
  c.Value = std::string(value);
  return c;
}

}  // namespace

std::vector<Cookie> ReadCookies(const Header& h) {
  std::vector<Cookie> out;
  eachCookie(h, [&](std::string_view name, std::string_view value) {
    out.push_back(makeCookie(name, value));
    return true;
  });
  return out;
}

// The match is exact, including case. Scanning stops at the first hit, and a malformed pair of the
// same name before it is passed over.
std::optional<Cookie> Request::GetCookie(std::string_view name) const {
  std::optional<Cookie> found;
  eachCookie(Hdr, [&](std::string_view n, std::string_view value) {
    if (n != name) return true;
    found = makeCookie(n, value);
    return false;
  });
  return found;
}

support::Result<std::string> Body::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    // Checked before appending, so out never grows past limit. With a limit of 10 and 8 bytes
    // held, 2 more are accepted and 3 more fail; bytes already read are lost to later readers.
    if (out.size() + *n > limit) return support::Error::New("http: request body too large");
    out.append(buf, *n);
  }
}

// GCC 12 misreads the release of a coroutine frame it allocated itself as a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<support::Result<size_t>> Body::ReadAsync(char* buf, size_t n) { co_return Read(buf, n); }

// An awaitable starts when it is awaited, so the bytes behind data must stay alive until then.
boost::asio::awaitable<support::Result<size_t>> ResponseWriter::WriteAsync(std::string_view data) { co_return Write(data); }

boost::asio::awaitable<void> Flusher::FlushAsync() {
  Flush();
  co_return;
}

boost::asio::awaitable<void> Async::Blocking(std::function<void()> fn) { co_await pool.Run(std::move(fn)); }

// Touches neither argument before answering false, which is what lets ServeHTTP start afresh on
// the same request.
boost::asio::awaitable<bool> Handler::ServeAsync(ResponseWriter&, Request&, Async&) { co_return false; }
#pragma GCC diagnostic pop

support::Result<size_t> StringBody::Read(char* buf, size_t n) {
  // off_ never passes the size, so the subtraction cannot wrap. Five bytes read three at a time
  // give 3, 2, then 0 for the end.
  size_t k = std::min(n, s_.size() - off_);
  std::copy(s_.data() + off_, s_.data() + off_ + k, buf);
  off_ += k;
  return k;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {

// The header of a plain-text error; the body to write follows.
std::string beginError(ResponseWriter& w, std::string_view text, int code) {
  // Headers go in before WriteHeader, since a writer may send them with the status.
  w.Hdr().Set("Content-Type", "text/plain; charset=utf-8");
  w.Hdr().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  return body;
}

}  // namespace

void WriteError(ResponseWriter& w, std::string_view text, int code) { (void)w.Write(beginError(w, text, code)); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> WriteErrorAsync(ResponseWriter& w, std::string_view text, int code) {
  // The body lives in the coroutine frame because WriteAsync takes a view, which must stay valid
  // while the write is suspended.
  std::string body = beginError(w, text, code);
  (void)co_await w.WriteAsync(body);
}
#pragma GCC diagnostic pop

}  // namespace portreeve::util
