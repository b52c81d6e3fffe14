#include "ferrowick/app/cmd/basic/shape.h"

#include "support/log.h"

namespace ferrowick::basic {

cmd::Action Wrap(std::string fatalText, SpdkAction action) {
  return [fatalText = std::move(fatalText), action](cmd::Context& c) {
    if (support::Error err = action(c)) support::log::Std().WithError(err).Fatal(fatalText);
  };
}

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
