/*
 * Brings up the process-wide state of the controller libraries, one step after another under a
 * single once_flag. The skip error is a plain global filled in by Init, and the logging hooks set
 * there forward to support::log, so both depend on Init having run.
 */
#include "ostrand/pkg/generic/generic.h"

#include <mutex>

#include "ostrand/pkg/apply/injectors/injectors.h"
#include "ostrand/pkg/generated/controllers/apiextensions.k8s.io/v1/register.h"
#include "ostrand/pkg/patch/patch.h"
#include "ostrand/pkg/schemes/schemes.h"
#include "pennet/pkg/log/log.h"
#include "pennet/pkg/metrics/metrics.h"
#include "pennet/pkg/scheme/scheme.h"
#include "support/log.h"

namespace ostrand::generic {

namespace {
// Absent until Init assigns it, so ErrSkip called earlier gives no error.
support::Error skip;
}

const support::Error& ErrIgnore() {
  static const support::Error e = support::Error::New("ignore handler error");
  return e;
}

const support::Error& ErrSkip() { return skip; }

void Init() {
  skip = ErrIgnore();
  pennet::log::InfoHook = [](std::string_view format, const std::vector<pennet::log::Arg>& args) {
    support::log::Std().Info(pennet::log::Sprintf(format, args));
  };
  pennet::log::ErrorHook = [](std::string_view format, const std::vector<pennet::log::Arg>& args) {
    support::log::Std().Error(pennet::log::Sprintf(format, args));
  };
}

void InitProcessState() {
  static std::once_flag once;
  std::call_once(once, [] {
    pennet::metrics::Init();
    pennet::scheme::Init();
    schemes::Init();
    generated::controllers::apiextensions::v1::Init();
    pennet::log::Init();
    // Comes after pennet::log::Init so that the levelled-logger hooks are the ones that stay.
    Init();
    apply::injectors::Init();
    patch::Init();
  });
}

}  // namespace ostrand::generic
