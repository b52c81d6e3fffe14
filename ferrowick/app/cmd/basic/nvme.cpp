// Group bdev-nvme.
#include "ferrowick/app/cmd/basic/basic.h"
#include "ferrowick/app/cmd/basic/shape.h"

namespace ferrowick::basic {
namespace {

// The three reconnect settings that controller-attach and option-set share.
std::vector<cmd::Flag> reconnectFlags() {
  // Each call builds a fresh vector, so a caller may append to it or move flags out of it without
  // touching the other command. A name or default changed here changes both commands, and both
  // handlers look the values up by these exact strings.
  return {
      cmd::IntFlag("ctrlr-loss-timeout-sec", "NVMe-oF controller loss timeout in seconds for error cases", 15),
      cmd::IntFlag("reconnect-delay-sec", "NVMe-oF controller reconnect delay in seconds for error cases", 2),
      cmd::IntFlag("fast-io-fail-timeout-sec", "NVMe-oF controller fast I/O fail timeout in seconds for error cases",
                   10),
  };
}

support::Error bdevNvmeAttachController(cmd::Context& c) {
  // The lambda captures c by reference, so the flags are read only when CallAndPrint invokes it
  // with a client, and that has to happen before this handler returns.
  return CallAndPrint([&](Client& cli) {
    // The arguments are positional and several are plain strings, so swapping subnqn and traddr
    // would still compile. Each key must match a flag built in BdevNvmeAttachControllerCmd.
    return cli.BdevNvmeAttachController(
        c.String("name"), c.String("subnqn"), c.String("traddr"), c.String("trsvcid"),
        spdk::types::NvmeTransportType(c.String("trtype")), spdk::types::NvmeAddressFamily(c.String("adrfam")),
        Low32Signed(c.Int64("ctrlr-loss-timeout-sec")), Low32Signed(c.Int64("reconnect-delay-sec")),
        Low32Signed(c.Int64("fast-io-fail-timeout-sec")), c.String("multipath"));
  });
}

support::Error bdevNvmeDetachController(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevNvmeDetachController(c.FirstArg()); });
}

support::Error bdevNvmeGetControllers(cmd::Context& c) {
  // There is no branch for a missing name: whatever FirstArg yields goes to the client, so the
  // listing of all controllers promised in the usage text depends on that call.
  return CallAndPrint([&](Client& cli) { return cli.BdevNvmeGetControllers(c.FirstArg()); });
}

support::Error bdevNvmeGet(cmd::Context& c) {
  // The timeout key must come from TimeoutFlag, the one flag the get command declares; the name is
  // positional.
  return CallAndPrint([&](Client& cli) { return cli.BdevNvmeGet(c.FirstArg(), c.Uint64("timeout")); });
}

support::Error bdevNvmeSetOptions(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) {
    // Five numbers in a row pass through the same conversion, so a swap would compile: keep the
    // order of the client's parameters. The last key is spelled with underscores, unlike the other
    // four, and its flag in BdevNvmeSetOptionsCmd is spelled the same way.
    return cli.BdevNvmeSetOptions(Low32Signed(c.Int64("ctrlr-loss-timeout-sec")),
                                  Low32Signed(c.Int64("reconnect-delay-sec")),
                                  Low32Signed(c.Int64("fast-io-fail-timeout-sec")),
                                  Low32Signed(c.Int64("transport-ack-timeout")),
                                  Low32Signed(c.Int64("keep_alive_timeout_ms")));
  });
}

}  // namespace

cmd::Command BdevNvmeCmd() {
  return {.name = "bdev-nvme",
          .alias = "nvme",
          .subcommands = {BdevNvmeAttachControllerCmd(), BdevNvmeDetachControllerCmd(), BdevNvmeGetControllersCmd(),
                          BdevNvmeGetCmd(), BdevNvmeSetOptionsCmd()}};
}

cmd::Command BdevNvmeAttachControllerCmd() {
  // Built step by step because the shared reconnect flags go in between adrfam and multipath. Of
  // the text flags spelled out in this function, only name is marked Required.
  std::vector<cmd::Flag> flags = {
      cmd::TextFlag("name", "Name of the NVMe controller, prefix for each bdev name").Required(),
      cmd::TextFlag("subnqn", "NVMe-oF target subnqn. It can be the nvmf subsystem nqn"),
      TraddrFlag(),
      cmd::TextFlag("trsvcid", "NVMe-oF target trsvcid: a port number"),
      TrtypeFlag(),
      AdrfamFlag(),
  };
  // The temporary vector lives until the loop ends, so moving its elements out through a non-const
  // reference is valid.
  for (cmd::Flag& f : reconnectFlags()) flags.push_back(std::move(f));
  flags.push_back(cmd::TextFlag("multipath", "Multipathing behavior: disable, failover, multipath. Default is failover",
                                "failover"));
  return {.name = "controller-attach",
          .usage = "attach a nvme controller to the current host: attach-controller --name <CONTROLLER NAME> --subnqn "
                   "<SUBSYSTEM NQN> --traddr <IP ADDRESS> --trsvcid <PORT NUMBER>",
          .flags = std::move(flags),
          .action = Wrap("Failed to run attach nvme controller command", bdevNvmeAttachController)};
}

cmd::Command BdevNvmeDetachControllerCmd() {
  return {.name = "controller-detach",
          .usage = "detach a nvme controller from the current host: detach-controller <CONTROLLER NAME>",
          .action = Wrap("Failed to run detach nvme controller command", bdevNvmeDetachController)};
}

cmd::Command BdevNvmeGetControllersCmd() {
  return {.name = "controller-get",
          .usage = "get all nvme controllers if the name is not specified: get <CONTROLLER NAME>",
          .action = Wrap("Failed to run get nvme controller command", bdevNvmeGetControllers)};
}

cmd::Command BdevNvmeGetCmd() {
  return {.name = "get",
          .usage = "get all Nvme bdevs if the name is not specified: \"get\", or \"get <NVME NAMESPACE NAME>\", or "
                   "\"get <UUID>\"",
          .flags = {TimeoutFlag()},
          .action = Wrap("Failed to run get nvme controller command", bdevNvmeGet)};
}

cmd::Command BdevNvmeSetOptionsCmd() {
  std::vector<cmd::Flag> flags = reconnectFlags();
  flags.push_back(cmd::IntFlag("transport-ack-timeout",
                               "Time to wait ack until retransmission for RDMA or connection close for TCP. Range 0-31 "
                               "where 0 means use default.",
                               10));
  // In milliseconds, while the shared reconnect settings are in seconds: the default of 10000 is
  // 10 seconds.
  flags.push_back(cmd::IntFlag("keep_alive_timeout_ms", "NVMe-oF keep alive timeout in milliseconds", 10000));
  return {.name = "option-set",
          .usage = "set options for NVMe-oF controllers: option-set [options]",
          .flags = std::move(flags),
          .action = Wrap("Failed to run set nvme options command", bdevNvmeSetOptions)};
}

}  // namespace ferrowick::basic
