// Field errors of object validation and the Status that answers them (reason Invalid, 422).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kubeapi/registry/registry.h"

namespace kubeapi::validation {

enum class ErrorType { Required, Invalid, Duplicate, TooLong };

struct FieldError {
  ErrorType type;
  std::string field;       // "spec.containers[1].name"
  nlohmann::json value;    // the value refused; null when the message shows none
  std::string detail;

  std::string Body() const;  // "Duplicate value: \"app\"", "Required value: why"
  std::string Text() const;  // field, ": ", body
  const char* Reason() const;  // the cause's reason, "FieldValueDuplicate"
};

using ErrorList = std::vector<FieldError>;

// The 422 Status: "<Kind> \"<name>\" is invalid: <error>" (the kind qualified by its group outside
// the core group), several errors listed in brackets.
nlohmann::json InvalidStatus(const registry::ResourceType& rt, const std::string& name, const ErrorList& errs);

}  // namespace kubeapi::validation
