// Label and field selectors as a list or watch request gives them, matched against a fixed object.
// The first byte picks the kind of selector; a selector that parses parses again from the same text
// to the same requirements.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kubeapi/selectors/selectors.h"

namespace sel = kubeapi::selectors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const nlohmann::json obj = nlohmann::json::parse(R"({
    "metadata": {"name": "a,b", "namespace": "shop", "labels": {"tier": "web", "app": "x", "n": "12"}},
    "spec": {"nodeName": "n1", "replicas": 3, "paused": false}, "status": {"phase": "Running"}})");
  if (data[0] & 1) {
    auto s = sel::FieldSelector::Parse(text);
    if (!s.ok()) return 0;
    (void)s->Matches(obj);
    for (const auto& r : s->Requirements()) (void)sel::FieldValue(obj, r.field);
    auto again = sel::FieldSelector::Parse(text);
    if (!again.ok() || again->Requirements().size() != s->Requirements().size()) __builtin_trap();
  } else {
    auto s = sel::LabelSelector::Parse(text);
    if (!s.ok()) return 0;
    (void)s->Matches(obj["metadata"]["labels"]);
    (void)s->Matches(nullptr);
    auto again = sel::LabelSelector::Parse(text);
    if (!again.ok() || again->Requirements().size() != s->Requirements().size()) __builtin_trap();
  }
  return 0;
}
