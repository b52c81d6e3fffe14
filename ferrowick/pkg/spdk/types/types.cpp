/*
 * Sorts bdevs into kinds by matching the product name against a fixed table, and names the kind of
 * a JSON value in one word, with a fallback instead of an error when nothing fits.
 */
#include "ferrowick/pkg/spdk/types/types.h"

namespace ferrowick::spdk::types {

std::string GetBdevType(const BdevInfo& bdev) {
  if (!bdev.DriverSpecific) return "";
  const BdevDriverSpecific& ds = *bdev.DriverSpecific;
  struct Row {
    std::string_view product;
    bool present;
    std::string_view kind;
  };
  const Row rows[] = {
      {BdevProductNameAio, ds.Aio.has_value(), BdevTypeAio},
      {BdevProductNameLvol, ds.Lvol.has_value(), BdevTypeLvol},
      {BdevProductNameRaid, ds.Raid.has_value(), BdevTypeRaid},
      {BdevProductNameNvme, ds.Nvme.has_value(), BdevTypeNvme},
  };
  for (const auto& r : rows) {
    // Both conditions must hold: a "Logical Volume" without an lvol member gets "", even though
    // its name matches.
    if (bdev.ProductName == r.product && r.present) return std::string(r.kind);
  }
  return "";
}

std::string_view JSONKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    // Binary and discarded values, the two kinds without a case above, end here.
    default: return "value";
  }
}

}  // namespace ferrowick::spdk::types
