#include "quillmere/pkg/simulator/crd/crd.h"

#include "quillmere/pkg/simulator/apis/simulator.quillmere.io/v1/types.h"

namespace quillmere::simulator::crd {

namespace v1 = apis::v1;
using ostrand::data::convert::TypeOf;

CRD newCRD(const ostrand::data::convert::Type& obj, const std::function<CRD(CRD)>& customize) {
  CRD c;
  c.GVK.Group = v1::kGroupName;
  c.GVK.Version = v1::kVersion;
  c.Status = true;
  c.SchemaObject = &obj;
  if (customize) c = customize(c);
  return c;
}

std::vector<CRD> List() {
  return {
      newCRD(TypeOf<v1::NodeConfig>(), [](CRD c) { return c; }),
      newCRD(TypeOf<v1::FailedObject>(), [](CRD c) {
        c.NonNamespace = true;
        return c;
      }),
  };
}

support::Result<std::vector<ostrand::unstructured::ObjectPtr>> objectsOf(const std::vector<CRD>& crds, bool v1beta1) {
  std::vector<ostrand::unstructured::ObjectPtr> out;
  for (const auto& c : crds) {
    auto obj = v1beta1 ? c.ToCustomResourceDefinitionV1Beta1() : c.ToCustomResourceDefinition();
    if (!obj.ok()) return obj.error();
    out.push_back(std::move(*obj));
  }
  return out;
}

support::Result<std::vector<ostrand::unstructured::ObjectPtr>> Objects(bool v1beta1) { return objectsOf(List(), v1beta1); }

}  // namespace quillmere::simulator::crd
