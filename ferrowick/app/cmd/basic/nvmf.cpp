// Group nvme-of: NVMe-oF transports, subsystems, namespaces and listeners.
#include "ferrowick/app/cmd/basic/basic.h"
#include "ferrowick/app/cmd/basic/shape.h"

namespace ferrowick::basic {
namespace {

using cmd::Flag;
using cmd::TextFlag;
using spdk::types::NvmeAddressFamily;
using spdk::types::NvmeTransportType;

// Optional, and shared by transport-get and subsystem-get, whose handlers read it as tgt-name.
Flag tgtNameFlag() { return TextFlag("tgt-name", "Parent NVMe-oF target name"); }
// Shared by ns-add, ns-remove and ns-get, which each work on one subsystem. subsystem-get declares
// its own nqn without Required, because it can run without one.
Flag nsNqnFlag() { return TextFlag("nqn", "Subsystem NQN").Required(); }
// The flags of listener-add and listener-remove.
std::vector<Flag> listenerFlags() {
  // Both listener handlers read all five of these values, so a flag dropped or renamed here
  // affects adding and removing together. The last three of the helpers' flags, traddr, trtype and
  // adrfam, are the ones controller-attach uses too.
  return {TextFlag("nqn", "NVMe-oF target subnqn. It can be the nvmf subsystem nqn").Required(), TraddrFlag(),
          TextFlag("trsvcid", "NVMe-oF target trsvcid: a port number").Required(), TrtypeFlag(), AdrfamFlag()};
}

support::Error nvmfCreateTransport(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.NvmfCreateTransport(NvmeTransportType(c.String("trtype"))); });
}

support::Error nvmfGetTransports(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) {
    // Two optional filters, passed on as they are. With neither given, the usage text promises all
    // transports, so a check that rejects empty values would break that use.
    return cli.NvmfGetTransports(NvmeTransportType(c.String("trtype")), c.String("tgt-name"));
  });
}

support::Error nvmfCreateSubsystem(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.NvmfCreateSubsystem(c.FirstArg()); });
}

support::Error nvmfDeleteSubsystem(cmd::Context& c) {
  // The command takes one positional NQN and declares no flags, so the client's second argument is
  // fixed here instead of being read from the context.
  return CallAndPrint([&](Client& cli) { return cli.NvmfDeleteSubsystem(c.FirstArg(), ""); });
}

support::Error nvmfGetSubsystems(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.NvmfGetSubsystems(c.String("nqn"), c.String("tgt-name")); });
}

support::Error nvmfSubsystemAddNs(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) {
    // Three strings in a row, so a swap would compile: subsystem, bdev, then NGUID. The command
    // demands the first two, while nguid may be left out.
    return cli.NvmfSubsystemAddNs(c.String("nqn"), c.String("bdev-name"), c.String("nguid"));
  });
}

support::Error nvmfSubsystemRemoveNs(cmd::Context& c) {
  // The ID is read as Uint64 and goes through Low32 because NVMe namespace IDs are 32 bits wide.
  return CallAndPrint([&](Client& cli) { return cli.NvmfSubsystemRemoveNs(c.String("nqn"), Low32(c.Uint64("nsid"))); });
}

// Checks its subsystem before it connects, so a missing NQN fails even without a target.
support::Error nvmfSubsystemGetNss(cmd::Context& c) {
  // The const reference is valid whether String returns a reference or a temporary, whose life it
  // would extend to the end of this function. The lambda below captures it by reference and needs
  // it to last through the call.
  const std::string& nqn = c.String("nqn");
  // Looks at the value itself, so an empty nqn ends here with an error and CallAndPrint is not
  // entered. Keep it ahead of that call.
  if (nqn.empty()) return support::Error::New("subsystem NQN is required");
  return CallAndPrint([&](Client& cli) {
    // Both filters are forwarded together; the handler does not choose between them when both are
    // given.
    return cli.NvmfSubsystemsGetNss(nqn, c.String("bdev-name"), Low32(c.Uint64("nsid")));
  });
}

support::Error nvmfSubsystemAddListener(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) {
    // Uses the same argument order as nvmfSubsystemRemoveListener. Keep the two in step, as a
    // listener is removed by the address it was added with.
    return cli.NvmfSubsystemAddListener(c.String("nqn"), c.String("traddr"), c.String("trsvcid"),
                                        NvmeTransportType(c.String("trtype")), NvmeAddressFamily(c.String("adrfam")));
  });
}

support::Error nvmfSubsystemRemoveListener(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) {
    return cli.NvmfSubsystemRemoveListener(c.String("nqn"), c.String("traddr"), c.String("trsvcid"),
                                           NvmeTransportType(c.String("trtype")),
                                           NvmeAddressFamily(c.String("adrfam")));
  });
}

support::Error nvmfSubsystemGetListeners(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.NvmfSubsystemGetListeners(c.FirstArg(), ""); });
}

}  // namespace

cmd::Command NvmfCmd() {
  // A builder has to be listed here for its subcommand to belong to this group. The list runs from
  // transports to subsystems, then namespaces and listeners, which is also a workable setup order:
  // a namespace or listener is added to a subsystem that already exists.
  return {.name = "nvme-of",
          .alias = "nvmf",
          .subcommands = {NvmfCreateTransportCmd(), NvmfGetTransportsCmd(), NvmfCreateSubsystemCmd(),
                          NvmfDeleteSubsystemCmd(), NvmfGetSubsystemsCmd(), NvmfSubsystemAddNsCmd(),
                          NvmfSubsystemRemoveNsCmd(), NvmfSubsystemGetNssCmd(), NvmfSubsystemAddListenerCmd(),
                          NvmfSubsystemRemoveListenerCmd(), NvmfSubsystemGetListenersCmd()}};
}

cmd::Command NvmfCreateTransportCmd() {
  // Designated initializers must keep the member order of cmd::Command, here name, usage, flags,
  // action. A field left out, as flags is in subsystem-create, takes its default.
  return {.name = "transport-create",
          .usage = "create a transport for nvmf: transport-create",
          .flags = {TrtypeFlag()},
          .action = Wrap("Failed to run create nvmf transport command", nvmfCreateTransport)};
}

cmd::Command NvmfGetTransportsCmd() {
  // trtype is declared directly, with the shared help text but no default, so that leaving it out
  // can mean all transports. Swapping in TrtypeFlag() keeps that meaning only if it sets no
  // default either.
  return {.name = "transport-get",
          .usage = "get all transports if trtype or tgt-name is not specified: transport-get",
          .flags = {TextFlag("trtype", kTrtypeUsage), tgtNameFlag()},
          .action = Wrap("Failed to run get nvmf transports command", nvmfGetTransports)};
}

cmd::Command NvmfCreateSubsystemCmd() {
  return {.name = "subsystem-create",
          .usage = "create a subsystem for nvmf: subsystem-create <SUBSYSTEM NQN>",
          .action = Wrap("Failed to run create nvmf subsystem command", nvmfCreateSubsystem)};
}

cmd::Command NvmfDeleteSubsystemCmd() {
  return {.name = "subsystem-delete",
          .usage = "delete a subsystem for nvmf: subsystem-delete <SUBSYSTEM NQN>",
          .action = Wrap("Failed to run delete nvmf subsystem command", nvmfDeleteSubsystem)};
}

cmd::Command NvmfGetSubsystemsCmd() {
  return {.name = "subsystem-get",
          .usage = "list all subsystem for the specified NVMe-oF target: subsystem-get <TGT NAME>",
          .flags = {TextFlag("nqn", "NVMe-oF target subsystem NQN"), tgtNameFlag()},
          .action = Wrap("Failed to run get nvmf subsystems command", nvmfGetSubsystems)};
}

cmd::Command NvmfSubsystemAddNsCmd() {
  return {.name = "ns-add",
          .usage = "add a bdev as a namespace for subsystem of nvmf: ns-add <SUBSYSTEM NQN>",
          .flags = {nsNqnFlag(), TextFlag("bdev-name", "Name of bdev to expose as a namespace").Required(),
                    TextFlag("nguid", "Namespace globally unique identifier")},
          .action = Wrap("Failed to run add nvmf subsystem namespace command", nvmfSubsystemAddNs)};
}

cmd::Command NvmfSubsystemRemoveNsCmd() {
  // nsid is demanded here because it picks the namespace to remove; in ns-get it is optional.
  return {.name = "ns-remove",
          .usage = "remove a namespace from a subsystem of nvmf: ns-remove --nqn <SUBSYSTEM NQN> --nsid <NAMESPACE ID>",
          .flags = {nsNqnFlag(), cmd::UintFlag("nsid", "Removing namespace ID").Required()},
          .action = Wrap("Failed to run remove nvmf subsystem namespace command", nvmfSubsystemRemoveNs)};
}

cmd::Command NvmfSubsystemGetNssCmd() {
  return {.name = "ns-get",
          .usage = "list all namespaces for a subsystem of nvmf: ns-get <SUBSYSTEM NQN>",
          .flags = {nsNqnFlag(),
                    TextFlag("bdev-name",
                             "Name of bdev to expose as a namespace. It's better not to specify this and \"nsid\" "
                             "simultaneously"),
                    cmd::UintFlag("nsid",
                                  "The specified namespace ID. It's better not to specify this and \"bdev-name\" "
                                  "simultaneously")},
          .action = Wrap("Failed to run get nvmf subsystem namespaces command", nvmfSubsystemGetNss)};
}

cmd::Command NvmfSubsystemAddListenerCmd() {
  return {.name = "listener-add",
          .usage = "add a listener for subsystem of nvmf: listener-add --nqn <SUBSYSTEM NQN> --traddr <IP> --trsvcid "
                   "<PORT NUMBER>",
          .flags = listenerFlags(),
          .action = Wrap("Failed to run add nvmf subsystem listener command", nvmfSubsystemAddListener)};
}

cmd::Command NvmfSubsystemRemoveListenerCmd() {
  // No listener ID exists in this command, so the NQN and address are given again: a listener
  // added with --trsvcid 4420 is removed with --trsvcid 4420.
  return {.name = "listener-remove",
          .usage = "remove a listener from a subsystem of nvmf: listener-remove --nqn <SUBSYSTEM NQN> --traddr <IP> "
                   "--trsvcid <PORT NUMBER>",
          .flags = listenerFlags(),
          .action = Wrap("Failed to run remove nvmf subsystem listener command", nvmfSubsystemRemoveListener)};
}

cmd::Command NvmfSubsystemGetListenersCmd() {
  return {.name = "listener-get",
          .usage = "list all listeners for a subsystem of nvmf: listener-get <SUBSYSTEM NQN>",
          .action = Wrap("Failed to run get nvmf subsystem listeners command", nvmfSubsystemGetListeners)};
}

}  // namespace ferrowick::basic
