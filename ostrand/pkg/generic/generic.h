// Start-up state of the controller libraries, and the skip error that handlers return to be
// ignored.
#pragma once

#include "support/error.h"

namespace ostrand::generic {

// The process-wide "ignore handler error" value.
const support::Error& ErrIgnore();
// The generic package's skip error: the same value as ErrIgnore (same identity).
const support::Error& ErrSkip();

// Sets the skip error and moves pennet's logging hooks onto the process-wide levelled logger.
void Init();

// Sets up the process-wide state of the controller libraries once, in dependency order: metrics
// (PELLOW_PROMETHEUS_METRICS), the shared scheme, the registration list, the CRD kinds of
// apiextensions.k8s.io/v1, the logging hooks, the skip error, and the empty injector and patch
// tables. Every quillmere process calls it first thing in main.
void InitProcessState();

}  // namespace ostrand::generic
