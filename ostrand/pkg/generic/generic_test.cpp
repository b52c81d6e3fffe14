/*
 * Checks start-up in two stages: pennet's plain log output first, then the state left by
 * InitProcessState. The hooks, schemes and tables are process-wide, so what one test sets stays in
 * place for the next.
 */
#include "ostrand/pkg/generic/generic.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "ostrand/pkg/apply/injectors/injectors.h"
#include "ostrand/pkg/patch/patch.h"
#include "ostrand/pkg/schemes/schemes.h"
#include "pennet/pkg/log/log.h"
#include "pennet/pkg/metrics/metrics.h"
#include "pennet/pkg/scheme/scheme.h"
#include "support/log.h"

namespace ostrand::generic {
namespace {

TEST(StartUpTest, PlainHooksBeforeTheControllerLibrary) {
  pennet::log::Init();
  testing::internal::CaptureStderr();
  pennet::log::Infof("%d objects in %s", 3, "ns");
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.ends_with(" INFO: 3 objects in ns\n")) << line;
  // The time stamp changes from run to run, so its width is checked by comparing lengths with a
  // sample line.
  EXPECT_EQ(line.size(), std::string("2026/12/17 21:43:10 INFO: 3 objects in ns\n").size());
  // The last %d has no argument left and is written as a marker instead of failing.
  EXPECT_EQ(pennet::log::Sprintf("%q %v %x %% %d", {"a", true, 255}), "\"a\" true ff % %!d(MISSING)");
  EXPECT_EQ(pennet::log::Sprintf("%s", {"a", 2}), "a%!(EXTRA 2)");
}

TEST(StartUpTest, ProcessState) {
  ::unsetenv("PELLOW_PROMETHEUS_METRICS");
  InitProcessState();
  InitProcessState();  // once per process

  // Hooks write through the levelled logger.
  FILE* out = std::tmpfile();
  // Output goes to a temporary file so the lines can be read back. It returns to stderr before the
  // file is closed, since the logger would otherwise keep a closed handle.
  support::log::Std().SetOutput(out);
  pennet::log::Infof("%d objects", 3);
  pennet::log::Errorf("failed %s", "x");
  support::log::Std().SetOutput(stderr);
  std::rewind(out);
  char buf[512] = {};
  // The count from fread sets the string's length, at most 511 of the 512 bytes.
  std::string text(buf, std::fread(buf, 1, sizeof buf - 1, out));
  std::fclose(out);
  EXPECT_NE(text.find("level=info msg=\"3 objects\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("level=error msg=\"failed x\"\n"), std::string::npos) << text;

  EXPECT_TRUE(ErrSkip().Is(ErrIgnore()));
  EXPECT_EQ(ErrSkip().Text(), "ignore handler error");
  // Equal text is not enough: Is looks at identity, and a fresh error has its own.
  EXPECT_FALSE(support::Error::New("ignore handler error").Is(ErrSkip()));

  EXPECT_EQ(&schemes::All(), &pennet::scheme::All());
  unstructured::GroupVersionKind crd{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"};
  EXPECT_TRUE(pennet::scheme::All().Recognizes(crd));
  // InitProcessState was called twice above, yet the list holds a single entry.
  EXPECT_EQ(schemes::Registered(), 1u);
  // A new scheme, filled from the registration list alone, must learn the same kind.
  unstructured::Scheme other;
  EXPECT_FALSE(schemes::AddToScheme(other));
  EXPECT_TRUE(other.Recognizes(crd));

  EXPECT_EQ(apply::injectors::Len(), 0u);
  EXPECT_EQ(patch::Len(), 0u);
  EXPECT_FALSE(pennet::metrics::DefaultRegistry().Registered("workqueue_depth"));
}

}  // namespace
}  // namespace ostrand::generic
