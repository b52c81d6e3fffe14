/*
 * Routes requests by path and serves files from a folder. ServeMux keeps its routes in an exact
 * map and those ending in a slash also in a list, longest first; route finds a handler or asks for
 * a redirect, and both serving methods build on it. FileServer strips its prefix, and serveFile
 * opens the rest beneath the root, examines what it opened, and then redirects, sends the file or
 * index page, or lists the folder. Response headers are set before the status or body goes out.
 */
#include "portreeve/upstream/mux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "portreeve/pages/escape.h"
#include "portreeve/util/url.h"
#include "support/timetext.h"
#include "support/url.h"

namespace portreeve::upstream {
namespace {

// /docs/a/ gives a, / stays as it is, and an empty path gives a dot.
std::string baseName(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return "/";
  auto i = s.rfind('/');
  return i == std::string::npos ? s : s.substr(i + 1);
}

// The bytes C3 A9 become %C3%A9. ASCII passes through unchanged, including a percent sign, so
// existing escapes are not escaped twice.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void notFound(util::ResponseWriter& w) { util::WriteError(w, "404 page not found", 404); }

// A relative redirect that keeps the query.
void localRedirect(util::ResponseWriter& w, const util::Request& r, std::string to) {
  // The target is relative because the file server sees paths without the route's prefix: for a
  // request to /static/docs, the target docs/ leads the client to /static/docs/.
  if (!r.Url.RawQuery.empty()) to += "?" + r.Url.RawQuery;
  w.Hdr().Set("Location", to);
  w.WriteHeader(301);
}

const std::pair<const char*, const char*> kMimeTypes[] = {
    {".avif", "image/avif"},       {".css", "text/css; charset=utf-8"},       {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},        {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"}, {".pdf", "application/pdf"},   {".png", "image/png"},
    {".svg", "image/svg+xml"},     {".txt", "text/plain; charset=utf-8"},     {".wasm", "application/wasm"},
    {".webp", "image/webp"},       {".xml", "text/xml; charset=utf-8"},       {".ico", "image/x-icon"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"}};

// Only the last extension counts, in either letter case: photo.JPG gives image/jpeg. On an empty
// result serveContent sets no Content-Type.
std::string typeByExtension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, t] : kMimeTypes) {
    if (ext == e) return t;
  }
  return "";
}

// Opens name (rooted, clean) beneath the folder root; nothing outside it can be reached.
// A name holding a NUL is refused: the system would open the shorter name before it.
int openBeneath(const std::string& root, const std::string& name, int& err) {
  if (name.find('\0') != std::string::npos) {
    err = ENOENT;
    return -1;
  }
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    err = errno;
    return -1;
  }
  // RESOLVE_BENEATH refuses absolute paths, so the leading slash goes: /a/b becomes a/b, and /
  // becomes a dot.
  std::string rel = name.size() > 1 ? name.substr(1) : ".";
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a FIFO must not block the open
  // The kernel applies this to each step of the lookup, symbolic links included; one that leads
  // outside the folder fails with EXDEV.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
  // errno is saved before close can overwrite it.
  err = fd < 0 ? errno : 0;
  ::close(dir);
  return fd;
}

// Closes the descriptor on every way out of a scope and ignores a negative one. It must not be
// copied, as both copies would close the same descriptor.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void openError(util::ResponseWriter& w, int err) {
  // EXDEV and ELOOP come from links that the lookup refuses, and such a name is answered like one
  // that does not exist.
  if (err == ENOENT || err == ENOTDIR || err == EXDEV || err == ELOOP || err == ENAMETOOLONG) return notFound(w);
  if (err == EACCES || err == EPERM) return util::WriteError(w, "403 Forbidden", 403);
  util::WriteError(w, "500 Internal Server Error", 500);
}

// True when the request's If-Modified-Since holds and the answer is 304.
bool notModified(const util::Request& r, time_t mtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return false;
  std::string ims = r.Hdr.Get("If-Modified-Since");
  if (ims.empty() || mtime <= 0) return false;
  auto t = support::ParseHTTPDate(ims);
  // Both sides are whole seconds: a file changed at second 1000 is unmodified for a header date of
  // 1000 and modified for 999. A date that does not parse gives the full answer.
  return t && mtime <= *t;
}

void writeNotModified(util::ResponseWriter& w) {
  auto& h = w.Hdr();
  h.Del("Content-Type");
  h.Del("Content-Length");
  w.WriteHeader(304);
}

void dirList(util::ResponseWriter& w, int fd) {
  // closedir also closes the descriptor it works on, while the caller still owns fd, hence the
  // duplicate.
  DIR* d = fdopendir(::dup(fd));
  if (!d) return util::WriteError(w, "Error reading directory", 500);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // Flag 0 follows symbolic links, so a link to a folder gets the slash too; an entry that
    // cannot be examined is listed without one.
    if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) n += "/";
    names.push_back(std::move(n));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& n : names) {
    util::URL u;
    u.Path = n;
    body += fmt::format("<a href=\"{}\">{}</a>\n", u.String(), pages::HTMLEscape(n));
  }
  body += "</pre>\n";
  w.Hdr().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(body);
}

// Parses a single "bytes=" range against size; nullopt when absent or not one satisfiable range.
struct byteRange {
  // length is a count, so the last byte is start + length - 1.
  int64_t start, length;
};
// For size 1000, 0-499 gives {0, 500}, 900- and 900-5000 both give {900, 100}, and -200 gives
// {800, 200}, while 1000- and -0 set unsatisfiable. A list or a malformed range returns nullopt
// with the flag clear, and serveContent then sends the whole file.
std::optional<byteRange> parseRange(const std::string& h, int64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (h.rfind("bytes=", 0) != 0 || h.find(',') != std::string::npos) return std::nullopt;
  std::string spec = h.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // Digits only; a value past the largest offset stays at that offset, so a first byte beyond any
  // file is unsatisfiable and a last byte or suffix beyond it covers the whole file.
  auto num = [](const std::string& s, int64_t& v) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    v = 0;
    for (char c : s) {
      int d = c - '0';
      // Tests whether v * 10 + d would pass kMax without computing it. kMax ends in 7: after its
      // other digits a 7 still fits, while an 8 lowers the quotient by one and caps the value.
      if (v > (kMax - d) / 10) {
        v = kMax;
        return true;
      }
      v = v * 10 + d;
    }
    return true;
  };
  int64_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, y)) return std::nullopt;
    if (y == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    y = std::min(y, size);
    return byteRange{size - y, y};
  }
  if (!num(a, x)) return std::nullopt;
  if (x >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  if (b.empty()) return byteRange{x, size - x};
  if (!num(b, y) || y < x) return std::nullopt;
  y = std::min(y, size - 1);
  return byteRange{x, y - x + 1};
}

void serveContent(util::ResponseWriter& w, const util::Request& r, const std::string& name, int fd, const struct stat& st) {
  auto& h = w.Hdr();
  // The date is checked before the range, so an unchanged file gets a 304 whatever Range says.
  if (notModified(r, st.st_mtime)) return writeNotModified(w);
  if (st.st_mtime > 0) h.Set("Last-Modified", support::FormatHTTPDate(st.st_mtime));
  if (!h.Has("Content-Type")) {
    std::string ct = typeByExtension(name);
    if (!ct.empty()) h.Set("Content-Type", ct);
  }
  int64_t size = st.st_size, start = 0, length = size;
  int status = 200;
  h.Set("Accept-Ranges", "bytes");
  std::string rh = r.Hdr.Get("Range");
  if (!rh.empty() && (r.Method == "GET" || r.Method == "HEAD")) {
    bool bad = false;
    auto rg = parseRange(rh, size, bad);
    if (bad) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      return util::WriteError(w, "invalid range: failed to overlap", 416);
    }
    if (rg) {
      start = rg->start;
      length = rg->length;
      status = 206;
      h.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
    }
  }
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.Method == "HEAD") return;
  std::string buf(32 << 10, '\0');
  int64_t off = start, left = length;
  while (left > 0) {
    // pread is given the offset, so the descriptor's own position plays no part. Capping the read
    // at left keeps a file that has grown within the announced Content-Length.
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))), off);
    // The status is already out, so a read error or a file that has become shorter can only end
    // the body early.
    if (n <= 0) return;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n))).ok()) return;
    off += n;
    left -= n;
  }
}

}  // namespace

// Only a target without scheme and host is cleaned. The query is cut off first so that cleaning
// cannot touch it, and a trailing slash lost in cleaning is put back.
void Redirect(util::ResponseWriter& w, const util::Request& r, std::string url, int code) {
  auto u = util::ParseURL(url);
  if (u.ok() && u->Scheme.empty() && u->Host.empty()) {
    std::string query;
    if (auto i = url.find('?'); i != std::string::npos) {
      query = url.substr(i);
      url.resize(i);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = support::CleanPath(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  auto& h = w.Hdr();
  // A Content-Type that is already set suppresses both the default type and the short page below.
  bool hadCT = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(url));
  if (!hadCT && (r.Method == "GET" || r.Method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadCT && r.Method == "GET") {
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", pages::HTMLEscape(url), util::StatusText(code)));
  }
}

support::Error ServeMux::Handle(const std::string& pattern, std::shared_ptr<util::Handler> h) {
  if (pattern.empty()) return support::Error::New("invalid pattern");
  if (exact_.count(pattern)) return support::Error::New("multiple registrations for " + pattern);
  // exact_ owns the handler and subtrees_ borrows this raw pointer, which stays valid because a
  // registered pattern is refused and not replaced.
  util::Handler* raw = h.get();
  exact_[pattern] = std::move(h);
  if (pattern.back() == '/') {
    subtrees_.emplace_back(pattern, raw);
    // match takes the first prefix that fits, so /api/v1/ has to come before /api/.
    std::stable_sort(subtrees_.begin(), subtrees_.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  return {};
}

util::Handler* ServeMux::match(const std::string& path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return it->second.get();
  for (const auto& [p, h] : subtrees_) {
    if (path.compare(0, p.size(), p) == 0) return h;
  }
  return nullptr;
}

// When redirectTo is set, the caller must redirect; a null result without it means that no route
// fits. With only /api/ registered, /api is redirected to /api/.
util::Handler* ServeMux::route(const util::Request& r, std::optional<std::string>& redirectTo) const {
  const std::string& raw = r.Url.Path;
  std::string path = r.Method == "CONNECT" ? raw : support::CleanRequestPath(raw);
  // A path that only the subtree form of a route covers goes there.
  if (!path.empty() && !exact_.count(path) && exact_.count(path + "/")) {
    util::URL u;
    u.Path = path + "/";
    u.RawQuery = r.Url.RawQuery;
    redirectTo = u.String();
    return nullptr;
  }
  if (path != raw) {
    util::URL u;
    u.Path = path;
    u.RawQuery = r.Url.RawQuery;
    redirectTo = u.String();
    return nullptr;
  }
  return match(path);
}

void ServeMux::ServeHTTP(util::ResponseWriter& w, util::Request& r) {
  std::optional<std::string> redirectTo;
  util::Handler* h = route(r, redirectTo);
  if (redirectTo) return Redirect(w, r, *redirectTo, 301);
  if (h) return h->ServeHTTP(w, r);
  notFound(w);
}

// GCC 12 misreads the release of a coroutine frame it allocated itself as a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<bool> ServeMux::ServeAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) {
  std::optional<std::string> redirectTo;
  util::Handler* h = route(r, redirectTo);
  // Nothing has been written yet, so after false the caller can run ServeHTTP, which routes again
  // and sends the redirect or the 404.
  if (!h || redirectTo) co_return false;
  co_return co_await h->ServeAsync(w, r, x);
}
#pragma GCC diagnostic pop

void FileServer::ServeHTTP(util::ResponseWriter& w, util::Request& r) {
  const std::string& path = r.Url.Path;
  const std::string& rawPath = r.Url.RawPath;
  // RawPath, if present, must start with the prefix too, so a request that spells the prefix with
  // escapes gets a 404.
  bool stripped = path.compare(0, prefix_.size(), prefix_) == 0 && path.size() >= prefix_.size() &&
                  (rawPath.empty() || rawPath.compare(0, prefix_.size(), prefix_) == 0);
  if (!stripped || prefix_.empty()) return notFound(w);
  std::string rest = path.substr(prefix_.size());
  // With the prefix /static/, /static/css/a.css leaves css/a.css and becomes /css/a.css, while
  // /static/ itself becomes /.
  if (rest.empty() || rest[0] != '/') rest = "/" + rest;
  serveFile(w, r, rest);
}

void FileServer::serveFile(util::ResponseWriter& w, util::Request& r, const std::string& url) {
  static const std::string kIndex = "/index.html";
  if (url.size() >= kIndex.size() && url.compare(url.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    // /docs/index.html leads to /docs/, where the same page is served as the folder's index.
    return localRedirect(w, r, "./");
  }
  std::string name = support::CleanPath(url);
  int err = 0;
  fdCloser f{openBeneath(root_, name, err)};
  if (f.fd < 0) return openError(w, err);
  struct stat st;
  // Examining the open descriptor and not the name describes the very file that is sent, even if
  // the name is replaced meanwhile.
  if (fstat(f.fd, &st) != 0) return openError(w, errno);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return notFound(w);
  if (S_ISDIR(st.st_mode)) {
    // Without the final slash, a client would resolve the relative links of the page against the
    // parent folder.
    if (url.back() != '/') return localRedirect(w, r, baseName(url) + "/");
  } else if (url.back() == '/') {
    // From /a.txt/ the target ../a.txt resolves to /a.txt.
    return localRedirect(w, r, "../" + baseName(url));
  }
  if (S_ISDIR(st.st_mode)) {
    std::string index = (name == "/" ? "" : name) + kIndex;
    int ierr = 0;
    int ifd = openBeneath(root_, index, ierr);
    struct stat ist;
    // Only a regular file is an index page; anything else leaves the folder listed.
    if (ifd >= 0 && fstat(ifd, &ist) == 0 && S_ISREG(ist.st_mode)) {
      // From here g owns ifd; the close below covers a descriptor that turned out not to be an
      // index page.
      fdCloser g{ifd};
      return serveContent(w, r, index, ifd, ist);
    }
    if (ifd >= 0) ::close(ifd);
    // A folder's modification time changes when entries are added, removed or renamed, so it can
    // date the listing.
    if (notModified(r, st.st_mtime)) return writeNotModified(w);
    if (st.st_mtime > 0) w.Hdr().Set("Last-Modified", support::FormatHTTPDate(st.st_mtime));
    return dirList(w, f.fd);
  }
  serveContent(w, r, name, f.fd, st);
}

}  // namespace portreeve::upstream
