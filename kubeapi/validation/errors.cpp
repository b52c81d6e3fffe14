/*
 * Turns field errors into the text and JSON a client reads. One table maps an error's type to its
 * wording, its machine reason and whether the refused value is shown. The methods of the error
 * draw on that table, and the Status builder uses them for both the summary message and the list
 * of causes.
 */
#include "kubeapi/validation/errors.h"

#include <set>

#include "support/quote.h"

namespace kubeapi::validation {

using nlohmann::json;

namespace {

struct TypeText {
  const char* text;
  const char* reason;
  bool showsValue;
};

TypeText typeText(ErrorType t) {
  switch (t) {
    case ErrorType::Required: return {"Required value", "FieldValueRequired", false};
    case ErrorType::Invalid: return {"Invalid value", "FieldValueInvalid", true};
    case ErrorType::Duplicate: return {"Duplicate value", "FieldValueDuplicate", true};
    case ErrorType::TooLong: return {"Too long", "FieldValueTooLong", false};
  }
  // Reached only by a value outside the enumerators, such as a cast can produce; it reads as
  // Invalid.
  return {"Invalid value", "FieldValueInvalid", true};
}

std::string valueText(const json& v) {
  if (v.is_string()) return support::Quote(v.get<std::string>());
  // The replace handler substitutes U+FFFD for bad UTF-8 inside a nested string, where the default
  // handler would throw while the error is being reported.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string FieldError::Body() const {
  TypeText t = typeText(type);
  std::string s = t.text;
  if (t.showsValue && !value.is_null()) s += ": " + valueText(value);
  if (!detail.empty()) s += ": " + detail;
  return s;
}

std::string FieldError::Text() const { return field + ": " + Body(); }

const char* FieldError::Reason() const { return typeText(type).reason; }

json InvalidStatus(const registry::ResourceType& rt, const std::string& name, const ErrorList& errs) {
  // The message lists each distinct error once; the causes list every error.
  std::string list;
  std::set<std::string> listed;
  json causes = json::array();
  for (const auto& e : errs) {
    std::string text = e.Text();
    // insert tells whether the text is new. Two equal errors thus add one entry, and as the
    // brackets go by distinct texts, that message gets none.
    if (listed.insert(text).second) list += (list.empty() ? "" : ", ") + text;
    causes.push_back({{"reason", e.Reason()}, {"message", e.Body()}, {"field", e.field}});
  }
  if (listed.size() > 1) list = "[" + list + "]";
  json details = {{"name", name}, {"kind", rt.kind}, {"causes", causes}};
  if (!rt.group.empty()) details["group"] = rt.group;
  std::string kind = rt.group.empty() ? rt.kind : rt.kind + "." + rt.group;
  return {{"kind", "Status"},
          {"apiVersion", "v1"},
          {"metadata", json::object()},
          {"status", "Failure"},
          {"message", kind + " \"" + name + "\" is invalid: " + list},
          {"reason", "Invalid"},
          {"details", details},
          {"code", 422}};
}

}  // namespace kubeapi::validation
