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

void Portreeve::ServeHTTP(util::ResponseWriter& w, util::Request& r) {
  // The Host value reaches cookie attributes and the callback URL; one that cannot be a host is
  // refused before anything uses it.
  if (!validHostHeader(r.Host)) {
    util::WriteError(w, "400 Bad Request: malformed Host header", 400);
    return;
  }
  const std::string& path = r.Url.Path;
  // The expressions and routes see the decoded path, while a file name or an upstream may end at
  // an encoded NUL: such a path could be authorised as one name and served as another.
  if (path.find('\0') != std::string::npos) {
    util::WriteError(w, "400 Bad Request: NUL in request path", 400);
    return;
  }
  if (path == RobotsPath) return RobotsTxt(w);
  if (path == PingPath) return PingPage(w);
  if (IsWhitelistedRequest(r)) {
    removeIdentityHeaders(r.Hdr);
    return serveMux->ServeHTTP(w, r);
  }
  if (path == SignInPath) return SignIn(w, r);
  if (path == SignOutPath) return SignOut(w, r);
  if (path == OAuthStartPath) return OAuthStart(w, r);
  if (path == OAuthCallbackPath) return OAuthCallback(w, r);
  if (path == AuthOnlyPath) return AuthenticateOnly(w, r);
  Proxy(w, r);
}

void Portreeve::RobotsTxt(util::ResponseWriter& w) {
  w.WriteHeader(200);
  (void)w.Write("User-agent: *\nDisallow: /");
}

void Portreeve::PingPage(util::ResponseWriter& w) {
  w.WriteHeader(200);
  (void)w.Write("OK");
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
