// Running a child program with an argument vector (never through a shell), with environment
// additions, standard input from text or a descriptor, standard output and error captured apart,
// and a time-out. A time-out reports an error and leaves the program running; its output is drained
// and it is reaped in the background.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace support {

struct Command {
  std::string program;             // a name looked up in PATH, or a path holding "/"
  std::vector<std::string> args;   // arguments after the program name
  std::vector<std::string> env;    // "KEY=value" additions to our environment; a later entry wins
  bool clearEnv = false;           // start from an empty environment instead of ours
  std::optional<std::string> stdinText;
  int stdinFd = -1;                // used when stdinText is empty; -1 gives /dev/null
  std::string dir;                 // working folder; empty keeps ours
  std::chrono::milliseconds timeout{0};  // 0 waits for ever
  bool newProcessGroup = false;
  int parentDeathSignal = 0;       // e.g. SIGKILL: the child gets it when our thread ends
};

struct ProcessResult {
  std::string path;        // the resolved program path, for error texts
  std::string out;         // standard output
  std::string errOut;      // standard error
  int exitCode = -1;       // -1 when not exited normally
  int signal = 0;          // the signal that ended it, if any
  int pid = 0;
  // Set when the program could not be started ("exec: ..."), did not end in time (payload
  // Timeout, text "timeout"), ended with a non-zero status ("exit status N", payload ExitStatus)
  // or by a signal ("signal: killed", payload ExitStatus).
  Error error;
};

ProcessResult Run(const Command& cmd);

// The path of an executable found in PATH (or the name itself when it holds "/").
Result<std::string> LookPath(const std::string& name);

// Signal names as exit texts spell them ("killed", "terminated", "interrupt").
std::string SignalText(int sig);

}  // namespace support
