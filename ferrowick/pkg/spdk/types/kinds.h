// Kinds of text that the SPDK records use, with the values this program relies on.
#pragma once

#include <string>
#include <string_view>

namespace ferrowick::spdk::types {

using BdevProductName = std::string;
using ClaimType = std::string;
using BdevRaidLevel = std::string;
using NvmeTransportType = std::string;
using NvmeAddressFamily = std::string;
using BdevNvmeMultipathPolicy = std::string;
using BdevLvolClearMethod = std::string;
using NvmfSubsystemListenerAnaState = std::string;
using BdevRaidCategory = std::string;

// The kinds above are plain std::string aliases, so the compiler does not check that a value
// belongs to its kind. These constants are string views: they compare directly with a std::string,
// but passing one as a std::string parameter needs an explicit conversion.
inline constexpr std::string_view BdevProductNameAio = "AIO disk";
inline constexpr std::string_view BdevProductNameLvol = "Logical Volume";
inline constexpr std::string_view BdevProductNameRaid = "Raid Volume";
inline constexpr std::string_view BdevProductNameNvme = "NVMe disk";

// Short spellings for the same four families as the product names. The two sets do not compare
// equal: "Logical Volume" there is "lvol" here.
inline constexpr std::string_view BdevTypeAio = "aio";
inline constexpr std::string_view BdevTypeLvol = "lvol";
inline constexpr std::string_view BdevTypeRaid = "raid";
inline constexpr std::string_view BdevTypeNvme = "nvme";

inline constexpr std::string_view NvmeTransportTypeTCP = "tcp";
inline constexpr std::string_view NvmeTransportTypeRDMA = "rdma";
// Comparison is by exact characters, so "IPv4" would not equal this value.
inline constexpr std::string_view NvmeAddressFamilyIPv4 = "ipv4";
inline constexpr std::string_view NvmeAddressFamilyIPv6 = "ipv6";

inline constexpr std::string_view BdevLvolClearMethodNone = "none";
inline constexpr std::string_view BdevLvolClearMethodUnmap = "unmap";
inline constexpr std::string_view BdevLvolClearMethodWriteZeroes = "write_zeroes";

// In SPDK's raid listing this one selects raids in every state, while the three below each name a
// single state.
inline constexpr std::string_view BdevRaidCategoryAll = "all";
inline constexpr std::string_view BdevRaidCategoryOnline = "online";
inline constexpr std::string_view BdevRaidCategoryConfiguring = "configuring";
inline constexpr std::string_view BdevRaidCategoryOffline = "offline";

}  // namespace ferrowick::spdk::types
