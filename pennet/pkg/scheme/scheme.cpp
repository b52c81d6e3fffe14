/*
 * Builds one function-local static scheme on first use and shares it.
 */
#include "pennet/pkg/scheme/scheme.h"

namespace pennet::scheme {

ostrand::unstructured::Scheme& All() {
  static ostrand::unstructured::Scheme scheme;
  return scheme;
}

void Init() { (void)All(); }

}  // namespace pennet::scheme
