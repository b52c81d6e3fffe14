#include "bracken/exec/exec.h"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "support/process.h"

namespace bracken::exec {
namespace {

std::vector<std::string> withProgram(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<std::string> all{binary};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

support::Error failure(const std::string& path, const std::vector<std::string>& argList,
                       const support::ProcessResult& r) {
  return support::Error::Wrap(
      fmt::format("failed to execute: {} {}, output {}, stderr {}", path, FormatList(argList), r.out, r.errOut),
      r.error);
}

// Runs with a deadline. The program is never stopped: once the deadline passes the caller gets an
// error and the program runs on, its output drained and dropped in the background.
Output executeCmd(support::Command cmd, support::Duration timeout) {
  auto argList = withProgram(cmd.program, cmd.args);
  if (timeout <= support::Duration::zero()) {
    // The deadline has already passed: the program still starts and runs to its end unobserved.
    auto path = support::LookPath(cmd.program);
    std::string shown = path ? *path : cmd.program;
    std::thread([cmd = std::move(cmd)] { support::Run(cmd); }).detach();
    return {"", support::Error::WithPayload(fmt::format("timeout executing: {} {}", shown, FormatList(argList)),
                                            support::Timeout{})};
  }
  // Round up so that a deadline below a millisecond is still a deadline.
  cmd.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  auto r = support::Run(cmd);
  if (r.error.As<support::Timeout>() && !r.error.As<support::ExitStatus>()) {
    return {"", support::Error::WithPayload(fmt::format("timeout executing: {} {}", r.path, FormatList(argList)),
                                            support::Timeout{})};
  }
  if (r.error) return {"", failure(r.path, argList, r)};
  return {std::move(r.out), {}};
}

}  // namespace

std::string FormatList(const std::vector<std::string>& items) { return "[" + fmt::format("{}", fmt::join(items, " ")) + "]"; }

Output Executor::Execute(const std::vector<std::string>& envs, const std::string& binary,
                         const std::vector<std::string>& args, support::Duration timeout) const {
  support::Command cmd{.program = binary, .args = args, .env = envs};
  if (timeout != NoTimeout) return executeCmd(std::move(cmd), timeout);
  auto r = support::Run(cmd);
  if (r.error) return {r.out, failure(binary, args, r)};
  return {std::move(r.out), {}};
}

Output Executor::ExecuteWithStdin(const std::string& binary, const std::vector<std::string>& args,
                                  const std::string& stdinString, support::Duration timeout) const {
  support::Command cmd{.program = binary, .args = args};
  if (!stdinString.empty()) cmd.stdinText = stdinString;
  return executeCmd(std::move(cmd), timeout);
}

Output Executor::ExecuteWithStdinPipe(const std::string& binary, const std::vector<std::string>& args,
                                      const std::string& stdinString, support::Duration timeout) const {
  support::Command cmd{.program = binary, .args = args};
  cmd.stdinText = stdinString;  // always a pipe, closed at once when the text is empty
  return executeCmd(std::move(cmd), timeout);
}

}  // namespace bracken::exec
