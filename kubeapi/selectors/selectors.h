// Label selectors (the whole grammar: =, ==, !=, in, notin, exists, !key, gt, lt) and field
// selectors (=, ==, != over dotted field paths), parsed with limits and matched against objects.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace kubeapi::selectors {

enum class Op { Equals, NotEquals, In, NotIn, Exists, DoesNotExist, GreaterThan, LessThan };

struct Requirement {
  std::string key;
  Op op;
  std::vector<std::string> values;
};

class LabelSelector {
 public:
  static support::Result<LabelSelector> Parse(std::string_view text);
  bool Matches(const nlohmann::json& labels) const;  // labels: object of strings, or null
  bool Empty() const { return reqs_.empty(); }
  const std::vector<Requirement>& Requirements() const { return reqs_; }

 private:
  std::vector<Requirement> reqs_;
};

struct FieldRequirement {
  std::string field;
  bool equal = true;
  std::string value;
  std::string absent;  // the value an absent or empty field reads as
};

class FieldSelector {
 public:
  static support::Result<FieldSelector> Parse(std::string_view text);
  // Matches the object; fieldValue gives the text of a field (empty when absent).
  bool Matches(const nlohmann::json& obj) const;
  const std::vector<FieldRequirement>& Requirements() const { return reqs_; }
  // Points each requirement's field label at what it reads in objects of the resource served in
  // that group-version; the first label the resource does not support is the error.
  support::Error Resolve(const std::string& storage, const std::string& groupVersion);

 private:
  std::vector<FieldRequirement> reqs_;
};

// The text of a dotted field path of an object: strings as they are, numbers and booleans in
// their JSON form, absent or null fields empty.
std::string FieldValue(const nlohmann::json& obj, std::string_view path);

}  // namespace kubeapi::selectors
