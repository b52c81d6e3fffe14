// The sign-in and error pages, rendered from the template set.
#include <fmt/format.h>

#include "portreeve/portreeve.h"
#include "portreeve/util/log.h"

namespace portreeve {

void Portreeve::SignInPage(util::ResponseWriter& w, util::Request& r, int code) {
  ClearSessionCookie(w, r);
  std::string target = r.Hdr.Get("X-Auth-Request-Redirect");
  if (target.empty()) target = r.Url.RequestURI();
  // The sign-in path as target would only lead the user back to this page after signing in, and a
  // target that isLocalRedirect refuses is not used either. Both become "/".
  if (target == SignInPath || !isLocalRedirect(target)) target = std::string("/");

  pages::PageData d;
  // Footer has three cases: empty turns on FooterDefault, "-" turns on neither switch, and other
  // text turns on FooterCustom.
  d.Text("ProviderName", provider->Data().ProviderName)
      .Text("SignInMessage", SignInMessage)
      .Switch("CustomLogin", HtpasswdFile != nullptr && DisplayHtpasswdForm)
      .Text("Redirect", target)
      .Text("ProxyPrefix", ProxyPrefix)
      .TrustedHTML("Footer", Footer)
      .Switch("FooterDefault", Footer.empty())
      .Switch("FooterCustom", !Footer.empty() && Footer != "-");
  writePage(w, code, "sign_in.html", d);
}

void Portreeve::ErrorPage(util::ResponseWriter& w, int code, const std::string& title, const std::string& message) {
  PR_LOG("ErrorPage {} {} {}", code, title, message);
  pages::PageData d;
  d.Text("Title", fmt::format("{} {}", code, title)).Text("Message", message).Text("ProxyPrefix", ProxyPrefix);
  writePage(w, code, "error.html", d);
}

// Headers set after WriteHeader come too late, so the content type goes first. The template's
// result is checked only once the code is out, so a failed rendering is logged and the response
// gets no body here.
void Portreeve::writePage(util::ResponseWriter& w, int code, const std::string& name, const pages::PageData& d) {
  auto page = templates->Execute(name, d);
  w.Hdr().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!page.ok()) {
    PR_LOG("{}", page.error().Text());
    return;
  }
  (void)w.Write(*page);
}

}  // namespace portreeve
