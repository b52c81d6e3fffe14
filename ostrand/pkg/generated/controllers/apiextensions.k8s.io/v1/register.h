// Registration of the platform's CustomResourceDefinition kinds of apiextensions.k8s.io/v1 in the
// shared scheme, done once at start-up.
#pragma once

#include "ostrand/pkg/unstructured/unstructured.h"
#include "support/error.h"

namespace ostrand::generated::controllers::apiextensions::v1 {

// Registers CustomResourceDefinition and CustomResourceDefinitionList with the common metadata
// kinds of the group version.
support::Error AddToScheme(unstructured::Scheme& scheme);
// Appends AddToScheme to the shared registration list and applies it (its error is not looked at).
void Init();

}  // namespace ostrand::generated::controllers::apiextensions::v1
