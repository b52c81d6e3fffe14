/*
 * Joins several errors into one. NewErrors wraps the list and hands it to Err, which filters it
 * and, when two or more remain, uses Error for the text.
 */
#include "ostrand/pkg/merr/merr.h"

namespace ostrand::merr {

std::string Errors::Error() const {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += ", ";
    out += e.Text();  // an absent entry has an empty text and adds nothing
  }
  return out;
}

support::Error Errors::Err() const {
  Errors kept;
  for (const auto& e : errors) {
    if (e) kept.errors.push_back(e);
  }
  if (kept.errors.empty()) return {};
  if (kept.errors.size() == 1) return kept.errors.front();
  // Taken before kept is moved into the payload; afterwards its list could be empty.
  std::string text = kept.Error();
  return support::Error::WithPayload(std::move(text), std::move(kept));
}

support::Error NewErrors(std::vector<support::Error> errs) { return Errors{std::move(errs)}.Err(); }

}  // namespace ostrand::merr
