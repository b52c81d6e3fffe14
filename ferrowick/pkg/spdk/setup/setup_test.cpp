/*
 * Checks the setup script calls against a scripted runner that records command lines and gives
 * prepared replies, so no real device is needed. The first test drives the four operations through
 * one shared runner, so its steps depend on their order: recorded lines first, then a cleared
 * list, then replies. The second feeds plain strings straight to extractJSON.
 */
#include "ferrowick/pkg/spdk/setup/setup.h"

#include <gtest/gtest.h>

#include "tests/host/fake_runner.h"

namespace ferrowick::spdk::setup {
namespace {

using tests::host::ScriptedRunner;

TEST(SetupScript, CommandLines) {
  auto runner = std::make_shared<ScriptedRunner>();
  auto exec = tests::host::ScriptedExecutor(runner);
  EXPECT_TRUE(Bind("0000:00:04.0", "vfio-pci", *exec));
  EXPECT_TRUE(Bind("0000:00:05.0", "", *exec));
  EXPECT_TRUE(Unbind("0000:00:04.0", *exec));
  // Lines are compared in call order. The second has no DRIVER_OVERRIDE because its driver was
  // empty, and the unbind line has no env prefix because Unbind passes no environment.
  EXPECT_EQ(runner->Lines(), (std::vector<std::string>{
                                 "env PCI_ALLOWED=0000:00:04.0 DRIVER_OVERRIDE=vfio-pci bash /usr/src/spdk/scripts/setup.sh",
                                 "env PCI_ALLOWED=0000:00:05.0 bash /usr/src/spdk/scripts/setup.sh",
                                 "bash /usr/src/spdk/scripts/setup.sh unbind 0000:00:04.0",
                             }));

  // An empty address runs nothing.
  runner->Clear();
  for (auto err : {Bind("", "vfio-pci", *exec).error(), Unbind("", *exec).error(), GetDiskDriver("", *exec).error(),
                   GetDiskStatus("", *exec).error()}) {
    EXPECT_EQ(err.Text(), "device address is empty");
  }
  // The list was cleared just before the loop, so a line here could come only from the four
  // refused calls.
  EXPECT_TRUE(runner->Lines().empty());

  // The text around the object stands for script chatter that must be cut away.
  runner->Answer("bash /usr/src/spdk/scripts/setup.sh disk-driver", "probing...\n{\"driver\": \"nvme\"}\ndone\n");
  EXPECT_EQ(*GetDiskDriver("0000:00:04.0", *exec), "{\"driver\": \"nvme\"}");
  runner->Answer("bash /usr/src/spdk/scripts/setup.sh disk-status 0000:00:04.0",
                 "Hugepages\n{\"bdf\": \"0000:00:04.0\", \"driver\": \"uio_pci_generic\", \"numa\": \"0\"}\n");
  auto st = GetDiskStatus("0000:00:04.0", *exec);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Bdf, "0000:00:04.0");
  EXPECT_EQ(st->Driver, "uio_pci_generic");
  EXPECT_EQ(st->Numa, "0");
  // The braces are found, so this reply fails in decoding instead, on a number where text is
  // expected. rfind with position 0 gives 0 only when the text starts with the prefix, which
  // leaves the decoder's own wording unchecked.
  runner->Answer("bash /usr/src/spdk/scripts/setup.sh disk-status 0000:00:09.0", "{\"bdf\": 7}");
  EXPECT_EQ(GetDiskStatus("0000:00:09.0", *exec).error().Text().rfind("failed to unmarshal disk status for 0000:00:09.0: ", 0), 0u);
  runner->Answer("bash /usr/src/spdk/scripts/setup.sh disk-status 0000:00:0a.0", "no device");
  EXPECT_EQ(GetDiskStatus("0000:00:0a.0", *exec).error().Text(), "failed to extract JSON from output: no device");
}

TEST(SetupScript, ExtractJSON) {
  EXPECT_EQ(*extractJSON("before {\"a\": {\"b\": 1}} after"), "{\"a\": {\"b\": 1}}");
  // Both braces are present but in the wrong order; the next two inputs lack both braces and the
  // closing one.
  EXPECT_EQ(extractJSON("} oops {").error().Text(), "failed to extract JSON from output: } oops {");
  EXPECT_EQ(extractJSON("nothing").error().Text(), "failed to extract JSON from output: nothing");
  EXPECT_EQ(extractJSON("{ open").error().Text(), "failed to extract JSON from output: { open");
}

}  // namespace
}  // namespace ferrowick::spdk::setup
