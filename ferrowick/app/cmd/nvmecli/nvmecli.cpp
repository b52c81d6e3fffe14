/*
 * Drives the host's NVMe-oF initiator side from the command line at two levels. Discover, connect,
 * disconnect, get and flush call the NVMe helper functions directly with an executor built from
 * host-proc. Start and stop go through an Initiator object, which also manages the linear device
 * and the endpoint under /dev/quenby. Results are printed as objects on success, while errors
 * travel back to HostAction, which logs a fixed text for the sub-command.
 */
#include "ferrowick/app/cmd/nvmecli/nvmecli.h"

#include <map>

#include "ferrowick/pkg/initiator/initiator.h"
#include "ferrowick/pkg/initiator/nvme.h"
#include "ferrowick/app/cmd/host.h"
#include "ferrowick/pkg/util/device.h"
#include "ferrowick/pkg/util/print.h"

namespace ferrowick::nvmecli {
namespace {

using support::Error;
using Json = support::json::OrderedJson;

const char* const kTraddrUsage = "NVMe-oF target address: a ip or BDF";
const char* const kTrsvcidUsage = "NVMe-oF target trsvcid: a port number";
const char* const kNqnUsage = "NVMe-oF target subsystem nqn";

// These builders return a new Flag per call, so a sub-command can add Required() to its own copy
// without changing the others. Get is the one that takes all three address flags without it.
cmd::Flag traddr() { return cmd::TextFlag("traddr", kTraddrUsage, "127.0.0.1"); }
cmd::Flag trsvcid() { return cmd::TextFlag("trsvcid", kTrsvcidUsage); }
cmd::Flag nqn() { return cmd::TextFlag("nqn", kNqnUsage); }
cmd::Flag name() {
  return cmd::TextFlag("name", "The name of initiator. The initiator will make the device to `/dev/quenby/<name>`").Required();
}

// Passing NVMe-oF info and a null ublk info selects the NVMe-oF front end, as NewInitiator accepts
// exactly one of them. Just the NQN is filled in; the address, controller and namespace fields
// stay empty until the Initiator loads them from the host.
support::Result<std::shared_ptr<initiator::Initiator>> newInitiator(cmd::Context& c) {
  auto info = std::make_shared<initiator::NVMeTCPInfo>(initiator::NVMeTCPInfo{.SubsystemNQN = c.String("nqn")});
  return initiator::NewInitiator(c.String("name"), c.String("host-proc"), info, nullptr);
}

// Prints one object with the key "subnqn". Nothing is connected by this step; the NQN it reports
// is what connect takes as --nqn.
Error nvmeCliDiscover(cmd::Context& c, const util::Executor& e) {
  auto subnqn = initiator::DiscoverTarget(c.String("traddr"), c.String("trsvcid"), e);
  if (!subnqn) return subnqn.error();
  return util::PrintObject(Json{{"subnqn", *subnqn}});
}

Error nvmeCliConnect(cmd::Context& c, const util::Executor& e) {
  auto ctrl = initiator::ConnectTarget(c.String("traddr"), c.String("trsvcid"), c.String("nqn"), e);
  if (!ctrl) return ctrl.error();
  return util::PrintObject(Json{{"controllerName", *ctrl}});
}

// Takes the NQN as a positional argument and calls DisconnectTarget alone. The steps that stop
// performs for the linear device and the endpoint are not part of this command.
Error nvmeCliDisconnect(cmd::Context& c, const util::Executor& e) { return initiator::DisconnectTarget(c.FirstArg(), e); }

Error nvmeCliGet(cmd::Context& c, const util::Executor& e) {
  auto devices = initiator::GetDevices(c.String("traddr"), c.String("trsvcid"), c.String("nqn"), e);
  if (!devices) return devices.error();
  return util::PrintObject(initiator::ToJson(*devices));
}

Error nvmeCliFlush(cmd::Context& c, const util::Executor& e) {
  // Checked here so that a missing argument gives a clear message instead of a failing command.
  // The namespace id has no such check and is handed on as given, empty when the flag is left out.
  if (c.FirstArg().empty()) return Error::New("device path is required");
  auto out = initiator::Flush(c.FirstArg(), c.String("namespace-id"), e);
  if (!out) return out.error();
  return util::PrintObject(*out);
}

Error initiatorStart(cmd::Context& c) {
  auto i = newInitiator(c);
  if (!i) return i.error();
  // The final true asks for cleanup: an old linear device and endpoint are removed and a new
  // linear device is put between the NVMe device and the endpoint. The target is contacted in this
  // call, so the getters below have values to return afterwards.
  if (auto r = (*i)->StartNvmeTCPInitiator(c.String("traddr"), c.String("trsvcid"), true); r.err) return r.err;
  // A std::map sorts its keys, so the fields appear as controller_name, endpoint, namespace_name.
  return util::PrintObject(std::map<std::string, std::string>{{"controller_name", (*i)->GetControllerName()},
                                                              {"endpoint", (*i)->GetEndpoint()},
                                                              {"namespace_name", (*i)->GetNamespaceName()}});
}

// The Initiator is a new object that knows the name and NQN, which is enough: the device paths
// follow from the name and the disconnect uses the NQN.
Error initiatorStop(cmd::Context& c) {
  auto i = newInitiator(c);
  if (!i) return i.error();
  // The arguments mean no SPDK client, cleanup on, no deferred removal, and a busy linear device
  // reported as an error. In that busy case Stop returns before the endpoint is removed or the
  // target disconnected.
  return (*i)->Stop(nullptr, true, false, true).err;
}

cmd::Command DiscoverCmd() {
  return {.name = "discover",
          .usage = "Discover a NVMe-oF target: discover --traddr <IP> --trsvcid <PORT NUMBER>",
          .flags = {traddr().Required(), trsvcid().Required()},
          .action = cmd::HostAction("Failed to run nvme-cli discover command", cmd::WithHostExecutor(nvmeCliDiscover))};
}

cmd::Command ConnectCmd() {
  return {.name = "connect",
          .usage = "Connect a NVMe-oF target subsystem as a NVMe device/initiator: connect --traddr <IP> --trsvcid <PORT "
                   "NUMBER> --nqn <SUBSYSTEM NQN> ",
          .flags = {traddr().Required(), trsvcid().Required(), nqn().Required()},
          .action = cmd::HostAction("Failed to run nvme-cli connect command", cmd::WithHostExecutor(nvmeCliConnect))};
}

cmd::Command DisconnectCmd() {
  return {.name = "disconnect",
          .usage = "Disconnect a NVMe-oF target subsystem to stop a NVMe device/initiator: disconnect <SUBSYSTEM NQN>",
          .action = cmd::HostAction("Failed to run nvme-cli disconnect command", cmd::WithHostExecutor(nvmeCliDisconnect))};
}

cmd::Command GetCmd() {
  return {.name = "get",
          .usage = "Get all connected NVMe-oF devices/initiators if a subsystem nqn or address is not specified: \"get\" or "
                   "\"get --traddr <IP> --trsvcid <PORT NUMBER> --nqn <SUBSYSTEM NQN>\"",
          .flags = {traddr(), trsvcid(), nqn()},
          .action = cmd::HostAction("Failed to run nvme-cli get command", cmd::WithHostExecutor(nvmeCliGet))};
}

// The worker goes to HostAction without WithHostExecutor, because NewInitiator builds its own
// executor. Here host-proc decides about the host lock instead.
cmd::Command StartCmd() {
  return {.name = "start",
          .usage = "Start a NVMe-oF initiator and make a device based on the name: start --name <NAME> --traddr <IP> "
                   "--trsvcid <PORT NUMBER> --nqn <SUBSYSTEM NQN>",
          .flags = {name(), traddr().Required(), trsvcid().Required(), nqn().Required()},
          .action = cmd::HostAction("Failed to run initiator start command", initiatorStart)};
}

// Name and NQN are both required: the first finds the linear device and endpoint, the second the
// connection to drop.
cmd::Command StopCmd() {
  return {.name = "stop",
          .usage = "Stop a NVMe-oF initiator and remove the corresponding device: stop --name <NAME> --nqn <SUBSYSTEM NQN>",
          .flags = {name(), nqn().Required()},
          .action = cmd::HostAction("Failed to run initiator stop command", initiatorStop)};
}

cmd::Command FlushCmd() {
  return {.name = "flush",
          .usage = "Commit data and metadata associated with the specified namespace(s) to nonvolatile media.",
          .flags = {cmd::TextFlag("namespace-id",
                                  "Specify the optional namespace id for this command. Defaults to 0xffffffff, indicating "
                                  "flush for all namespaces.")},
          .action = cmd::HostAction("Failed to run nvme-cli flush command", cmd::WithHostExecutor(nvmeCliFlush))};
}

}  // namespace

// The group's host-proc flag serves both kinds of worker: as the executor's folder for the direct
// ones and as the lock setting for start and stop.
cmd::Command Cmd() {
  return {.name = "nvmecli",
          .flags = {cmd::HostProcFlag()},
          .subcommands = {DiscoverCmd(), ConnectCmd(), DisconnectCmd(), GetCmd(), StartCmd(), StopCmd(), FlushCmd()}};
}

}  // namespace ferrowick::nvmecli
