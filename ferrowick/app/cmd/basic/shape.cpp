/*
 * Supplies the non-template half of what the SPDK sub-commands share: wrapping an action, opening
 * a client on the background context, and building common flags. Each flag builder returns a fresh
 * record by value, so one command can alter its copy without touching another's.
 */
#include "ferrowick/app/cmd/basic/shape.h"

#include "ferrowick/app/cmd/host.h"

namespace ferrowick::basic {

cmd::Action Wrap(std::string fatalText, SpdkAction action) { return cmd::HostAction(std::move(fatalText), action); }

support::Result<std::shared_ptr<Client>> OpenClient() {
  return spdk::client::NewClient(jsonrpc::Context::Background());
}

const char* const kTrtypeUsage = "NVMe-oF target trtype: \"tcp\", \"rdma\" or \"pcie\"";

cmd::Flag TimeoutFlag() { return cmd::UintFlag("timeout, t", "Determine the timeout of the execution"); }
cmd::Flag TraddrFlag() { return cmd::TextFlag("traddr", "NVMe-oF target address: a ip or BDF").Required(); }
cmd::Flag TrtypeFlag() { return cmd::TextFlag("trtype", kTrtypeUsage, "tcp"); }
cmd::Flag AdrfamFlag() {
  return cmd::TextFlag("adrfam", "NVMe-oF target adrfam: \"ipv4\", \"ipv6\", \"ib\", \"fc\", \"intra_host\"", "ipv4");
}

}  // namespace ferrowick::basic
