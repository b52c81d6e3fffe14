// Unit tests of the manager core: phase rules and progress, settings check, exclusions, state
// store, node completion, archive check, and the environment defaults of the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "quillmere/cmd/root.h"
#include "quillmere/pkg/manager/manager.h"
#include "quillmere/pkg/utils/env.h"

using quillmere::manager::FieldpackManager;
using quillmere::manager::GroupResource;
using support::Error;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/mcore-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (const char* o = getenv(name.c_str())) old = o;
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvVar() {
    if (old) {
      setenv(name.c_str(), old->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

}  // namespace

TEST(Phases, ProgressAndFailureRules) {
  struct Case {
    const char* name;
    std::vector<bool> fail;  // per phase: init, cluster, node, prometheus, package, done
    std::vector<int64_t> progress;  // progress seen when each phase starts, then the final one
    const char* finalPhase;
    bool error;
  };
  Case cases[] = {
      {"all succeed", {false, false, false, false, false, false}, {0, 16, 33, 50, 66, 83, 100}, "done", false},
      {"optional fails", {false, false, false, true, false, false}, {0, 16, 33, 50, 66, 83, 100}, "done", false},
      {"required fails", {false, true, false, false, false, false}, {0, 16, 16}, "cluster bundle", true},
      {"post fails", {false, false, false, false, true, false}, {0, 16, 33, 50, 66, 66}, "package", true},
  };
  for (const auto& c : cases) {
    FieldpackManager m;
    std::vector<int64_t> seen;
    std::vector<FieldpackManager::Phase> phases;
    const char* names[] = {"init", "cluster bundle", "node bundle", "prometheus bundle", "package", "done"};
    for (int i = 0; i < 6; i++) {
      phases.push_back({names[i], [&, i] {
                          seen.push_back(m.status.Get().Progress);
                          EXPECT_EQ(m.status.Get().Phase, names[i]);
                          return c.fail[static_cast<size_t>(i)] ? Error::New("boom") : Error();
                        }});
    }
    Error err = m.runAllPhases({phases[0], phases[1], phases[2]}, {phases[3]}, {phases[4], phases[5]});
    auto s = m.status.Get();
    seen.push_back(s.Progress);
    EXPECT_EQ(seen, c.progress) << c.name;
    EXPECT_EQ(s.Phase, c.finalPhase) << c.name;
    EXPECT_EQ(s.Error, c.error) << c.name;
    EXPECT_EQ(s.ErrorMessage, c.error ? "boom" : "") << c.name;
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.name;
  }
}

TEST(Phases, NodeBundleFailureOnlyLogged) {
  FieldpackManager m;
  m.hooks.collectNodeBundles = [] { return Error::New("no nodes are found"); };
  EXPECT_FALSE(m.phaseCollectNodeBundles());
  m.hooks.generateClusterBundle = [](const std::string&) -> support::Result<std::string> {
    return Error::New("cannot get deployed namespace");
  };
  EXPECT_EQ(m.phaseCollectClusterBundle().Text(), "fail to generate cluster bundle: cannot get deployed namespace");
  m.hooks.generateClusterBundle = [](const std::string&) -> support::Result<std::string> { return std::string("fieldpack_u_t.zip"); };
  EXPECT_FALSE(m.phaseCollectClusterBundle());
  EXPECT_EQ(m.bundleFileName(), "fieldpack_u_t.zip");
}

TEST(Init, CheckOrderAndExclusions) {
  struct Case {
    std::vector<std::string> ns;
    std::string name, ip, image, policy;
    const char* want;
  } cases[] = {
      {{}, "", "", "", "", "namespace is not specified"},
      {{""}, "b", "1.2.3.4", "img", "Always", "namespace is not specified"},
      {{"ns"}, "", "", "", "", "fieldpack name is not specified"},
      {{"ns"}, "b", "", "", "", "manager pod IP is not specified"},
      {{"ns"}, "b", "1.2.3.4", "", "", "image name is not specified"},
      {{"ns"}, "b", "1.2.3.4", "img", "", "image pull policy is not specified"},
  };
  for (const auto& c : cases) {
    FieldpackManager m;
    m.Namespaces = c.ns;
    m.BundleName = c.name;
    m.ManagerPodIP = c.ip;
    m.ImageName = c.image;
    m.ImagePullPolicy = c.policy;
    m.ExcludeResourceList = {"settings.grp", "secrets", "", ".", "a.b.c", "x."};
    m.BundleCollectors = {"marrowby"};
    EXPECT_EQ(m.phaseInit().Text(), c.want);
    EXPECT_EQ(m.BundleCollectors, (std::vector<std::string>{"marrowby", "cluster", "default"}));
    EXPECT_EQ(m.ExcludeResources, (std::vector<GroupResource>{
                                      {"", "secrets"}, {"grp", "settings"}, {"", "secrets"}, {"b.c", "a"}, {"", "x"}}));
    EXPECT_FALSE(m.hasContext);
  }
}

TEST(Init, WorkingFolder) {
  TempDir tmp;
  {
    EnvVar t("TMPDIR", tmp.path.c_str());
    FieldpackManager m;
    m.Namespaces = {"ns"};
    m.BundleName = "b";
    m.ManagerPodIP = "10.0.0.1";
    m.ImageName = "img";
    m.ImagePullPolicy = "IfNotPresent";
    ASSERT_FALSE(m.check());
    EXPECT_EQ(m.OutputDir, tmp.path + "/quillmere");
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path + "/quillmere/bundle"));
  }
  {
    EnvVar t("TMPDIR", "");
    FieldpackManager m;
    m.Namespaces = {"ns"};
    m.BundleName = "b";
    m.ManagerPodIP = "10.0.0.1";
    m.ImageName = "img";
    m.ImagePullPolicy = "IfNotPresent";
    m.OutputDir = tmp.path + "/file/out";
    std::ofstream(tmp.path + "/file") << "x";
    EXPECT_EQ(m.check().Text(), "mkdir " + tmp.path + "/file: not a directory");
  }
}

TEST(Store, LocalStore) {
  auto s = quillmere::manager::NewLocalStore("ns", "bundle");
  auto st = s->GetState("ns", "bundle");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, "generating");
  EXPECT_EQ(s->GetState("other", "bundle").error().Text(), "fieldpack bundle is not found");
  EXPECT_EQ(s->GetFieldpack("ns", "x").error().Text(), "fieldpack x is not found");
}

TEST(Nodes, CompleteNode) {
  FieldpackManager m;
  // Before the expected set exists an upload changes nothing.
  m.completeNode("n1");
  EXPECT_FALSE(m.done);
  auto [ch, closeCh] = support::Context::WithCancel(support::Context::Background());
  m.ch = ch;
  m.closeCh = closeCh;
  m.expectedNodes = std::map<std::string, std::string>{{"n1", ""}, {"n2", ""}};
  m.completeNode("n1");
  m.completeNode("n1");  // unknown now
  EXPECT_FALSE(ch.Done());
  m.completeNode("n2");
  EXPECT_TRUE(ch.Done());
  EXPECT_TRUE(m.done);
  m.completeNode("n3");  // fires at most once
  EXPECT_TRUE(m.done);
}

TEST(Nodes, VerifyNodeBundle) {
  TempDir tmp;
  std::string bad = tmp.path + "/bad.zip";
  std::ofstream(bad) << "not a zip archive";
  EXPECT_EQ(quillmere::manager::verifyNodeBundle(bad).Text(), "zip: not a valid zip file");
  std::string empty = tmp.path + "/empty.zip";
  std::ofstream(empty).flush();
  EXPECT_EQ(quillmere::manager::verifyNodeBundle(empty).Text(), "zip: not a valid zip file");
  EXPECT_TRUE(quillmere::manager::verifyNodeBundle(tmp.path + "/missing.zip"));
  std::string good = tmp.path + "/good.zip";
  ASSERT_EQ(std::system(("cd " + tmp.path + " && echo hi > f && zip -q good.zip f").c_str()), 0);
  EXPECT_FALSE(quillmere::manager::verifyNodeBundle(good));
}

TEST(Env, Defaults) {
  using quillmere::cmd::getEnvStringSlice;
  using quillmere::cmd::parseDurationString;
  {
    EnvVar v("QM_TEST_LIST", nullptr);
    EXPECT_TRUE(getEnvStringSlice("QM_TEST_LIST").empty());
  }
  struct {
    const char* value;
    std::vector<std::string> want;
  } lists[] = {{"", {""}}, {"a,b", {"a", "b"}}, {"a, b", {"a", " b"}}, {"a,,", {"a", "", ""}}};
  for (const auto& c : lists) {
    EnvVar v("QM_TEST_LIST", c.value);
    EXPECT_EQ(getEnvStringSlice("QM_TEST_LIST"), c.want) << c.value;
  }
  using namespace std::chrono_literals;
  EXPECT_EQ(parseDurationString("5m"), 5min);
  EXPECT_EQ(parseDurationString("1h30m"), 90min);
  EXPECT_EQ(parseDurationString("-5s"), -5s);
  EXPECT_EQ(parseDurationString("5 minutes"), 0s);
  EXPECT_EQ(parseDurationString(""), 0s);
  EXPECT_EQ(parseDurationString("5"), 0s);

  struct {
    const char* value;
    bool fallback, want;
  } bools[] = {{"yes", false, false}, {"T", false, true}, {"1", false, true}, {"False", true, false},
               {"", true, true},      {nullptr, true, true}, {"TRUE", false, true}, {"tRUE", false, false}};
  for (const auto& c : bools) {
    EnvVar v("QM_TEST_BOOL", c.value);
    EXPECT_EQ(quillmere::utils::EnvGetBool("QM_TEST_BOOL", c.fallback), c.want) << (c.value ? c.value : "unset");
  }
}

TEST(Env, NowFormat) {
  std::string now = quillmere::utils::Now();
  ASSERT_EQ(now.size(), 20u) << now;
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}
