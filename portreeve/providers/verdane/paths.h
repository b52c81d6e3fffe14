// The delegate paths: URL path prefixes and the authorization attributes a bearer token or client
// certificate must be allowed on a request under each prefix, searched longest prefix first.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "portreeve/providers/verdane/delegation.h"
#include "support/error.h"

namespace portreeve::providers::verdane {

struct pathRecord {
  std::string path;
  Attributes record;
};

// Sorted once when built: longer paths first, equal lengths in ascending byte order.
class recordsByPath {
 public:
  recordsByPath() = default;
  explicit recordsByPath(std::vector<pathRecord> records);

  size_t Len() const { return records_.size(); }
  void Swap(size_t i, size_t j) { std::swap(records_[i], records_[j]); }
  bool Less(size_t i, size_t j) const;
  // The first record (in sorted order) whose path is a byte prefix of path.
  std::pair<Attributes, bool> Match(const std::string& path) const;
  const std::vector<pathRecord>& Records() const { return records_; }

 private:
  std::vector<pathRecord> records_;
};

// The records of a "verdane-delegate-urls" text: a JSON object from path prefix to resource
// attributes ("namespace", "verb", "group", "version", "resource", "subresource", "name"). Every
// record starts as the verb "proxy" on a resource request.
support::Result<recordsByPath> parseResources(const std::string& text);

}  // namespace portreeve::providers::verdane
