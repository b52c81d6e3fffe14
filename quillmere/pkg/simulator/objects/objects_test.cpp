// Unit tests of the loader's pure parts: reading bundle YAML back, clean-up and housekeeping per
// kind, and node archives turned into objects.
#include <zip.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "quillmere/pkg/simulator/apis/simulator.quillmere.io/v1/types.h"
#include "quillmere/pkg/simulator/objects/cleanup.h"
#include "quillmere/pkg/simulator/objects/nodezip.h"
#include "quillmere/pkg/simulator/objects/reader.h"
#include "quillmere/pkg/bundle/yaml.h"

namespace quillmere::simulator::objects {
namespace {

using convert::List;
using convert::Map;
using convert::Value;

// The text must yield exactly one object, so a document that was refused, split or dropped shows
// up as a wrong count.
std::shared_ptr<Unstructured> fromYAML(const std::string& text) {
  auto objs = ToObjects(text);
  EXPECT_TRUE(objs.ok()) << objs.error().Text();
  EXPECT_EQ(objs->size(), 1u);
  return objs->front();
}

// Keys come out in sorted order at each level, which is why the expected strings in these tests
// list them alphabetically and not as the YAML does.
std::string json(const Map& m) { return *convert::MarshalJSON(Value(m)); }

// Round trip through ToYAML and ToObjects. Many of these strings mean something else to a YAML
// reader when left plain: "012" can be octal, "1:20" a base 60 number, "yes" a boolean and "<<" a
// merge key. Others would break the syntax, such as "a: b" or "#x".
TEST(Reader, StringsTheWriterLeftPlainOrQuotedComeBackAsTheSameStrings) {
  for (std::string s : {"null", "true", "yes", "on", "012", "0x1F", "1_000", ".5_0", "+.5", "1:20", "~", "<<", "2024-05-01",
                        "1e+06", "", "a: b", "- x", "multi\nline\n", " lead", "#x", "12abc"}) {
    // The kind is needed because ToObjects refuses an object without one.
    support::json::Json doc = {{"kind", "ConfigMap"}, {"apiVersion", "v1"}, {"data", {{"v", s}}}};
    auto u = fromYAML(bundle::ToYAML(doc));
    // As gives null for a value of another type, so a string read back as a number or boolean
    // stops at the assertion below rather than at the comparison.
    const auto* v = u->Object.at("data").As<Map>()->at("v").As<std::string>();
    ASSERT_NE(v, nullptr) << "not a string: " << s;
    EXPECT_EQ(*v, s);
  }
}

// 1.234567e+06 has no fraction left and comes back as the integer 1234567, while 1.5 stays a
// fraction. The quoted "42" stays a string beside the plain 42, and the timestamp is kept as text.
TEST(Reader, PlainScalarsFollowTheWriterRules) {
  auto u = fromYAML("kind: X\napiVersion: v1\na: 1.234567e+06\nb: 1.5\nc: null\nd: true\ne: 42\nf: \"42\"\ng: 2024-05-01T09:30:00Z\n");
  EXPECT_EQ(json(u->Object),
            R"({"a":1234567,"apiVersion":"v1","b":1.5,"c":null,"d":true,"e":42,"f":"42","g":"2024-05-01T09:30:00Z","kind":"X"})");
}

TEST(Reader, ListsGiveTheirItemsAndDocumentsAreSplit) {
  auto objs = ToObjects(
      "apiVersion: v1\nkind: List\nitems:\n- kind: Pod\n  apiVersion: v1\n  metadata: {name: a}\n- metadata: {name: b}\n"
      "---\n---\n{}\n---\nkind: Service\napiVersion: v1\nmetadata: {name: c}\n");
  ASSERT_TRUE(objs.ok()) << objs.error().Text();
  // The List gives two items, the empty documents and the "{}" give nothing, and the Service is
  // the third.
  ASSERT_EQ(objs->size(), 3u);
  EXPECT_EQ((*objs)[0]->GetName(), "a");
  EXPECT_EQ((*objs)[1]->GetKind(), "");  // "List" less its suffix is empty: the item keeps no kind
  EXPECT_EQ((*objs)[2]->GetKind(), "Service");
  EXPECT_TRUE(ToObjects("").ok());
  EXPECT_TRUE(ToObjects("")->empty());
  // Outside a list a missing kind is an error, unlike the list item above that merely ends up
  // without one.
  auto missing = ToObjects("apiVersion: v1\nmetadata: {name: x}\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("Object 'Kind' is missing"), std::string::npos);
  EXPECT_FALSE(ToObjects("kind: [unclosed\n").ok());
}

// Covers what a directory of a bundle may hold besides plain files. A reader that blocked on one
// of them would hang the test instead of failing it.
TEST(Reader, OnlyRegularFilesAreReadAndNothingWaits) {
  auto dir = std::filesystem::temp_directory_path() / ("reader-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ok.yaml") << "kind: ConfigMap\nmetadata: {name: a}\n";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo((dir / "fifo.yaml").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir.yaml");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = (dir / "sock.yaml").string();
  // addr was zeroed and the last byte is left out of the copy, so the path stays terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  // Binding is what creates the socket file on disk.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket has its own text because open itself fails on it, whereas the FIFO and the
  // directory are turned away for their file type.
  struct Case {
    const char* file;
    const char* error;  // empty: read
  } cases[] = {
      {"ok.yaml", ""},
      {"fifo.yaml", "not a regular file"},
      {"dir.yaml", "not a regular file"},
      {"sock.yaml", "no such device or address"},
      {"missing.yaml", "no such file or directory"},
  };
  for (const auto& c : cases) {
    std::string path = (dir / c.file).string();
    auto objs = GenerateObjects(path);
    if (!*c.error) {
      ASSERT_TRUE(objs.ok()) << objs.error().Text();
      EXPECT_EQ(objs->size(), 1u);
      continue;
    }
    ASSERT_FALSE(objs.ok()) << c.file;
    // The path must be part of the message, so that the user can tell which file of a bundle is at
    // fault.
    EXPECT_NE(objs.error().Text().find(path), std::string::npos) << objs.error().Text();
    EXPECT_NE(objs.error().Text().find(c.error), std::string::npos) << objs.error().Text();
  }
  ::close(s);
  std::filesystem::remove_all(dir);
}

TEST(Reader, ObjectsTheAPIServerCannotTakeAreRefusedWithTheirName) {
  // One byte over the limit in the value alone, so the object is too large whatever its other
  // fields add.
  std::string big(MaxObjectBytes() + 1, 'x');
  std::string text = "apiVersion: v1\nitems:\n"
                     "- metadata: {name: before, namespace: shop}\n"
                     "- data: {blob: " + big + "}\n  metadata: {name: big, namespace: shop}\n"
                     "- metadata: {name: after, namespace: shop}\n"
                     "kind: ConfigMapList\n";
  Refused refused;
  auto objs = ToObjects(text, &refused);
  ASSERT_TRUE(objs.ok()) << objs.error().Text();
  // The neighbours on both sides survive, which shows that a refusal does not end the list.
  ASSERT_EQ(objs->size(), 2u);
  EXPECT_EQ((*objs)[0]->GetName(), "before");
  EXPECT_EQ((*objs)[1]->GetName(), "after");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Name, "big");
  EXPECT_EQ(refused[0].Namespace, "shop");
  // The kind comes from ConfigMapList less its "List" suffix, and the core group is empty, hence
  // the leading slash.
  EXPECT_EQ(refused[0].GVK, "/v1, Kind=ConfigMap");
  EXPECT_EQ(refused[0].Error, "line 4: object larger than 3145728 bytes, the API server's request limit");

  // A value far beyond the limit is not read whole: the read stops there, keeping what came first.
  refused.clear();
  // The value is 20 MiB against a limit of 3 MiB. metadata stands before data in the second
  // document, so the name is already known when reading stops.
  objs = ToObjects("kind: ConfigMap\nmetadata: {name: first}\n---\nkind: ConfigMap\nmetadata: {name: huge}\ndata: {x: " +
                       std::string(std::size_t{20} << 20, 'y') + "}\n",
                   &refused);
  ASSERT_TRUE(objs.ok()) << objs.error().Text();
  ASSERT_EQ(objs->size(), 1u);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Name, "huge");
  EXPECT_NE(refused[0].Error.find("the rest of the file is not read"), std::string::npos) << refused[0].Error;
}

// Traces the clean-up rules on one object. resourceVersion goes from the metadata and from the map
// inside a list. The annotation "null" goes and leaves an empty map, and spec.value goes, but
// spec.key keeps its "null". The mixed list loses 3 and "s" and keeps its map, while the lists of
// plain strings and numbers stay whole, "null" included.
TEST(Cleanup, NullStringsResourceVersionsAndLists) {
  auto u = fromYAML(R"(kind: X
apiVersion: v1
metadata: {name: a, resourceVersion: "5", annotations: {x: "null"}}
spec:
  key: "null"
  value: "null"
  strings: ["a", "null"]
  mixed: [{resourceVersion: "1", name: m, other: "null"}, 3, "s"]
  numbers: [1, 2]
)");
  ASSERT_FALSE(cleanupObjects(u->Object));
  EXPECT_EQ(json(u->Object),
            R"({"apiVersion":"v1","kind":"X","metadata":{"annotations":{},"name":"a"},"spec":{"key":"null","mixed":[{"name":"m"}],"numbers":[1,2],"strings":["a","null"]}})");
}

// fails comes last and has a default, so rows that expect success can end after want.
struct HousekeepingCase {
  const char* name;
  const char* yaml;
  const char* want;  // JSON after clean-up and housekeeping, or the start of the error text
  bool fails = false;
};

const HousekeepingCase kHousekeeping[] = {
    {"job", R"(kind: Job
apiVersion: batch/v1
metadata: {name: j, labels: {controller-uid: abc, job-name: j}}
spec: {selector: {matchLabels: {controller-uid: abc}}, template: {metadata: {labels: {controller-uid: abc}}, spec: {}}}
)",
     R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"labels":{"job-name":"j","simulator.quillmere.io/controller-uid":"abc"},"name":"j"},"spec":{"template":{"metadata":{},"spec":{}}}})"},
    {"core event", R"(kind: Event
apiVersion: v1
metadata: {name: e, creationTimestamp: "2023-05-01T10:00:00Z", resourceVersion: "3"}
count: 3
firstTimestamp: x
lastTimestamp: y
source: {component: kubelet}
series: {count: 2}
reportingInstance: keep
eventTime: "null"
)",
     R"({"action":"sim-generated","apiVersion":"v1","eventTime":"2023-05-01T10:00:00.000000Z","kind":"Event","metadata":{"annotations":{"simulator.quillmere.io/creationTimestamp":"2023-05-01T10:00:00Z"},"creationTimestamp":"2023-05-01T10:00:00Z","name":"e"},"reportingController":"sim-generated","reportingInstance":"keep"})"},
    {"events.k8s.io event", R"(kind: Event
apiVersion: events.k8s.io/v1
metadata: {name: e}
deprecatedFirstTimestamp: a
deprecatedLastTimestamp: b
deprecatedCount: 1
deprecatedSource: {component: x}
series: {count: 2}
eventTime: "2023-05-01T12:00:00.5+02:00"
reportingController: c
reportingInstance: i
action: a
)",
     R"({"action":"a","apiVersion":"events.k8s.io/v1","eventTime":"2023-05-01T12:00:00.5+02:00","kind":"Event","metadata":{"name":"e"},"reportingController":"c","reportingInstance":"i"})"},
    {"event time from an offset", "kind: Event\napiVersion: v1\nmetadata: {name: e, creationTimestamp: \"2023-05-01T12:00:00.25+02:00\"}\n",
     R"({"action":"sim-generated","apiVersion":"v1","eventTime":"2023-05-01T12:00:00.250000+02:00","kind":"Event","metadata":{"annotations":{"simulator.quillmere.io/creationTimestamp":"2023-05-01T12:00:00.25+02:00"},"creationTimestamp":"2023-05-01T12:00:00.25+02:00","name":"e"},"reportingController":"sim-generated","reportingInstance":"sim-generated"})"},
    {"bad creation time", "kind: Event\napiVersion: v1\nmetadata: {name: e, creationTimestamp: yesterday}\n", "parsing time \"yesterday\"",
     true},
    {"ingress", R"(kind: Ingress
apiVersion: extensions/v1beta1
metadata: {name: i}
spec:
  rules:
  - host: a
    http: {paths: [{path: /, backend: {serviceName: web, servicePort: 80, resource: x}}]}
  - host: b
)",
     R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress","metadata":{"name":"i"},"spec":{"rules":[{"host":"a","http":{"paths":[{"backend":{"service":{"name":"web","port":{"number":80}}},"path":"/"}]}},{"host":"b","http":{"paths":[]}}]}})"},
    {"ingress without rules", "kind: Ingress\napiVersion: extensions/v1beta1\nmetadata: {name: i}\n",
     R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress","metadata":{"name":"i"},"spec":{"rules":[]}})"},
    {"ingress named port", R"(kind: Ingress
apiVersion: extensions/v1beta1
metadata: {name: i}
spec: {rules: [{http: {paths: [{backend: {serviceName: web, servicePort: http}}]}}]}
)",
     ".backend.servicePort accessor error: http is of the type string, expected int64", true},
    {"ingress of networking.k8s.io", "kind: Ingress\napiVersion: networking.k8s.io/v1\nmetadata: {name: i}\nspec: {rules: [x]}\n",
     R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress","metadata":{"name":"i"},"spec":{"rules":["x"]}})"},
    {"block device", "kind: BlockDevice\napiVersion: x.io/v1\nmetadata: {name: b}\nspec: {fileSystem: {mountPoint: \"\"}}\n",
     R"({"apiVersion":"x.io/v1","kind":"BlockDevice","metadata":{"name":"b"},"spec":{"fileSystem":{"mountPoint":""}},"status":{"deviceStatus":{"fileSystem":{"mountPoint":"null","type":"null"}}}})"},
    {"block device bad type", "kind: BlockDevice\napiVersion: x.io/v1\nmetadata: {name: b}\nspec: {fileSystem: {mountPoint: 3}}\n",
     "unable to fetch fields spec.fileSystem.mountPoint from object", true},
    {"load balancer", "kind: LoadBalancer\napiVersion: x.io/v1\nmetadata: {name: l}\nspec: {listeners: [{port: 1}, {name: \"null\", port: 2}, {name: a}]}\n",
     R"({"apiVersion":"x.io/v1","kind":"LoadBalancer","metadata":{"name":"l"},"spec":{"listeners":[{"name":"null","port":1},{"name":"null","port":2},{"name":"a"}]}})"},
    {"load balancer listeners not a list", "kind: LoadBalancer\napiVersion: x.io/v1\nmetadata: {name: l}\nspec: {listeners: 3}\n",
     "unable to assert listeners interface as []interface{}", true},
    {"load balancer listener not a map", "kind: LoadBalancer\napiVersion: x.io/v1\nmetadata: {name: l}\nspec: {listeners: [a]}\n",
     "unable to assert listener into a map[string]interface{}", true},
    {"secret", "kind: Secret\napiVersion: v1\nmetadata: {name: s, managedFields: [{manager: m}]}\n",
     R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"}})"},
    {"crd", "kind: CustomResourceDefinition\napiVersion: apiextensions.k8s.io/v1\nmetadata: {name: c}\nspec: {conversion: {strategy: None}, group: g}\n",
     R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","metadata":{"name":"c"},"spec":{"group":"g"}})"},
    {"apiservice", "kind: APIService\napiVersion: x/v1\nmetadata: {name: a}\nspec: {service: {name: s}, caBundle: x, insecureSkipTLSVerify: true, group: g}\n",
     R"({"apiVersion":"x/v1","kind":"APIService","metadata":{"name":"a"},"spec":{"group":"g"}})"},
    {"no creation time", "kind: ConfigMap\napiVersion: v1\nmetadata: {name: c}\n",
     R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})"},
    {"annotation not a string", "kind: ConfigMap\napiVersion: v1\nmetadata: {name: c, annotations: {a: 1}}\n",
     ".metadata.annotations accessor error: contains non-string value", true},
};

TEST(Housekeeping, PerKind) {
  for (const auto& c : kHousekeeping) {
    // Adds the row's name to any failure, since the rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto u = fromYAML(c.yaml);
    // Clean-up runs before housekeeping, the order ApplyObjects uses, so the expected JSON is what
    // would be posted.
    ASSERT_FALSE(cleanupObjects(u->Object));
    auto err = objectHousekeeping(*u);
    if (c.fails) {
      ASSERT_TRUE(err);
      // rfind with position 0 matches only at the start, so want must begin the error text but
      // need not be all of it.
      EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(json(u->Object), c.want);
    }
  }
}

// Gives each test an empty bundle directory, removed afterwards with its archives. The process id
// in its name keeps test programs running at the same time apart.
class NodeZip : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("nodezip_test_" + std::to_string(::getpid()));
    // The archives go under "nodes" because generateNodeZipList searches there below the bundle
    // path.
    std::filesystem::create_directories(dir_ / "nodes");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes an archive; an entry whose name ends in "/" is a folder.
  std::string makeZip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string path = (dir_ / "nodes" / name).string();
    int err = 0;
    // ZIP_TRUNCATE empties an archive left under the same name, so old entries cannot mix with the
    // new ones.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    for (const auto& [n, content] : entries) {
      if (n.back() == '/') {
        zip_dir_add(z, n.c_str(), 0);
        continue;
      }
      // libzip reads the buffer only in zip_close, so it needs a copy that lasts until then. The
      // final argument 1 of zip_source_buffer makes libzip release it with free, hence malloc and
      // not new. The extra byte keeps the allocation above zero for empty content.
      auto* copy = static_cast<char*>(std::malloc(content.size() + 1));
      std::memcpy(copy, content.data(), content.size());
      zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
      zip_file_add(z, n.c_str(), src, 0);
    }
    // The file is written here, so the path is of no use to a reader before this succeeds.
    EXPECT_EQ(zip_close(z), 0);
    return path;
  }

  std::filesystem::path dir_;
};

// The folder entries carry "logs/" and "configs/" in their names too, so this also shows that they
// become neither containers nor configuration files.
TEST_F(NodeZip, PodAndNodeConfigOfAnArchive) {
  auto path = makeZip("worker-1.zip", {{"worker-1/", ""},
                                       {"worker-1/logs/", ""},
                                       {"worker-1/configs/", ""},
                                       {"worker-1/logs/kubelet.log", "k1\n"},
                                       {"worker-1/configs/kubelet.conf", "maxPods: 110\n"},
                                       {"worker-1/logs/containerd.log", "c1\n"}});
  auto objs = walkZipFiles(path);
  ASSERT_TRUE(objs.ok()) << objs.error().Text();
  // The object pointers are of the base type, so the cast also checks which concrete type was
  // built.
  auto pod = std::dynamic_pointer_cast<Unstructured>(objs->pod);
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->GetName(), "worker-1");
  EXPECT_EQ(pod->GetNamespace(), "fieldpack-node-info");
  Map& spec = *pod->Object.at("spec").As<Map>();
  EXPECT_EQ(*spec.at("nodeName").As<std::string>(), "worker-1");
  // Containers follow the order of the entries in the archive, not the alphabet, and the
  // configuration file between the two logs leaves no gap.
  EXPECT_EQ(json(Map{{"c", spec.at("containers")}}), R"({"c":[{"image":"noimage","name":"kubelet"},{"image":"noimage","name":"containerd"}]})");
  Map& status = *pod->Object.at("status").As<Map>();
  EXPECT_EQ(*status.at("phase").As<std::string>(), "Running");
  EXPECT_EQ(status.at("conditions").As<List>()->size(), 4u);
  // One status per container, so this has to match the two containers above.
  EXPECT_EQ(status.at("containerStatuses").As<List>()->size(), 2u);
  auto cfg = std::dynamic_pointer_cast<apis::v1::NodeConfig>(objs->nodeConfig);
  // Spec can be absent, so it is tested before it is dereferenced.
  ASSERT_TRUE(cfg && cfg->Spec);
  ASSERT_EQ(cfg->Spec->size(), 1u);
  // A configuration file keeps its full entry name, unlike a container, which is named after the
  // last path part alone.
  EXPECT_EQ((*cfg->Spec)[0].FileName, "worker-1/configs/kubelet.conf");
  EXPECT_EQ((*cfg->Spec)[0].Content, "maxPods: 110\n");

  auto list = generateNodeZipList(dir_.string());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, std::vector<std::string>{path});
  // The cut is at the first ".zip" or ".log", so whatever follows the suffix, such as ".bak" or a
  // rotation number, is dropped as well.
  EXPECT_EQ(NodeNameOf("/b/nodes/worker-1.zip.bak"), "worker-1");
  EXPECT_EQ(ContainerNameOf("logs/app.log.1"), "app");
}

// Having no logs is not an error: the pod pointer stays null and the NodeConfig is still
// delivered.
TEST_F(NodeZip, ConfigsOnlyGivesNoPod) {
  auto objs = walkZipFiles(makeZip("n2.zip", {{"configs/a.conf", "x"}}));
  ASSERT_TRUE(objs.ok());
  EXPECT_FALSE(objs->pod);
  EXPECT_TRUE(objs->nodeConfig);
}

TEST_F(NodeZip, OversizedConfigEntryFailsByNameWithoutInflatingIt) {
  // 64 MiB of zeros compress to a few dozen KiB; reading must stop at the limit, not inflate it all.
  std::string big(std::size_t{64} << 20, '\0');
  auto path = makeZip("bomb.zip", {{"n/configs/huge.conf", big}});
  // The 64 MiB are released before the archive is walked, so they do not add to the memory used
  // while reading.
  big.clear();
  big.shrink_to_fit();
  auto objs = walkZipFiles(path);
  // An entry over the 1 MiB entry limit fails the call itself. Entries that are each small enough
  // but too large together would instead succeed with the NodeConfig listed in refused.
  ASSERT_FALSE(objs.ok());
  EXPECT_NE(objs.error().Text().find("n/configs/huge.conf"), std::string::npos) << objs.error().Text();
  EXPECT_NE(objs.error().Text().find("too large"), std::string::npos);
}

TEST_F(NodeZip, MissingFolderAndBrokenArchive) {
  // A bundle without the folder is reported as an error and not as an empty list.
  auto none = generateNodeZipList((dir_ / "elsewhere").string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text().rfind("error during dir walk: lstat ", 0), 0u);
  // This is a regular file, so opening it works and the failure comes from libzip, which finds no
  // archive structure in it.
  std::ofstream(dir_ / "nodes" / "bad.zip") << "not a zip";
  auto bad = walkZipFiles((dir_ / "nodes" / "bad.zip").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("error opening zip file ", 0), 0u);
}

}  // namespace
}  // namespace quillmere::simulator::objects
