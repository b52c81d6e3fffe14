// The SPDK command groups that map one sub-command to one typed call: bdevs, aio bdevs, virtio,
// lvstores, lvols, NVMe bdevs, RAID, NVMe-oF, log settings and ublk. Every group builder returns
// the group's record with its sub-commands in help order.
#pragma once

#include "ferrowick/app/cmd/command.h"

namespace ferrowick::basic {

// Builders return their records by value and take no input. In the bdev, lvol and log groups, the
// group builder calls the builders of its sub-commands, so a new one becomes reachable only when
// it is also added to that group's list.
cmd::Command BdevCmd();
cmd::Command BdevGetCmd();

// Reachable as "aio" as well as by its full name.
cmd::Command BdevAioCmd();
cmd::Command BdevAioCreateCmd();
cmd::Command BdevAioDeleteCmd();
cmd::Command BdevAioGetCmd();

cmd::Command BdevVirtioCmd();
cmd::Command BdevVirtioAttachControllerCmd();
cmd::Command BdevVirtioDetachControllerCmd();

// Reachable as "lvs" as well as by its full name.
cmd::Command BdevLvstoreCmd();
cmd::Command BdevLvstoreCreateCmd();
cmd::Command BdevLvstoreDeleteCmd();
cmd::Command BdevLvstoreGetCmd();
cmd::Command BdevLvstoreRenameCmd();
// Its command word is "list-lvols", and it takes the same lvstore selector flags as get.
cmd::Command BdevLvstoreGetLvolsCmd();

// Reachable as "lvol" as well as by its full name.
cmd::Command BdevLvolCmd();
cmd::Command BdevLvolCreateCmd();
cmd::Command BdevLvolDeleteCmd();
cmd::Command BdevLvolGetCmd();
cmd::Command BdevLvolSnapshotCmd();
cmd::Command BdevLvolCloneCmd();
cmd::Command BdevLvolCloneBdevCmd();
cmd::Command BdevLvolSetParentCmd();
// The command words are the short "decouple" and "detach"; according to their help, detach leaves
// the volume's data unmodified and needs a standard snapshot as parent.
cmd::Command BdevLvolDecoupleParentCmd();
cmd::Command BdevLvolDetachParentCmd();
cmd::Command BdevLvolResizeCmd();
// The two start commands begin a copy, and the check command asks for its state by operation id.
cmd::Command BdevLvolStartShallowCopyCmd();
cmd::Command BdevLvolStartRangeShallowCopyCmd();
cmd::Command BdevLvolCheckShallowCopyCmd();
cmd::Command BdevLvolSetXattrCmd();
cmd::Command BdevLvolGetXattrCmd();
cmd::Command BdevLvolGetFragmapCmd();
cmd::Command BdevLvolRenameCmd();
// The checksum commands, down to the stop command, refuse to run without an alias or a uuid.
cmd::Command BdevLvolRegisterSnapshotChecksumCmd();
cmd::Command BdevLvolRegisterRangeChecksumsCmd();
cmd::Command BdevLvolGetSnapshotChecksumCmd();
cmd::Command BdevLvolGetRangeChecksumsCmd();
cmd::Command BdevLvolStopSnapshotChecksumCmd();

cmd::Command BdevNvmeCmd();
cmd::Command BdevNvmeAttachControllerCmd();
cmd::Command BdevNvmeDetachControllerCmd();
cmd::Command BdevNvmeGetControllersCmd();
cmd::Command BdevNvmeGetCmd();
cmd::Command BdevNvmeSetOptionsCmd();

cmd::Command BdevRaidCmd();
cmd::Command BdevRaidCreateCmd();
cmd::Command BdevRaidDeleteCmd();
cmd::Command BdevRaidGetCmd();
cmd::Command BdevRaidRemoveBaseBdevCmd();
cmd::Command BdevRaidGrowBaseBdevCmd();

cmd::Command NvmfCmd();
cmd::Command NvmfCreateTransportCmd();
cmd::Command NvmfGetTransportsCmd();
cmd::Command NvmfCreateSubsystemCmd();
cmd::Command NvmfDeleteSubsystemCmd();
cmd::Command NvmfGetSubsystemsCmd();
cmd::Command NvmfSubsystemAddNsCmd();
cmd::Command NvmfSubsystemRemoveNsCmd();
cmd::Command NvmfSubsystemGetNssCmd();
cmd::Command NvmfSubsystemAddListenerCmd();
cmd::Command NvmfSubsystemRemoveListenerCmd();
cmd::Command NvmfSubsystemGetListenersCmd();

// Setters in this group read their value from the first positional argument, and getters take no
// input.
cmd::Command LogCmd();
cmd::Command LogSetFlagCmd();
cmd::Command LogClearFlagCmd();
cmd::Command LogGetFlagsCmd();
cmd::Command LogSetLevelCmd();
cmd::Command LogGetLevelCmd();
cmd::Command LogSetPrintLevelCmd();
cmd::Command LogGetPrintLevelCmd();

cmd::Command UblkCmd();
cmd::Command UblkCreateTargetCmd();
cmd::Command UblkDestroyTargetCmd();
cmd::Command UblkGetDisksCmd();
cmd::Command UblkStartDiskCmd();
cmd::Command UblkRecoverDiskCmd();
cmd::Command UblkStopDiskCmd();

}  // namespace ferrowick::basic
