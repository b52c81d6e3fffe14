// The plain command runner of the host library: a program with an argument vector, environment
// additions or text on standard input, output captured apart from standard error, and a time-out
// after which the caller gets an error while the program is left to run on.
#pragma once

#include <string>
#include <vector>

#include "support/duration.h"
#include "support/error.h"

namespace bracken::exec {

// What a run gives back: standard output and the failure, if any. A run without a time-out keeps
// the output a failing program wrote; a run with a time-out returns it only on success.
struct Output {
  std::string output;
  support::Error err;
};

// Passed as the time-out of Execute: wait for the program however long it runs.
inline constexpr support::Duration NoTimeout{-1};

class ExecuteInterface {
 public:
  virtual ~ExecuteInterface() = default;
  // Runs with our environment followed by envs ("NAME=value"; a later name wins) and standard
  // input on the null device.
  virtual Output Execute(const std::vector<std::string>& envs, const std::string& binary,
                         const std::vector<std::string>& args, support::Duration timeout) const = 0;
  // Our environment only; stdinString is the standard input when not empty, else the null device.
  virtual Output ExecuteWithStdin(const std::string& binary, const std::vector<std::string>& args,
                                  const std::string& stdinString, support::Duration timeout) const = 0;
  // Our environment only; standard input is a pipe fed with stdinString and then closed.
  virtual Output ExecuteWithStdinPipe(const std::string& binary, const std::vector<std::string>& args,
                                      const std::string& stdinString, support::Duration timeout) const = 0;
};

class Executor : public ExecuteInterface {
 public:
  Output Execute(const std::vector<std::string>& envs, const std::string& binary, const std::vector<std::string>& args,
                 support::Duration timeout) const override;
  Output ExecuteWithStdin(const std::string& binary, const std::vector<std::string>& args,
                          const std::string& stdinString, support::Duration timeout) const override;
  Output ExecuteWithStdinPipe(const std::string& binary, const std::vector<std::string>& args,
                              const std::string& stdinString, support::Duration timeout) const override;
};

// A list of texts in brackets, separated by spaces: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

}  // namespace bracken::exec
