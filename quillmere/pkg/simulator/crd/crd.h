// The CRD descriptions of the simulator's two kinds and their manifests, which the loader creates
// before anything else.
#pragma once

#include <functional>
#include <vector>

#include "ostrand/pkg/crd/crd.h"
#include "ostrand/pkg/unstructured/unstructured.h"
#include "support/error.h"

namespace quillmere::simulator::crd {

using ostrand::crd::CRD;

// NodeConfig first, then FailedObject; built afresh on every call.
std::vector<CRD> List();

// A description of the simulator's group, version "v1", with a status subresource and the record
// type as its schema object; customize, when given, replaces it with what it returns for it.
CRD newCRD(const ostrand::data::convert::Type& obj, const std::function<CRD(CRD)>& customize = {});

// Every description of List as a manifest, in the v1beta1 form when asked; the first conversion
// error is returned alone.
support::Result<std::vector<ostrand::unstructured::ObjectPtr>> Objects(bool v1beta1);

// Objects of any list of descriptions.
support::Result<std::vector<ostrand::unstructured::ObjectPtr>> objectsOf(const std::vector<CRD>& crds, bool v1beta1);

}  // namespace quillmere::simulator::crd
