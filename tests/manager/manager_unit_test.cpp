// Unit tests of the manager core: phase rules and progress, settings check, exclusions, state
// store, node completion, archive check, and the environment defaults of the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "quillmere/cmd/root.h"
#include "quillmere/pkg/manager/manager.h"
#include "quillmere/pkg/manager/server.h"
#include "quillmere/pkg/utils/env.h"
#include "tests/testsupport/tempdir.h"

using quillmere::manager::FieldpackManager;
using quillmere::manager::GroupResource;
using support::Error;

namespace {

using tests::TempDir;

// The environment belongs to the whole process, so the destructor puts the saved value back, or
// unsets the variable if it had none. Without that, one test's setting would leak into the next.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    // The text is copied into old before setenv runs, because setenv may replace the storage that
    // getenv's pointer refers to.
    if (const char* o = getenv(name.c_str())) old = o;
    // A null value means unset and "" means set but empty. The tests below rely on the two being
    // different inputs.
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
    // Indexed like names below, so fail[3] makes the prometheus phase return an error.
    std::vector<bool> fail;  // per phase: init, cluster, node, prometheus, package, done
    // Six phases give whole-number steps of 100/6, rounded down: 16, 33, 50, 66, 83, 100. A full
    // run therefore records seven values. When phase 1 fails, the list ends 16, 16, because a
    // phase that stops the run does not advance the progress.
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
      // The index is captured by value because the phases run only after this loop has ended. The
      // other captures are references to locals that outlive runAllPhases.
      phases.push_back({names[i], [&, i] {
                          seen.push_back(m.status.Get().Progress);
                          EXPECT_EQ(m.status.Get().Phase, names[i]);
                          return c.fail[static_cast<size_t>(i)] ? Error::New("boom") : Error();
                        }});
    }
    // The three lists follow different failure rules: an error in the first or the last list ends
    // the run, while one in the middle list is passed over and the next phase still starts.
    Error err = m.runAllPhases({phases[0], phases[1], phases[2]}, {phases[3]}, {phases[4], phases[5]});
    auto s = m.status.Get();
    seen.push_back(s.Progress);
    EXPECT_EQ(seen, c.progress) << c.name;
    EXPECT_EQ(s.Phase, c.finalPhase) << c.name;
    // The "optional fails" row expects no error flag and an empty message here, although its
    // prometheus phase returned "boom".
    EXPECT_EQ(s.Error, c.error) << c.name;
    EXPECT_EQ(s.ErrorMessage, c.error ? "boom" : "") << c.name;
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.name;
  }
}

// The hooks stand in for the real collectors, so both phases run without a cluster. An Error
// converts to true when it holds a failure, hence EXPECT_FALSE means that the phase succeeded.
TEST(Phases, NodeBundleFailureOnlyLogged) {
  FieldpackManager m;
  m.hooks.collectNodeBundles = [] { return Error::New("no nodes are found"); };
  EXPECT_FALSE(m.phaseCollectNodeBundles());
  m.hooks.generateClusterBundle = [](const std::string&) -> support::Result<std::string> {
    return Error::New("cannot get deployed namespace");
  };
  // The cluster phase, unlike the node phase, passes the hook's error on and puts its own prefix
  // before it.
  EXPECT_EQ(m.phaseCollectClusterBundle().Text(), "fail to generate cluster bundle: cannot get deployed namespace");
  m.hooks.generateClusterBundle = [](const std::string&) -> support::Result<std::string> { return std::string("fieldpack_u_t.zip"); };
  EXPECT_FALSE(m.phaseCollectClusterBundle());
  // The name returned by the hook is what bundleFileName reports afterwards.
  EXPECT_EQ(m.bundleFileName(), "fieldpack_u_t.zip");
}

// The rows fill in one more setting at a time, so each message shows which check comes next. The
// second row has every other setting filled, which proves that a list holding one empty namespace
// counts as no namespace.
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
    // Entries are split at the first dot into resource and group: "a.b.c" becomes group "b.c",
    // resource "a", and "x." becomes "x" with an empty group. The entries "" and "." name no
    // resource and are dropped.
    m.ExcludeResourceList = {"settings.grp", "secrets", "", ".", "a.b.c", "x."};
    m.BundleCollectors = {"marrowby"};
    EXPECT_EQ(m.phaseInit().Text(), c.want);
    // The given collector keeps its place, and the two standard ones are appended. This holds
    // although phaseInit returns an error in every row, so the lists are filled even when the
    // settings are refused.
    EXPECT_EQ(m.BundleCollectors, (std::vector<std::string>{"marrowby", "cluster", "default"}));
    // The first secrets entry is added by the manager itself. The one from the list follows in its
    // own position, so duplicates are kept.
    EXPECT_EQ(m.ExcludeResources, (std::vector<GroupResource>{
                                      {"", "secrets"}, {"grp", "settings"}, {"", "secrets"}, {"b.c", "a"}, {"", "x"}}));
    EXPECT_FALSE(m.hasContext);
  }
}

// The first block leaves OutputDir empty and expects a folder derived from TMPDIR; the second sets
// OutputDir to a path that cannot be created.
TEST(Init, WorkingFolder) {
  TempDir tmp;
  {
    EnvVar t("TMPDIR", tmp.path().c_str());
    FieldpackManager m;
    m.Namespaces = {"ns"};
    m.BundleName = "b";
    m.ManagerPodIP = "10.0.0.1";
    m.ImageName = "img";
    m.ImagePullPolicy = "IfNotPresent";
    ASSERT_FALSE(m.check());
    EXPECT_EQ(m.OutputDir, tmp.path() + "/quillmere");
    // The check has a side effect: it creates the bundle folder below OutputDir, including the
    // missing parents.
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() + "/quillmere/bundle"));
  }
  {
    EnvVar t("TMPDIR", "");
    FieldpackManager m;
    m.Namespaces = {"ns"};
    m.BundleName = "b";
    m.ManagerPodIP = "10.0.0.1";
    m.ImageName = "img";
    m.ImagePullPolicy = "IfNotPresent";
    m.OutputDir = tmp.path() + "/file/out";
    // The temporary stream closes at the end of this statement, leaving a regular file where a
    // parent folder is needed. The error then names that parent, not the full OutputDir.
    std::ofstream(tmp.path() + "/file") << "x";
    EXPECT_EQ(m.check().Text(), "mkdir " + tmp.path() + "/file: not a directory");
  }
}

// The store answers for the single namespace and bundle name it was made with, and the state
// starts as "generating". Other keys give a not-found error rather than an empty result.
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
  // The context serves as a one-time signal: closeCh cancels it, and ch.Done() tells whether that
  // has happened.
  auto [ch, closeCh] = support::Context::WithCancel(support::Context::Background());
  m.ch = ch;
  m.closeCh = closeCh;
  // From here on completions count. Each known name is taken out of the map, and the signal fires
  // when the map runs empty: n1 leaves n2 outstanding, so ch stays open until n2 completes.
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
  std::string bad = tmp.path() + "/bad.zip";
  // The stream is a temporary, so its content is flushed and the file closed before
  // verifyNodeBundle opens it.
  std::ofstream(bad) << "not a zip archive";
  EXPECT_EQ(quillmere::manager::verifyNodeBundle(bad).Text(), "zip: not a valid zip file");
  std::string empty = tmp.path() + "/empty.zip";
  std::ofstream(empty).flush();
  EXPECT_EQ(quillmere::manager::verifyNodeBundle(empty).Text(), "zip: not a valid zip file");
  // Only the presence of an error is checked for a missing file, not its text.
  EXPECT_TRUE(quillmere::manager::verifyNodeBundle(tmp.path() + "/missing.zip"));
  std::string good = tmp.path() + "/good.zip";
  // The archive is made by the system's zip program, so the test needs a shell and zip on the
  // PATH.
  ASSERT_EQ(std::system(("cd " + tmp.path() + " && echo hi > f && zip -q good.zip f").c_str()), 0);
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
    // A variable that is set but empty gives one empty element, while an unset one gives an empty
    // list. Blanks are kept, and each trailing comma adds an empty element, so "a,," yields three.
    std::vector<std::string> want;
  } lists[] = {{"", {""}}, {"a,b", {"a", "b"}}, {"a, b", {"a", " b"}}, {"a,,", {"a", "", ""}}};
  for (const auto& c : lists) {
    EnvVar v("QM_TEST_LIST", c.value);
    EXPECT_EQ(getEnvStringSlice("QM_TEST_LIST"), c.want) << c.value;
  }
  using namespace std::chrono_literals;
  // Units can be combined and a sign is accepted. Text that does not parse, including a bare
  // number without a unit, gives zero instead of an error.
  EXPECT_EQ(parseDurationString("5m"), 5min);
  EXPECT_EQ(parseDurationString("1h30m"), 90min);
  EXPECT_EQ(parseDurationString("-5s"), -5s);
  EXPECT_EQ(parseDurationString("5 minutes"), 0s);
  EXPECT_EQ(parseDurationString(""), 0s);
  EXPECT_EQ(parseDurationString("5"), 0s);

  // Unset and empty variables take the fallback. "False" with a true fallback shows that a
  // recognised value overrides it, and "tRUE" shows that not every mix of upper and lower case is
  // recognised.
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
  // The length is asserted first because the index and back() below need it. A UTC time such as
  // 2024-05-06T07:08:09Z has 10 date characters, the T at index 10, 8 time characters and the Z.
  ASSERT_EQ(now.size(), 20u) << now;
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

namespace {

// Collects one answer of a handler.
class FakeWriter : public quillmere::manager::httpd::Response {
 public:
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  void SetHeader(std::string_view n, std::string_view v) override { headers[std::string(n)] = std::string(v); }
  void WriteHeader(int s) override {
    // The first status wins, as in HTTP, where the status line can be sent only once. A Write
    // before any WriteHeader settles it at 200.
    if (!status) status = s;
  }
  support::Error Write(std::string_view d) override {
    if (!status) status = 200;
    body.append(d);
    return {};
  }
  // Streamed data goes through Write and lands in the same body, so a test need not know which of
  // the two the handler used.
  boost::asio::awaitable<support::Error> Stream(std::string_view d) override { co_return Write(d); }
};

// Runs a handler to its end on a loop of its own.
void run(boost::asio::awaitable<void> handler) {
  // ioc.run() returns once no work is left, so the handler has finished before the caller looks at
  // the writer. The detached token discards the completion result, which means a test judges a
  // handler by what it wrote.
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, std::move(handler), boost::asio::detached);
  ioc.run();
}

// The node name goes straight into the route variables, so names with slashes or a NUL byte reach
// the handler without any path parsing in between.
quillmere::manager::httpd::Request upload(std::string name, std::string body) {
  quillmere::manager::httpd::Request r;
  r.method = "POST";
  r.vars["nodeName"] = std::move(name);
  auto data = std::make_shared<std::string>(std::move(body));
  // Each call hands out at most n bytes and removes them from the shared string, so a further call
  // continues where the last one stopped. A result of 0 marks the end of the body. The captures
  // live in the request's own function object, so the request must outlive the read.
  r.readBody = [data](char* buf, size_t n) -> boost::asio::awaitable<support::Result<size_t>> {
    size_t k = std::min(n, data->size());
    std::memcpy(buf, data->data(), k);
    data->erase(0, k);
    co_return k;
  };
  return r;
}

}  // namespace

TEST(HTTP, NodeNamesThatAreNotOneFileName) {
  TempDir tmp;
  FieldpackManager m;
  m.OutputDir = tmp.path() + "/out";
  quillmere::manager::HttpServer server(support::Context(), &m);
  // The NUL case is built with an explicit length of 3, since a plain literal would end at the
  // NUL. The message shows that byte as \x00, and JSON doubles the backslash.
  struct {
    std::string name;
    const char* body;
  } cases[] = {
      {"", R"({"errors":["empty node name"]})"},
      {".", R"({"errors":["invalid node name \".\""]})"},
      {"..", R"({"errors":["invalid node name \"..\""]})"},
      {"a/b", R"({"errors":["invalid node name \"a/b\""]})"},
      {"../../etc/x", R"({"errors":["invalid node name \"../../etc/x\""]})"},
      {std::string("a\0b", 3), R"({"errors":["invalid node name \"a\\x00b\""]})"},
  };
  for (const auto& c : cases) {
    FakeWriter w;
    auto r = upload(c.name, "data");
    run(server.createNodeBundle(w, r));
    EXPECT_EQ(w.status, 400) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
  // Nothing reached the file system, not even the nodes folder.
  EXPECT_FALSE(std::filesystem::exists(m.OutputDir));
}

TEST(HTTP, UploadAnswers) {
  TempDir tmp;
  FieldpackManager m;
  m.OutputDir = tmp.path();
  quillmere::manager::HttpServer server(support::Context(), &m);
  ASSERT_EQ(std::system(("cd " + tmp.path() + " && echo hi > f && zip -q good.zip f").c_str()), 0);
  std::ifstream in(tmp.path() + "/good.zip", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  m.expectedNodes = std::map<std::string, std::string>{{"node-1", ""}};
  FakeWriter bad;
  auto r1 = upload("node-1", "not a zip");
  run(server.createNodeBundle(bad, r1));
  std::string file = tmp.path() + "/bundle/nodes/node-1.zip";
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"errors":["fail to verify file )" + file + R"(: zip: not a valid zip file"]})");
  EXPECT_TRUE(std::filesystem::exists(file));
  // A refused archive leaves its node expected, so the node can upload again; the file already
  // written stays on disk until then.
  EXPECT_EQ(m.expectedNodes->size(), 1u);
  // The folder mode is 0775 less the process umask, for example 0755 under umask 022. The umask
  // can be read only by setting it, so the lambda sets 0 and restores the old value at once.
  EXPECT_EQ(std::filesystem::status(tmp.path() + "/bundle/nodes").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0775 & ~[] { mode_t u = umask(0); umask(u); return u; }()));

  FakeWriter good;
  auto r2 = upload("node-1", zip);
  run(server.createNodeBundle(good, r2));
  EXPECT_EQ(good.status, 201);
  EXPECT_EQ(good.body, "");
  EXPECT_TRUE(m.expectedNodes->empty());
  // The second upload replaces the rejected content instead of adding to it.
  EXPECT_EQ(std::filesystem::file_size(file), zip.size());

  // A bundle folder that cannot be made is a server error.
  std::filesystem::remove_all(tmp.path() + "/bundle");
  std::ofstream(tmp.path() + "/bundle") << "a file";
  FakeWriter broken;
  auto r3 = upload("node-2", zip);
  run(server.createNodeBundle(broken, r3));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, R"({"errors":["fail to create directory )" + tmp.path() + "/bundle/nodes: mkdir " + tmp.path() +
                             R"(/bundle: not a directory"]})");
}

TEST(HTTP, EscapedPaths) {
  using quillmere::manager::httpd::EscapedPath;
  // Valid escapes pass through with their letter case unchanged, so an encoded slash does not turn
  // into a separator. Characters not allowed in a path are encoded, and a broken escape such as
  // %zz or %4 is an error.
  struct {
    const char* in;
    const char* want;  // nullptr: rejected
  } esc[] = {{"/nodes/a%2Fb", "/nodes/a%2Fb"}, {"/nodes/a%2fb", "/nodes/a%2fb"}, {"/nodes/q\"x", "/nodes/q%22x"},
             {"/nodes/a b", "/nodes/a%20b"},  {"/nodes/%zz", nullptr},          {"/nodes/%4", nullptr},
             {"/x!$&'()*+,;=:@", "/x!$&'()*+,;=:@"}, {"/nodes/%00", "/nodes/%00"}};
  for (const auto& c : esc) {
    auto got = EscapedPath(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}
