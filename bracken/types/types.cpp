/*
 * Maps the net kind to its clone flag and defines the shared not-configured error.
 */
#include "bracken/types/types.h"

#include <sched.h>

namespace bracken::types {

unsigned long Namespace::Flag() const { return kind_ == "net" ? CLONE_NEWNET : 0; }

const support::Error ErrNotConfigured = support::Error::New("is not configured");

}  // namespace bracken::types
