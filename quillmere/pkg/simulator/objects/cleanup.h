// What an object of the bundle needs before the simulator's API server takes it: the bundle
// writer turned null and empty values into the string "null" and kept every resource version, so
// the clean-up undoes both; housekeeping then keeps the bundle's creation time in an annotation
// and adapts a few kinds to what a create request may carry.
#pragma once

#include <string>

#include "ostrand/pkg/data/convert/value.h"
#include "ostrand/pkg/data/data.h"
#include "ostrand/pkg/unstructured/unstructured.h"
#include "support/error.h"

namespace quillmere::simulator::objects {

namespace convert = ostrand::data::convert;
using ostrand::unstructured::Unstructured;

// Key of the annotation that keeps the creation time the object had in the bundle.
std::string CreationTimestampAnnotation();
// Key of the label that keeps a Job's former controller uid.
std::string ControllerUIDLabel();

// Deletes "null" string members (but those named "key") and every resourceVersion, at any depth;
// lists holding maps keep only their maps.
support::Error cleanupObjects(convert::Map& obj);

// The creation-time annotation, then the per-kind adaptations.
support::Error objectHousekeeping(Unstructured& obj);

support::Error jobCleanup(Unstructured& obj);
support::Error cleanupEvent(Unstructured& obj);
support::Error cleanupSecret(Unstructured& obj);
support::Error cleanupIngress(Unstructured& obj);
support::Error apiServiceCleanup(Unstructured& obj);
support::Error blockDevicesCleanup(Unstructured& obj);
support::Error loadBalancerCleanup(Unstructured& obj);
support::Error cleanupCRDConversion(Unstructured& obj);

}  // namespace quillmere::simulator::objects
