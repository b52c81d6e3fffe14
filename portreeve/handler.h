// The request handler that start-up serves, built from the validated options and what start-up
// prepared for it (e-mail validator, sign-in message, local users).
#pragma once

#include <memory>
#include <string>

#include "portreeve/htpasswd.h"
#include "portreeve/options.h"
#include "portreeve/util/http.h"
#include "portreeve/validator.h"

namespace portreeve {

struct HandlerSettings {
  EmailValidator validator;
  std::string signInMessage;
  std::shared_ptr<const HtpasswdFile> htpasswd;  // null without an htpasswd file
  bool displayHtpasswdForm = false;
};

// The proxy's request handler (Portreeve) with what start-up prepared for it.
std::shared_ptr<util::Handler> newRequestHandler(Options& opts, const HandlerSettings& settings);

// The platform provider start-up binds, configures and validates.
std::shared_ptr<providers::PlatformProvider> newPlatformProvider();

}  // namespace portreeve
