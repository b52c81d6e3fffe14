/*
 * Runs the SPDK setup script through bash on the caller's executor and turns the outcome into a
 * Result. The four device operations funnel into runScript and differ in the environment and
 * trailing arguments they hand it. The two queries then cut the JSON object out of the printed
 * text with extractJSON, and the status query goes on to decode it. Nothing is kept between calls.
 */
#include "ferrowick/pkg/spdk/setup/setup.h"

#include "ferrowick/pkg/util/device.h"

namespace ferrowick::spdk::setup {
namespace {

support::Result<std::string> runScript(const std::vector<std::string>& envs, const std::string& deviceAddr,
                                       const std::vector<std::string>& action, const bracken::ns::Executor& executor) {
  // The address is used here for this check alone, so a caller must also put it into envs or
  // action for the script to see it.
  if (deviceAddr.empty()) return support::Error::New("device address is empty");
  std::vector<std::string> args{kSetupScript};
  args.insert(args.end(), action.begin(), action.end());
  auto r = executor.Execute(envs, "bash", args, util::kCmdTimeout);
  if (r.err) return r.err;
  return r.output;
}

}  // namespace

support::Result<std::string> Bind(const std::string& deviceAddr, const std::string& deviceDriver,
                                  const bracken::ns::Executor& executor) {
  std::vector<std::string> envs{"PCI_ALLOWED=" + deviceAddr};
  // An empty driver leaves the variable out altogether instead of setting it to an empty value.
  if (!deviceDriver.empty()) envs.push_back("DRIVER_OVERRIDE=" + deviceDriver);
  return runScript(envs, deviceAddr, {}, executor);
}

support::Result<std::string> Unbind(const std::string& deviceAddr, const bracken::ns::Executor& executor) {
  return runScript({}, deviceAddr, {"unbind", deviceAddr}, executor);
}

support::Result<std::string> GetDiskDriver(const std::string& deviceAddr, const bracken::ns::Executor& executor) {
  auto out = runScript({}, deviceAddr, {"disk-driver", deviceAddr}, executor);
  if (!out) return out.error();
  return extractJSON(*out);
}

support::Result<types::DiskStatus> GetDiskStatus(const std::string& deviceAddr, const bracken::ns::Executor& executor) {
  auto out = runScript({}, deviceAddr, {"disk-status", deviceAddr}, executor);
  if (!out) return out.error();
  auto text = extractJSON(*out);
  if (!text) return text.error();
  auto status = types::DecodeDiskStatus(*text);
  if (!status) return support::Error::Wrap("failed to unmarshal disk status for " + deviceAddr, status.error());
  return status;
}

support::Result<std::string> extractJSON(const std::string& outputStr) {
  size_t first = outputStr.find('{');
  size_t last = outputStr.rfind('}');
  // The order check matters for text such as "} oops {": with first at 7 and last at 0 the
  // unsigned length would wrap, and substr would return "{" as if it were JSON.
  if (first == std::string::npos || last == std::string::npos || last < first) {
    return support::Error::New("failed to extract JSON from output: " + outputStr);
  }
  return outputStr.substr(first, last - first + 1);
}

}  // namespace ferrowick::spdk::setup
