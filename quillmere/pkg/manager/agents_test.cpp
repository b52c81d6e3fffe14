/*
 * Tests the agent DaemonSet object, the parsing of its placement settings and the wait for node
 * uploads, all without a cluster. The managers are plain objects whose fields each test fills in.
 * Where the outcome is a log line, LogCapture points the process-wide logger at a temporary file
 * and the test searches its text. The wait tests put a cancellable context into the manager by
 * hand, as collectNodeBundles does, and then drive completeNode and waitNodesCompleted.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "quillmere/pkg/manager/agents.h"
#include "quillmere/pkg/manager/manager.h"
#include "support/log.h"

using quillmere::manager::AgentDaemonSet;
using quillmere::manager::FieldpackManager;
using support::json::Json;

namespace {

// Collects what the process-wide logger writes while it lives.
struct LogCapture {
  FILE* f = std::tmpfile();
  LogCapture() { support::log::Std().SetOutput(f); }
  ~LogCapture() {
    // The logger has to let go of f before it is closed, or later log lines would go to a closed
    // file. Output returns to stderr, whatever it was before the capture.
    support::log::Std().SetOutput(stderr);
    std::fclose(f);
  }
  // Flushes first so that buffered lines are included, then reads from the start, so the result is
  // everything captured so far and not just the newest part.
  std::string Text() {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
  }
};

// Holds just the two members that Build reads for the owner reference.
Json managerPod() { return Json{{"metadata", {{"name", "fieldpack-manager-x"}, {"uid", "uid-1"}}}}; }

}  // namespace

TEST(Agents, DaemonSetObject) {
  FieldpackManager m;
  m.BundleName = "b1";
  m.PodNamespace = "fieldpack";
  m.ImagePullPolicy = "IfNotPresent";
  m.NodeSelector = "zone=a";
  m.TaintToleration = "k=v:NoSchedule";
  m.RegistrySecret = "regcred";
  m.SpecifyCollector = "lite";
  // Calls Build directly, because Create would first look up the manager pod through the
  // Kubernetes client.
  Json ds = AgentDaemonSet(&m).Build("img:1", "http://10.0.0.5:8080", managerPod());
  Json labels = {{"app", "fieldpack-agent"}, {"corvane/fieldpack", "b1"}};
  // In these brace lists, a list made only of pairs that start with a string becomes an object,
  // and other lists become arrays. That is why the single toleration has one more level of braces
  // than the node selector.
  Json want = {
      {"apiVersion", "apps/v1"},
      {"kind", "DaemonSet"},
      {"metadata",
       {{"name", "fieldpack-agent-b1"},
        {"namespace", "fieldpack"},
        {"ownerReferences",
         {{{"apiVersion", "v1"}, {"kind", "Pod"}, {"name", "fieldpack-manager-x"}, {"uid", "uid-1"}}}}}},
      {"spec",
       {{"selector", {{"matchLabels", labels}}},
        {"template",
         {{"metadata", {{"labels", labels}}},
          {"spec",
           {{"nodeSelector", {{"zone", "a"}}},
            {"tolerations", {{{"key", "k"}, {"operator", "Equal"}, {"value", "v"}, {"effect", "NoSchedule"}}}},
            {"imagePullSecrets", {{{"name", "regcred"}}}},
            {"volumes", {{{"name", "host"}, {"hostPath", {{"path", "/"}}}}}},
            {"containers",
             {{{"name", "agent"},
               {"image", "img:1"},
               {"args", {"/usr/bin/fieldpack-collector.sh"}},
               {"imagePullPolicy", "IfNotPresent"},
               {"securityContext", {{"capabilities", {{"add", {"SYSLOG"}}}}}},
               {"volumeMounts", {{{"name", "host"}, {"mountPath", "/host"}}}},
               {"env",
                {{{"name", "FIELDPACK_HOST_PATH"}, {"value", "/host"}},
                 {{"name", "FIELDPACK_NODE_NAME"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "spec.nodeName"}}}}}},
                 {{"name", "FIELDPACK_MANAGER_URL"}, {"value", "http://10.0.0.5:8080"}},
                 {{"name", "FIELDPACK_COLLECTOR"}, {"value", "lite"}}}}}}}}}}}}},
  };
  EXPECT_EQ(ds, want) << ds.dump(1);

  // Without placement settings or a pull secret those members are left out altogether.
  FieldpackManager bare;
  // Leaves the collector unset too, so its environment entry is expected to have a name and no
  // value.
  bare.BundleName = "b2";
  bare.ImagePullPolicy = "Always";
  Json spec = AgentDaemonSet(&bare).Build("img", "u", managerPod())["spec"]["template"]["spec"];
  EXPECT_FALSE(spec.contains("nodeSelector"));
  EXPECT_FALSE(spec.contains("tolerations"));
  EXPECT_FALSE(spec.contains("imagePullSecrets"));
  // Compares the entire entry, so an empty value member left in it would fail the test.
  EXPECT_EQ(spec["containers"][0]["env"][3], Json({{"name", "FIELDPACK_COLLECTOR"}}));
}

// The brackets keep the colons of an IPv6 address apart from the one before the port.
TEST(Agents, ManagerURLBracketsIPv6) {
  EXPECT_EQ(quillmere::manager::ManagerURL("10.1.2.3"), "http://10.1.2.3:8080");
  EXPECT_EQ(quillmere::manager::ManagerURL("fd00::12"), "http://[fd00::12]:8080");
  EXPECT_EQ(quillmere::manager::ManagerURL("::1"), "http://[::1]:8080");
}

// Covers both operators and each kind of refusal. key1=value1 has no colon and a:b:NoSchedule has
// one too many, so both fail the same two-part check with the same message. a=b=c:NoSchedule
// passes that check and fails at the equals signs.
TEST(Agents, ParseToleration) {
  struct Case {
    std::string in;
    Json want;  // null: an error
    std::string err;
  } cases[] = {
      {"key1=value1:NoSchedule", {{"key", "key1"}, {"operator", "Equal"}, {"value", "value1"}, {"effect", "NoSchedule"}}, ""},
      {"key2:NoExecute", {{"key", "key2"}, {"operator", "Exists"}, {"effect", "NoExecute"}}, ""},
      {":NoSchedule", {{"operator", "Exists"}, {"effect", "NoSchedule"}}, ""},
      {"key1:", {{"key", "key1"}, {"operator", "Exists"}}, ""},
      {"k=v:PreferNoSchedule", {{"key", "k"}, {"operator", "Equal"}, {"value", "v"}, {"effect", "PreferNoSchedule"}}, ""},
      {"key1=value1", nullptr, "missing key/value and effect pair"},
      {"a:b:NoSchedule", nullptr, "missing key/value and effect pair"},
      {"key1=value1:Sometimes", nullptr, "invalid effect: Sometimes"},
      {"a=b=c:NoSchedule", nullptr, "invalid key/value pair a=b=c"},
  };
  for (const auto& c : cases) {
    auto t = quillmere::manager::parseToleration(c.in);
    if (c.want.is_null()) {
      ASSERT_FALSE(t.ok()) << c.in;
      EXPECT_EQ(t.error().Text(), c.err) << c.in;
    } else {
      // The value may be read only when the result is ok, so a failure has to end the test here.
      ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Text();
      EXPECT_EQ(*t, c.want) << c.in;
    }
  }
}

TEST(Agents, TolerationAndSelectorSettings) {
  LogCapture logs;
  FieldpackManager m;
  // Two usable entries and two bad ones, with a space before key2 that has to be removed for the
  // key to match.
  m.TaintToleration = "key1=value1:NoSchedule, key2:NoExecute,key1=value1,a=b=c:NoSchedule";
  auto t = m.getTaintToleration();
  // Stops the test on a wrong count, since the lines below index both elements.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["key"], "key1");
  EXPECT_EQ(t[1]["operator"], "Exists");
  // The spaces are removed from the manager's own setting, while the bad entries stay in it.
  EXPECT_EQ(m.TaintToleration, "key1=value1:NoSchedule,key2:NoExecute,key1=value1,a=b=c:NoSchedule");

  m.NodeSelector = "zone=a,bad,disk=ssd,zone=b";
  auto sel = m.getNodeSelector();
  // The entry "bad" is dropped and the second zone replaces the first.
  EXPECT_EQ(sel, (std::map<std::string, std::string>{{"zone", "b"}, {"disk", "ssd"}}));
  m.NodeSelector = "";
  EXPECT_TRUE(m.getNodeSelector().empty());

  // Read once, after both parsers have run, so the text holds the warnings of both.
  std::string out = logs.Text();
  EXPECT_NE(out.find("level=warning msg=\"Invalid toleration: key1=value1\" error=\"missing key/value and effect pair\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("msg=\"Invalid toleration: a=b=c:NoSchedule\""), std::string::npos) << out;
  EXPECT_NE(out.find("level=warning msg=\"Unable to parse bad\""), std::string::npos) << out;
}

TEST(Agents, WaitForNodes) {
  using namespace std::chrono_literals;
  // A fresh manager has no time-out set, which must give the default.
  EXPECT_EQ(FieldpackManager().timeout(), 30min);
  {
    // A negative time-out ends the wait at once and names every node still expected.
    LogCapture logs;
    FieldpackManager m;
    // The wait raises this to zero, so the test does not depend on real time passing.
    m.NodeTimeout = -1s;
    auto [ch, closeCh] = support::Context::WithCancel(support::Context::Background());
    m.ch = ch;
    m.closeCh = closeCh;
    m.expectedNodes = std::map<std::string, std::string>{{"n1", ""}, {"n2", ""}};
    // n1 reports before the wait begins, so n2 alone may be named in the warnings.
    m.completeNode("n1");
    m.waitNodesCompleted();
    std::string out = logs.Text();
    EXPECT_NE(out.find("Some nodes are timeout, not all node bundles are received."), std::string::npos) << out;
    EXPECT_NE(out.find("level=warning msg=\"Collection timed out for node: n2\""), std::string::npos) << out;
    EXPECT_EQ(out.find("Collection timed out for node: n1"), std::string::npos) << out;
  }
  {
    // The last upload ends a long wait at once.
    LogCapture logs;
    FieldpackManager m;
    m.NodeTimeout = 1h;
    auto [ch, closeCh] = support::Context::WithCancel(support::Context::Background());
    m.ch = ch;
    m.closeCh = closeCh;
    m.expectedNodes = std::map<std::string, std::string>{{"n1", ""}};
    // The delay makes it likely that the main thread is already waiting when the last node
    // reports. The expectations hold in either order.
    std::thread upload([&] {
      std::this_thread::sleep_for(50ms);
      m.completeNode("n1");
    });
    auto start = std::chrono::steady_clock::now();
    m.waitNodesCompleted();
    // The thread uses m by reference, so it has to finish before m goes out of scope.
    upload.join();
    // The bound is generous for slow machines but far below the hour, so reaching the time-out
    // could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_NE(logs.Text().find("All node bundles are received."), std::string::npos);
  }
}
