/*
 * Puts the CustomResourceDefinition kinds into schemes by way of a registration list: Init hands
 * AddToScheme to schemes::Register, so the same function can later fill other schemes as well.
 */
#include "ostrand/pkg/generated/controllers/apiextensions.k8s.io/v1/register.h"

#include <mutex>

#include "ostrand/pkg/crd/apiextensions.h"
#include "ostrand/pkg/schemes/schemes.h"

namespace ostrand::generated::controllers::apiextensions::v1 {

support::Error AddToScheme(unstructured::Scheme& scheme) {
  unstructured::GroupVersion gv{crd::kAPIExtensionsGroup, "v1"};
  scheme.AddKnownType(gv, "CustomResourceDefinition", [] { return std::make_shared<crd::CustomResourceDefinition>(); });
  scheme.AddKnownType(gv, "CustomResourceDefinitionList", [] { return std::make_shared<crd::CustomResourceDefinitionList>(); });
  scheme.AddToGroupVersion(gv);
  return {};
}

void Init() {
  static std::once_flag once;
  // call_once keeps a repeated Init from appending a second entry to the list.
  std::call_once(once, [] { (void)schemes::Register(AddToScheme); });
}

}  // namespace ostrand::generated::controllers::apiextensions::v1
