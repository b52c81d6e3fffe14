/*
 * Checks object validation through the exact text and order of the errors it yields. The main test
 * keeps its cases in a table: a resource path is resolved to a registry entry, the object is
 * validated against that entry, and the joined errors are compared with the expected text. The
 * other tests check how an error list becomes a 422 Status, that a huge pod yields a bounded list,
 * and the name rules on their own. Each test that needs a resource builds its own registry, so the
 * definition added for the table stays inside that test.
 */
#include "kubeapi/validation/validation.h"

#include <gtest/gtest.h>

#include "kubeapi/validation/names.h"

namespace kubeapi::validation {
namespace {

using nlohmann::json;

// Joins the errors with line breaks, none before the first, so an empty list gives the empty text
// that stands for a passing object. Since nothing is sorted or merged here, order and repeats show
// up in the comparison.
std::string texts(const ErrorList& errs) {
  std::string out;
  for (const auto& e : errs) out += (out.empty() ? "" : "\n") + e.Text();
  return out;
}

// The members of extra are merged into the spec with update, so a containers member there would
// replace the first argument rather than add to it. The fixed name "p" keeps the metadata valid,
// which leaves only spec errors in the result.
json pod(json containers, json extra = json::object()) {
  json spec = {{"containers", std::move(containers)}};
  spec.update(extra);
  return {{"metadata", {{"name", "p"}}}, {"spec", spec}};
}

// Compared byte for byte, so the doubled space before "or" is part of the expected text and must
// stay.
const std::string kLabelMsg =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end with "
    "an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')";

// Some rows pin down more than their label says. The annotation values are 204800 and 61440 bytes:
// neither alone passes the limit of 262144, but their sum of 266240 does. Container names share
// one set across containers, init containers and ephemeral containers, and the later holder of a
// name gets the error. The definition whose spec.names is a plain text, not a map, must still end
// in the ordinary name error. A clusterrole may be called "system:Admin" while a configmap may not
// be called "Bad", because the syntax depends on the resource.
TEST(Validate, ObjectsAndTheirErrors) {
  registry::Registry reg;
  // The smallest container that passes: a name and an image. Rows built from it therefore show
  // only the errors of what they add.
  json app = {{"name", "app"}, {"image", "busybox"}};
  struct Case {
    const char* name;
    const char* resource;  // core group, v1, or "group/version/resource"
    // The default nlohmann object keeps its members sorted by key, not in written order. That is
    // why the labels row expects "bad key" first and the value of "k" second, whatever order the
    // literal uses.
    json obj;
    // One value can break several rules, and all of them are expected, not just the first: the
    // port name "HTTP--" gives four lines. Ports without a name give none, even side by side.
    std::string errors;  // one line per error, empty when the object passes
  } cases[] = {
      {"pod of one container", "pods", pod({app}), ""},
      {"no name", "configmaps", {{"metadata", json::object()}}, "metadata.name: Required value: name or generateName is required"},
      {"subdomain name", "configmaps", {{"metadata", {{"name", "a.b-c"}}}}, ""},
      {"name with capitals", "configmaps", {{"metadata", {{"name", "Bad"}}}},
       "metadata.name: Invalid value: \"Bad\": a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
       "characters, '-' or '.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used for "
       "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
      {"namespace name with a dot", "namespaces", {{"metadata", {{"name", "a.b"}}}}, "metadata.name: Invalid value: \"a.b\": must not contain dots"},
      {"service name starting with a digit", "services", {{"metadata", {{"name", "1web"}}}},
       "metadata.name: Invalid value: \"1web\": a DNS-1035 label must consist of lower case alphanumeric characters or "
       "'-', start with an alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', "
       "regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')"},
      {"path-segment name allows capitals", "rbac.authorization.k8s.io/v1/clusterroles", {{"metadata", {{"name", "system:Admin"}}}}, ""},
      {"path-segment name refuses a slash", "rbac.authorization.k8s.io/v1/clusterroles", {{"metadata", {{"name", "a/b"}}}},
       "metadata.name: Invalid value: \"a/b\": may not contain '/'"},
      {"path-segment name refuses a dot segment", "rbac.authorization.k8s.io/v1/roles", {{"metadata", {{"name", ".."}}}},
       "metadata.name: Invalid value: \"..\": may not be '..'"},
      {"labels", "configmaps", {{"metadata", {{"name", "c"}, {"labels", {{"example.com/ok", "v1.2_x"}, {"bad key", "x"}, {"k", "-v"}}}}}},
       "metadata.labels: Invalid value: \"bad key\": name part must consist of alphanumeric characters, '-', '_' or '.', "
       "and must start and end with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used "
       "for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')\n"
       "metadata.labels: Invalid value: \"-v\": a valid label must be an empty string or consist of alphanumeric "
       "characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
       "'my_value',  or '12345', regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')"},
      {"label key with an empty prefix", "configmaps", {{"metadata", {{"name", "c"}, {"labels", {{"/x", ""}}}}}},
       "metadata.labels: Invalid value: \"/x\": prefix part must be non-empty"},
      {"annotations over the total size", "configmaps",
       {{"metadata", {{"name", "c"}, {"annotations", {{"a", std::string(200 * 1024, 'x')}, {"B", std::string(60 * 1024, 'x')}}}}}},
       "metadata.annotations: Too long: may not be more than 262144 bytes"},
      {"pod without containers", "pods", pod(json::array()), "spec.containers: Required value"},
      {"node archive logs app.log and app.log.1", "pods", pod({{{"name", "app"}, {"image", "noimage"}}, {{"name", "app"}, {"image", "noimage"}}}),
       "spec.containers[1].name: Duplicate value: \"app\""},
      {"log name with a capital", "pods", pod({{{"name", "Kernel"}, {"image", "noimage"}}}),
       "spec.containers[0].name: Invalid value: \"Kernel\": " + kLabelMsg},
      {"container without name or image", "pods", pod({json::object()}), "spec.containers[0].name: Required value\nspec.containers[0].image: Required value"},
      {"init and ephemeral names unique with the others", "pods",
       pod({app}, {{"initContainers", {app}}, {"ephemeralContainers", {{{"name", "dbg"}}}}}),
       "spec.initContainers[0].name: Duplicate value: \"app\"\nspec.ephemeralContainers[0].image: Required value"},
      {"ports", "pods",
       pod(json::parse(R"([{"name":"app","image":"i","ports":[{"name":"http","containerPort":80},{"name":"http"},{"name":"HTTP--"},{"containerPort":90}]}])")),
       "spec.containers[0].ports[1].name: Duplicate value: \"http\"\n"
       "spec.containers[0].ports[2].name: Invalid value: \"HTTP--\": must contain only alpha-numeric characters (a-z, 0-9), and hyphens (-)\n"
       "spec.containers[0].ports[2].name: Invalid value: \"HTTP--\": must contain at least one letter (a-z)\n"
       "spec.containers[0].ports[2].name: Invalid value: \"HTTP--\": must not contain consecutive hyphens\n"
       "spec.containers[0].ports[2].name: Invalid value: \"HTTP--\": must not begin or end with a hyphen"},
      {"volumes", "pods", pod({app}, {{"volumes", {{{"name", "data"}}, {{"name", "data"}}, json::object()}}}),
       "spec.volumes[1].name: Duplicate value: \"data\"\nspec.volumes[2].name: Required value"},
      {"definition named after its resource", "apiextensions.k8s.io/v1/customresourcedefinitions",
       {{"metadata", {{"name", "widgets.example.com"}}}, {"spec", {{"group", "example.com"}, {"names", {{"plural", "widgets"}}}}}}, ""},
      {"definition named otherwise", "apiextensions.k8s.io/v1/customresourcedefinitions",
       {{"metadata", {{"name", "gears.example.com"}}}, {"spec", {{"group", "example.com"}, {"names", "widgets"}}}},
       "metadata.name: Invalid value: \"gears.example.com\": must be spec.names.plural+\".\"+spec.group"},
      {"definition without spec", "apiextensions.k8s.io/v1/customresourcedefinitions", {{"metadata", {{"name", "a.b"}}}}, "spec: Required value"},
      {"custom resources take path-segment names", "example.com/v1/widgets", {{"metadata", {{"name", "Big_Gear:1"}}}}, ""},
      {"path-segment names stay usable as keys", "example.com/v1/widgets", {{"metadata", {{"name", "a b"}}}},
       "metadata.name: Invalid value: \"a b\": may not contain spaces or control characters"},
  };
  // Makes example.com/v1/widgets a known resource for the last rows. The version is served, and
  // the metadata name equals plural, a dot and group, the same rule the definition rows check.
  json crd = json::parse(R"({"metadata":{"name":"widgets.example.com"},"spec":{"group":"example.com","scope":"Namespaced",
      "names":{"plural":"widgets","kind":"Widget"},"versions":[{"name":"v1","served":true,"storage":true}]}})");
  // Without the definition the widget lookups below would find nothing, so a failure here ends the
  // test at once.
  ASSERT_FALSE(reg.AddCRD(crd));
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    // A path without a slash, such as "pods", keeps the defaults: the empty core group and version
    // v1.
    std::string res = c.resource, group, version = "v1";
    // Splits from the right: "rbac.authorization.k8s.io/v1/roles" gives the resource "roles" and
    // the rest "rbac.authorization.k8s.io/v1", whose first slash then parts group from version.
    if (size_t slash = res.rfind('/'); slash != std::string::npos) {
      std::string gv = res.substr(0, slash);
      res = res.substr(slash + 1);
      group = gv.substr(0, gv.find('/'));
      version = gv.substr(gv.find('/') + 1);
    }
    auto rt = reg.Find(group, version, res);
    // Guards the dereference below. A wrong path in one row ends the whole test, so later rows do
    // not run.
    ASSERT_TRUE(rt);
    EXPECT_EQ(texts(Validate(*rt, c.obj)), c.errors);
  }
}

// A single error follows "is invalid:" as it is, while several are put in brackets and joined by
// commas. The kind is written bare for the core group ("Pod") and with its group otherwise
// ("Deployment.apps"), and details carries a group only in the second case.
TEST(Validate, InvalidStatusShape) {
  registry::Registry reg;
  ErrorList errs = {{ErrorType::Duplicate, "spec.containers[1].name", "app", ""}};
  json one = InvalidStatus(*reg.Find("", "v1", "pods"), "worker-1", errs);
  EXPECT_EQ(one, json::parse(R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",
      "message":"Pod \"worker-1\" is invalid: spec.containers[1].name: Duplicate value: \"app\"","reason":"Invalid",
      "details":{"name":"worker-1","kind":"Pod","causes":[{"reason":"FieldValueDuplicate","message":"Duplicate value: \"app\"",
      "field":"spec.containers[1].name"}]},"code":422})"));
  errs.push_back({ErrorType::Required, "spec.containers[0].image", nullptr, ""});
  // A repeated error is written once in the message but still counts among the causes: three
  // entries here, two texts in the message.
  errs.push_back(errs.back());
  json two = InvalidStatus(*reg.Find("apps", "v1", "deployments"), "d", errs);
  EXPECT_EQ(two["message"], "Deployment.apps \"d\" is invalid: [spec.containers[1].name: Duplicate value: \"app\", spec.containers[0].image: Required value]");
  EXPECT_EQ(two["details"]["causes"].size(), 3u);
  EXPECT_EQ(two["details"]["group"], "apps");
  EXPECT_EQ(two["details"]["causes"][1], json::parse(R"({"reason":"FieldValueRequired","message":"Required value","field":"spec.containers[0].image"})"));
}

// Each of the 100000 containers has a capital in its name and lacks an image, so a full listing
// would hold at least 200000 errors.
TEST(Validate, ListingIsBounded) {
  registry::Registry reg;
  json containers = json::array();
  for (int i = 0; i < 100000; i++) containers.push_back({{"name", "A"}});
  ErrorList errs = Validate(*reg.Find("", "v1", "pods"), pod(containers));
  // The count may end slightly above 256, because one container can add more than one error; the
  // upper bound allows at most 259.
  EXPECT_GE(errs.size(), 256u);
  EXPECT_LT(errs.size(), 260u);
}

// Each rule function returns its complaints as a list of texts, empty when the name passes. The
// length checks sit on the edge: 63 characters pass as a label and 64 fail with just the length
// message.
TEST(Names, Rules) {
  EXPECT_TRUE(DNS1123Label(std::string(63, 'a')).empty());
  EXPECT_EQ(DNS1123Label(std::string(64, 'a')), std::vector<std::string>{"must be no more than 63 characters"});
  EXPECT_TRUE(DNS1123Subdomain("a.b.c").empty());
  EXPECT_FALSE(DNS1123Subdomain("a..b").empty());
  EXPECT_FALSE(DNS1123Subdomain("").empty());
  EXPECT_TRUE(QualifiedName("app.kubernetes.io/name").empty());
  EXPECT_FALSE(QualifiedName("a/b/c").empty());
  // One key can earn two complaints: here a prefix is present but the name part after the slash is
  // empty.
  EXPECT_EQ(QualifiedName("a/").size(), 2u);
  // An empty label value is allowed, unlike an empty subdomain above.
  EXPECT_TRUE(LabelValue("").empty());
  EXPECT_TRUE(PortName("http-2").empty());
  // The text has 21 characters. Only the first complaint is compared, so the length message has to
  // lead the list.
  EXPECT_EQ(PortName("a-very-long-port-name").front(), "must be no more than 15 characters");
}

}  // namespace
}  // namespace kubeapi::validation
