// Every request and result record that crosses the SPDK target's JSON-RPC interface, and the bdev
// classifier. ToJson, FromJson, DecodeResult and Format of record.h work on all of them.
#pragma once

#include <string>

#include "ferrowick/pkg/spdk/types/kinds.h"
#include "ferrowick/pkg/spdk/types/record.h"
#include "ferrowick/pkg/spdk/types/records.h"
#include "ferrowick/pkg/spdk/types/requests.h"

namespace ferrowick::spdk::types {

// The kind of a bdev ("aio", "lvol", "raid", "nvme" or "") from its product name and the member of
// its driver_specific object that the kind needs.
std::string GetBdevType(const BdevInfo& bdev);

}  // namespace ferrowick::spdk::types
