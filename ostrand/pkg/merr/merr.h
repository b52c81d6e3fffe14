// A list of errors that is itself an error. Wherever the library gathers several errors it applies
// one rule: absent errors are dropped; none left gives no error, exactly one gives that error, more
// give an error that carries the Errors list (found again with err.As<merr::Errors>()) and whose
// text joins the texts with ", ".
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace ostrand::merr {

struct Errors {
  std::vector<support::Error> errors;

  // The multi-error rule applied to the list.
  support::Error Err() const;
  // The texts in order, ", " written before a text whenever the output so far is not empty.
  std::string Error() const;
};

// Err of an Errors made from the given errors.
support::Error NewErrors(std::vector<support::Error> errs);

}  // namespace ostrand::merr
