// Running a function inside the host's mount and network namespaces without a host program: a
// worker thread of its own enters the namespaces, runs the function and goes back. Namespaces
// belong to a thread, so the worker's thread serves nothing else and ends with the worker.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bracken/types/types.h"
#include "bracken/utils/utils.h"
#include "support/duration.h"
#include "support/error.h"

namespace bracken::ns {

// A function to run in the namespaces, with its printable name for logs and errors.
struct Function {
  template <class F>
  Function(F f) : name(utils::GetFunctionName(f)), call(std::move(f)) {}  // NOLINT(implicit)
  std::string name;
  std::function<support::Result<std::any>()> call;
};

// One namespace file held open.
struct Joiner {
  types::Namespace namespace_;
  int fd = -1;
  unsigned long flags = 0;  // recorded for logs; setns is always called with 0
  bool isJoined = false;
};

class Joiners {
 public:
  std::vector<std::shared_ptr<Joiner>>& list() { return list_; }
  const std::vector<std::shared_ptr<Joiner>>& list() const { return list_; }

  // Enters each namespace in order (a mount namespace after unsharing the thread's own).
  support::Error Join();
  // Reverses the list in place, then joins.
  support::Error JoinReverse();
  Joiners ReverseOrder() const;
  support::Result<int> OpenFile(const std::string& path) const;
  void CloseFiles();
  support::Error Reset() const;

 private:
  std::vector<std::shared_ptr<Joiner>> list_;
};

class JoinerInterface {
 public:
  virtual ~JoinerInterface() = default;
  virtual support::Error Revert() = 0;
  // The function's result (an empty value when the worker ended before running it) or its error.
  virtual support::Result<std::any> Run(Function fn) = 0;
};

class JoinerDescriptor : public JoinerInterface, public std::enable_shared_from_this<JoinerDescriptor> {
 public:
  support::Error Revert() override;
  support::Result<std::any> Run(Function fn) override;
  support::Error OpenNamespaceFiles();
  support::Error Join();

  std::vector<types::Namespace> namespaces;
  std::string directory;
  uint64_t pid = 0;
  Joiners origin;
  Joiners target;
  support::Duration timeout{0};
  bool hasTarget = false;  // built with a process folder

 private:
  struct RunState;
  std::shared_ptr<RunState> state_;
};

using NewJoinerFunc = std::function<support::Result<std::shared_ptr<JoinerInterface>>(const std::string& procDirectory,
                                                                                     support::Duration timeout)>;
// Builds a joiner for the host namespace process of procDirectory (none entered when it is empty);
// a time-out of 0 means NsJoinerDefaultTimeout.
support::Result<std::shared_ptr<JoinerInterface>> newJoiner(const std::string& procDirectory, support::Duration timeout);
// The joiner constructor RunFunc uses; tests put their own in its place.
extern NewJoinerFunc NewJoiner;

// Runs fn in the namespaces of the host process found under "/host/proc". The joiner always waits
// NsJoinerDefaultTimeout: timeout is accepted for the callers' sake and has no effect.
support::Result<std::any> RunFunc(Function fn, support::Duration timeout);

}  // namespace bracken::ns
