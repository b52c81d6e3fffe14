// Shared vocabulary of the bracken host library: namespace kinds and the joiner's default wait.
#pragma once

#include <chrono>
#include <string>

#include "support/duration.h"
#include "support/error.h"

namespace bracken::types {

// A kind of Linux namespace as nsenter and /proc/<pid>/ns name it ("mnt", "ipc", "net").
class Namespace {
 public:
  Namespace() = default;
  Namespace(std::string kind) : kind_(std::move(kind)) {}  // NOLINT(implicit)
  Namespace(const char* kind) : kind_(kind) {}             // NOLINT(implicit)

  const std::string& String() const { return kind_; }
  // The clone flag of the kind: CLONE_NEWNET for "net", 0 for every other kind.
  unsigned long Flag() const;

  bool operator==(const Namespace&) const = default;

 private:
  std::string kind_;
};

inline const Namespace NamespaceMnt{"mnt"};
inline const Namespace NamespaceIpc{"ipc"};
inline const Namespace NamespaceNet{"net"};

// How long a namespace joiner waits for its function when it is given no time-out.
inline constexpr support::Duration NsJoinerDefaultTimeout = std::chrono::hours(24);

// Kept for library users that report a missing setting; nothing in the system returns it.
extern const support::Error ErrNotConfigured;

}  // namespace bracken::types
