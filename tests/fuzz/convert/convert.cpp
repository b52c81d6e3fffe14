// The generic JSON values of the controller library: parsed in both number modes, written back,
// and the loose conversions on top. Written JSON parses to a value that writes the same text.
#include <cstdint>
#include <string_view>

#include "ostrand/pkg/data/convert/convert.h"
#include "ostrand/pkg/data/convert/value.h"

namespace cv = ostrand::data::convert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto mode : {cv::NumberMode::Text, cv::NumberMode::Native}) {
    auto v = cv::ParseJSON(text, mode);
    if (!v.ok()) continue;
    (void)cv::ToString(*v);
    (void)cv::ToBool(*v);
    (void)cv::ToNumber(*v);
    (void)cv::ToFloat(*v);
    (void)cv::ToStringSlice(*v);
    (void)cv::MarshalJSONIndent(*v, "\t");
    auto out = cv::MarshalJSON(*v);
    if (!out.ok()) continue;
    auto back = cv::ParseJSON(*out, mode);
    if (!back.ok()) __builtin_trap();
    auto again = cv::MarshalJSON(*back);
    if (!again.ok()) __builtin_trap();
    // Native numbers may settle once (a float -0 reads back as the integer 0); texts never change.
    if (mode == cv::NumberMode::Text && *again != *out) __builtin_trap();
  }
  if (auto m = cv::DecodeToMap(text); m.ok()) (void)cv::EncodeToMap(*m);
  (void)cv::ParseInt(text);
  (void)cv::ParseFloat(text);
  (void)cv::Capitalize(text);
  (void)cv::LowerTitle(text);
  return 0;
}
