// Process lookup in a process folder (/proc, or the host's /proc mounted at /host/proc): status
// files, ancestors by command name, and the process whose namespaces stand for the host's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

namespace bracken::proc {

// The fields of /proc/<pid>/status that the host library reads.
struct ProcessStatus {
  std::string Name;  // command name
  uint64_t Pid = 0;
  uint64_t PPid = 0;  // 0 for a process without a parent in that process folder's namespace
};

// Parses the text of a status file ("Key:\tvalue" lines).
support::Result<ProcessStatus> ParseProcessStatus(std::string_view text);

class ProcessFinder {
 public:
  explicit ProcessFinder(std::string procDirectory) : procDirectory_(std::move(procDirectory)) {}

  // pid is a decimal number or "self".
  support::Result<ProcessStatus> GetProcessStatus(const std::string& pid) const;
  // Walks from pid up through its parents to the first process named ancestorProcess (pid itself
  // included).
  support::Result<ProcessStatus> FindAncestorByName(const std::string& ancestorProcess, const std::string& pid) const;

 private:
  std::string procDirectory_;
};

inline ProcessFinder NewProcFinder(std::string procDirectory) { return ProcessFinder(std::move(procDirectory)); }

// Every process of procDir with that command name, in byte-wise order of the pid folders. When none
// has it, the host namespace process of /host/proc.
support::Result<std::vector<uint64_t>> GetProcessPIDs(const std::string& processName, const std::string& procDir);
// The nearest dockerd, containerd or containerd-shim above ourselves, else 1. Never fails.
uint64_t GetHostNamespacePID(const std::string& hostProcDir);
std::string GetHostNamespaceDirectory(const std::string& hostProcDir);
std::string GetNamespaceDirectory(const std::string& procDir, uint64_t pid);
support::Result<std::string> GetProcessNamespaceDirectory(const std::string& processName, const std::string& procDir);

}  // namespace bracken::proc
