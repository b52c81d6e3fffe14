// Routing: every request goes by its exact path to a fixed page, to the login flow, or to the
// proxy road; paths that need no authentication go straight to the upstream mux.
#include <algorithm>

#include "portreeve/portreeve.h"

namespace portreeve {
namespace {

bool isHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

bool validHostHeader(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inner = host.substr(1, close - 1);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%';
        })) {
      return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    if (!rest.empty() && port.empty()) return false;
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), isHostNameChar)) return false;
  }
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit);
}

namespace {

constexpr std::string_view kRobotsTxt = "User-agent: *\nDisallow: /";
constexpr std::string_view kPing = "OK";

}  // namespace

Portreeve::Route Portreeve::route(const util::Request& r) const {
  // The Host value reaches cookie attributes and the callback URL; one that cannot be a host is
  // refused before anything uses it.
  if (!validHostHeader(r.Host)) return Route::BadHost;
  const std::string& path = r.Url.Path;
  // The expressions and routes see the decoded path, while a file name or an upstream may end at
  // an encoded NUL: such a path could be authorised as one name and served as another.
  if (path.find('\0') != std::string::npos) return Route::NulInPath;
  if (path == RobotsPath) return Route::Robots;
  if (path == PingPath) return Route::Ping;
  if (IsWhitelistedRequest(r)) return Route::Unprotected;
  if (path == SignInPath || path == SignOutPath || path == OAuthStartPath || path == OAuthCallbackPath ||
      path == AuthOnlyPath) {
    return Route::Login;
  }
  return Route::Proxy;
}

void Portreeve::ServeHTTP(util::ResponseWriter& w, util::Request& r) {
  const std::string& path = r.Url.Path;
  switch (route(r)) {
    case Route::BadHost:
      return util::WriteError(w, "400 Bad Request: malformed Host header", 400);
    case Route::NulInPath:
      return util::WriteError(w, "400 Bad Request: NUL in request path", 400);
    case Route::Robots:
      return RobotsTxt(w);
    case Route::Ping:
      return PingPage(w);
    case Route::Unprotected:
      removeIdentityHeaders(r.Hdr);
      return serveMux->ServeHTTP(w, r);
    case Route::Login:
      if (path == SignInPath) return SignIn(w, r);
      if (path == SignOutPath) return SignOut(w, r);
      if (path == OAuthStartPath) return OAuthStart(w, r);
      if (path == OAuthCallbackPath) return OAuthCallback(w, r);
      return AuthenticateOnly(w, r);
    case Route::Proxy:
      return Proxy(w, r);
  }
}

// GCC 12 misreads the release of a coroutine frame it allocated itself as a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<bool> Portreeve::ServeAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) {
  switch (route(r)) {
    case Route::Robots:
      w.WriteHeader(200);
      (void)co_await w.WriteAsync(kRobotsTxt);
      co_return true;
    case Route::Ping:
      w.WriteHeader(200);
      (void)co_await w.WriteAsync(kPing);
      co_return true;
    case Route::Unprotected:
      removeIdentityHeaders(r.Hdr);
      if (!co_await serveMux->ServeAsync(w, r, x)) co_await x.Blocking([&] { serveMux->ServeHTTP(w, r); });
      co_return true;
    case Route::Proxy:
      co_return co_await ProxyAsync(w, r, x);
    default:
      co_return false;
  }
}
#pragma GCC diagnostic pop

void Portreeve::RobotsTxt(util::ResponseWriter& w) {
  w.WriteHeader(200);
  (void)w.Write(kRobotsTxt);
}

void Portreeve::PingPage(util::ResponseWriter& w) {
  w.WriteHeader(200);
  (void)w.Write(kPing);
}

bool Portreeve::IsWhitelistedRequest(const util::Request& r) const {
  if (skipAuthPreflight && r.Method == "OPTIONS") return true;
  if (!IsProtectedPath(r.Url.Path)) return true;
  return IsWhitelistedPath(r.Url.Path);
}

bool Portreeve::IsProtectedPath(const std::string& path) const {
  if (compiledAuthRegex.empty()) return true;
  return std::any_of(compiledAuthRegex.begin(), compiledAuthRegex.end(),
                     [&](const auto& re) { return re2::RE2::PartialMatch(path, *re); });
}

bool Portreeve::IsWhitelistedPath(const std::string& path) const {
  return std::any_of(compiledSkipRegex.begin(), compiledSkipRegex.end(),
                     [&](const auto& re) { return re2::RE2::PartialMatch(path, *re); });
}

}  // namespace portreeve
