// The process's one shared scheme, which the controller libraries register their kinds in.
#pragma once

#include "ostrand/pkg/unstructured/unstructured.h"

namespace pennet::scheme {

// The shared scheme: the same object for every caller.
ostrand::unstructured::Scheme& All();
// Makes the shared scheme (empty) if it does not exist yet.
void Init();

}  // namespace pennet::scheme
