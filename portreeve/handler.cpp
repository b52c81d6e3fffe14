/*
 * Builds the two objects start-up needs, the request handler and the platform provider, and hands
 * them out through their base types.
 */
#include "portreeve/handler.h"

#include "portreeve/portreeve.h"
#include "portreeve/providers/verdane/verdane.h"
#include "support/duration.h"

namespace portreeve {

std::shared_ptr<util::Handler> newRequestHandler(Options& opts, const HandlerSettings& settings) {
  std::shared_ptr<Portreeve> p = NewPortreeve(opts, settings.validator);
  // These fields are set after construction, so they must be filled before the handler is returned
  // and serves requests.
  p->SignInMessage = settings.signInMessage;
  p->HtpasswdFile = settings.htpasswd;
  p->DisplayHtpasswdForm = settings.displayHtpasswdForm;
  return p;
}

std::shared_ptr<providers::PlatformProvider> newPlatformProvider() {
  return std::make_shared<providers::verdane::VerdaneProvider>();
}

}  // namespace portreeve
