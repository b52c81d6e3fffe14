// The shape every SPDK sub-command shares: the action opens one typed client, reads its flags,
// makes one call and prints the result; the wrapper turns a failed action into one fatal line with
// the sub-command's fixed text and status 1. Also the flag definitions several sub-commands share.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "ferrowick/app/cmd/command.h"
#include "ferrowick/pkg/spdk/client/client.h"
#include "ferrowick/pkg/spdk/types/record.h"
#include "ferrowick/pkg/util/print.h"
#include "support/error.h"

namespace ferrowick::basic {

using spdk::client::Client;

// The action of one SPDK sub-command.
using SpdkAction = support::Error (*)(cmd::Context&);

// The wrapper a command record holds: runs action and, when it fails, logs fatalText with the
// error in the field "error" and ends the process with status 1.
cmd::Action Wrap(std::string fatalText, SpdkAction action);

// Opens the typed client on a context that never ends. The client is never closed; it goes away
// with the action, just before the process ends.
support::Result<std::shared_ptr<Client>> OpenClient();

// Prints any SPDK result (records, lists, maps, texts, numbers, booleans) as the records' JSON.
template <class T>
support::Error Print(const T& v) {
  return util::PrintObject(spdk::types::ToJson(v));
}
// Records that calls return by reference print as the record (null when absent).
template <class T>
support::Error Print(const std::shared_ptr<T>& v) {
  if (!v) return util::PrintObject(support::json::OrderedJson(nullptr));
  return Print(*v);
}

// The common body: open the client, call, print the call's result.
template <class Call>
support::Error CallAndPrint(Call call) {
  auto cli = OpenClient();
  if (!cli.ok()) return cli.error();
  auto res = call(**cli);
  if (!res.ok()) return res.error();
  return Print(*res);
}

// For calls that return only an error and print nothing: open the client and call.
template <class Call>
support::Error CallOnly(Call call) {
  auto cli = OpenClient();
  if (!cli.ok()) return cli.error();
  return call(**cli);
}

// "timeout, t": the target's own wait for a named bdev.
cmd::Flag TimeoutFlag();
// The NVMe-oF transport address flags of controller-attach and the nvme-of listeners.
cmd::Flag TraddrFlag();  // required
cmd::Flag TrtypeFlag();  // default "tcp"
cmd::Flag AdrfamFlag();  // default "ipv4"
// The usage text of every trtype flag.
extern const char* const kTrtypeUsage;

// The low 32 bits of a 64-bit flag value, as the typed calls take them.
inline uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v); }
inline int32_t Low32Signed(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace ferrowick::basic
