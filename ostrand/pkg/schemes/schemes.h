// The controller library's view of the shared scheme (the same object as pennet's) and its
// registration list: every scheme-registration function registered here, in order.
#pragma once

#include "ostrand/pkg/unstructured/unstructured.h"
#include "support/error.h"

namespace ostrand::schemes {

unstructured::Scheme& All();
// Appends f to the registration list and applies it to the shared scheme at once.
support::Error Register(unstructured::AddToSchemeFunc f);
// Applies every registered function to another scheme, in order; the first error stops.
support::Error AddToScheme(unstructured::Scheme& scheme);
// Number of registered functions.
std::size_t Registered();
void Init();

}  // namespace ostrand::schemes
