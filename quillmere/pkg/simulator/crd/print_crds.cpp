// Prints the simulator's CRD manifests as one JSON list (v1, or v1beta1 with --v1beta1), for
// reviewing them and for checking them with real tools.
#include <cstdio>
#include <cstring>

#include "ostrand/pkg/data/convert/convert.h"
#include "quillmere/pkg/simulator/crd/crd.h"

int main(int argc, char** argv) {
  namespace convert = ostrand::data::convert;
  bool v1beta1 = argc > 1 && std::strcmp(argv[1], "--v1beta1") == 0;
  auto objs = quillmere::simulator::crd::Objects(v1beta1);
  if (!objs.ok()) {
    std::fprintf(stderr, "%s\n", objs.error().Text().c_str());
    return 1;
  }
  convert::List items;
  for (const auto& o : *objs) {
    auto m = convert::EncodeToMap(*o);
    if (!m.ok()) {
      std::fprintf(stderr, "%s\n", m.error().Text().c_str());
      return 1;
    }
    items.emplace_back(std::move(*m));
  }
  convert::Map list{{"apiVersion", convert::Value("v1")}, {"kind", convert::Value("List")}, {"items", convert::Value(std::move(items))}};
  auto text = convert::MarshalJSONIndent(convert::Value(std::move(list)), "  ");
  if (!text.ok()) {
    std::fprintf(stderr, "%s\n", text.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", text->c_str());
  return 0;
}
