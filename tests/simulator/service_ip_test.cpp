// The service address the simulator reads out of a bundle's Services of namespace default, and
// each way that file can fail to give one.
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "quillmere/cmd/simulator/simulator.h"
#include "tests/testsupport/tempdir.h"

namespace quillmere::cmd::simulator {
namespace {

namespace fs = std::filesystem;

// Builds small bundles on disk and checks which service address is read from them, or which error
// comes back. Each case makes its own Bundle, writes a Services file into it unless the file is
// meant to be missing, and passes the bundle's path to the reader. The YAML is put together by two
// helpers, so a row shows only the spec that matters.
class Bundle {
 public:
  // Has to run before the address is read. The directories are made first because ofstream creates
  // only the file; the unnamed stream closes at the end of its statement, so the text is on disk
  // on return.
  void Services(const std::string& yaml) const {
    fs::path p = dir_.dir() / "yamls/namespaced/default/v1/services.yaml";
    fs::create_directories(p.parent_path());
    std::ofstream(p) << yaml;
  }
  std::string Path() const { return dir_.path(); }

 private:
  tests::TempDir dir_;
};

std::string list(const std::string& items) { return "apiVersion: v1\nkind: List\nitems:\n" + items; }
// The spec is pasted in as it is: it must be indented by two spaces to sit beside metadata, and
// end in a newline so that another item can follow.
std::string service(const std::string& name, const std::string& spec) {
  return "- apiVersion: v1\n  kind: Service\n  metadata:\n    name: " + name + "\n    namespace: default\n" + spec;
}

TEST(GetServiceClusterIP, ReadsTheFirstKubernetesService) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string ip;
  } cases[] = {
      {"the address as written", list(service("kubernetes", "  spec:\n    clusterIP: 10.43.0.1\n")), "10.43.0.1"},
      {"an empty address is no error", list(service("kubernetes", "  spec:\n    clusterIP: \"\"\n")), ""},
      {"other Services are passed over, the first kubernetes wins",
       list(service("web", "  spec:\n    clusterIP: 10.43.7.7\n") + service("kubernetes", "  spec:\n    clusterIP: 10.43.0.1\n") +
            service("kubernetes", "  spec:\n    clusterIP: 10.99.0.1\n")),
       "10.43.0.1"},
  };
  for (const auto& c : cases) {
    Bundle b;
    b.Services(c.yaml);
    auto ip = GetServiceClusterIP(b.Path());
    ASSERT_TRUE(ip.ok()) << c.what << ": " << ip.error().Text();
    EXPECT_EQ(*ip, c.ip) << c.what;
  }
}

// A missing clusterIP is an error, unlike an empty one above, and so is the number 5, which YAML
// does not read as text.
TEST(GetServiceClusterIP, FailsWithTheCause) {
  struct Case {
    const char* what;
    std::optional<std::string> yaml;  // none: no Services file
    std::string prefix;
  } cases[] = {
      {"no file", std::nullopt, "open "},
      {"no kubernetes Service", list(service("web", "  spec:\n    clusterIP: 10.43.7.7\n")), "cannot find service kubernetes"},
      {"no address", list(service("kubernetes", "  spec:\n    type: ClusterIP\n")),
       "could not find spec.clusterIP for service kubernetes\n&{"},
      {"an address that is not text", list(service("kubernetes", "  spec:\n    clusterIP: 5\n")),
       "failed to fetch spec.clusterIP for service kubernetes: "},
  };
  for (const auto& c : cases) {
    Bundle b;
    if (c.yaml) b.Services(*c.yaml);
    auto ip = GetServiceClusterIP(b.Path());
    ASSERT_FALSE(ip.ok()) << c.what;
    // Only the start of the message is fixed here, since what follows holds details such as the
    // path or the printed object.
    EXPECT_EQ(ip.error().Text().rfind(c.prefix, 0), 0u) << c.what << ": " << ip.error().Text();
  }
}

}  // namespace
}  // namespace quillmere::cmd::simulator
