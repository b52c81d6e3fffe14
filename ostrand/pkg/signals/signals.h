// Process signal handling of the manager: the first interrupt or terminate signal cancels one
// process-wide context so that running work can wind down; a second one ends the process at once.
#pragma once

#include "support/context.h"

namespace ostrand::signals {

// Installs the handlers for SIGINT and SIGTERM and gives the context that the first of them
// cancels; the second ends the process with status 1, without a message. Call it once per
// process: a second call is a programming error and aborts.
support::Context SetupSignalContext();

}  // namespace ostrand::signals
