/*
 * Encodes a JSON value fully before writing it, so an encoding exception becomes a returned error
 * with nothing printed.
 */
#include "ferrowick/pkg/util/print.h"

namespace ferrowick::util {

support::Result<std::string> FormatObject(const support::json::OrderedJson& v) {
  try {
    return support::json::MarshalIndent(v);
  } catch (const std::exception& e) {
    return support::Error::New(e.what());
  }
}

support::Error PrintObject(const support::json::OrderedJson& v) {
  auto text = FormatObject(v);
  if (!text) return text.error();
  std::string line = *text + "\n";
  // Buffered output may fail only when it is flushed, so both results are checked.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return support::Error::New("failed to write to standard output");
  }
  return {};
}

}  // namespace ferrowick::util
