/*
 * Exercises the rewriting of API answers, the collector modules and the YAML file writer without a
 * cluster. Response bodies are string literals, and the modules get null discovery, exclusion and
 * encode arguments, so these tests call their parse and filter methods but not generateYAMLs. A
 * string stream stands in for the error log. The writer test needs the Linux devices /dev/null and
 * /dev/full.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "quillmere/pkg/manager/collectors/cluster.h"
#include "quillmere/pkg/manager/collectors/modules.h"
#include "quillmere/pkg/manager/collectors/rewrite.h"
#include "quillmere/pkg/types/types.h"
#include "quillmere/pkg/utils/products.h"

namespace col = quillmere::manager::collectors;
using support::json::Json;

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failure the
// caller gets an empty value and its own checks still run.
static Json rewrite(const std::string& body, const std::string& kind = "Pod", const std::string& gv = "v1") {
  auto r = col::toObjCommon(gv, body, kind);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r.ok() && r->has_value()) << body;
  return r.ok() && r->has_value() ? **r : Json();
}

TEST(Rewrite, NullsAndEmptyStrings) {
  // The item has no kind or apiVersion of its own; the checks below expect both to be filled in
  // from the arguments, and "PodList" to become "List".
  Json doc = rewrite(
      R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":""},"items":[)"
      R"({"metadata":{"name":"p","labels":{"empty":""},"annotations":{"a":""}},)"
      R"("spec":{"a":null,"x1":null,"key":null,"args":["x","",""],"last":null},)"
      R"("status":{"message":"say \"hi\"","quoteEnd":"ends with \"","embedded":"{\"inner\":null,\"e\":\"\",\"n\":1}"}}]})");
  const Json& item = doc["items"][0];
  EXPECT_EQ(doc["kind"], "List");
  EXPECT_EQ(doc["apiVersion"], "v1");
  EXPECT_EQ(doc["metadata"]["resourceVersion"], "null");
  EXPECT_EQ(item["kind"], "Pod");
  EXPECT_EQ(item["apiVersion"], "v1");
  EXPECT_EQ(item["metadata"]["labels"]["empty"], "null");
  EXPECT_EQ(item["metadata"]["annotations"]["a"], "null");
  // This null has a name of letters only and a comma after it, which is the form that becomes the
  // string "null". The two nulls that stay differ from it in one of these points each.
  EXPECT_EQ(item["spec"]["a"], "null");
  EXPECT_TRUE(item["spec"]["x1"].is_null());  // a digit in the name
  EXPECT_EQ(item["spec"]["key"], "null");
  EXPECT_EQ(item["spec"]["args"], Json::array({"x", "null", "null"}));
  EXPECT_TRUE(item["spec"]["last"].is_null());  // no comma follows
  // Strings that merely end in an escaped quote survive unchanged.
  EXPECT_EQ(item["status"]["message"], "say \"hi\"");
  EXPECT_EQ(item["status"]["quoteEnd"], "ends with \"");
  // Inside embedded JSON only the escaped null member is rewritten.
  EXPECT_EQ(item["status"]["embedded"], "{\"inner\":\"null\",\"e\":\"\",\"n\":1}");
}

TEST(Rewrite, RewriteNullsTextOnly) {
  // In the raw text, b and c contain two quotes side by side of which the first is escaped. Taking
  // such a pair for an empty string would corrupt the JSON, so only a changes.
  EXPECT_EQ(col::RewriteNulls(R"({"a":"","b":"x\"","c":"\"\"","d":"\\"})"),
            R"({"a":"null","b":"x\"","c":"\"\"","d":"\\"})");
  // An empty member name is replaced as well. Of the nulls only ab changes: a_b has an underscore
  // in its name, and z has no comma after it.
  EXPECT_EQ(col::RewriteNulls(R"({"":1,"ab":null,"a_b":null,"z":null})"), R"({"null":1,"ab":"null","a_b":null,"z":null})");
}

TEST(Rewrite, EmptyListsAndErrors) {
  // An empty, missing or null items list is a success without a value, which callers must tell
  // apart from an error.
  for (const char* body : {R"({"kind":"PodList","items":[]})", R"({"kind":"PodList"})", R"({"items":null})"}) {
    auto r = col::toObjCommon("v1", body, "Pod");
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_FALSE(r->has_value()) << body;
  }
  // The failing inputs are text that is not JSON, a top level that is not an object, an item that
  // is not an object, items that is not an array, and an empty body.
  for (const char* body : {"<html>not json</html>", "[1,2]", R"({"items":[1]})", R"({"items":{"a":1}})", ""}) {
    auto r = col::toObjCommon("v1", body, "Pod");
    EXPECT_FALSE(r.ok()) << body;
  }
}

TEST(Rewrite, SecretsKeepListedKeysAndLoseLastApplied) {
  // The annotation repeats the password entry, so removing it from data alone would still leave it
  // in the output. The group-version differs from v1 to show that the argument reaches each item.
  Json doc = rewrite(
      R"({"items":[{"metadata":{"name":"s1","annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"data\":{\"password\":\"c2VjcmV0\"}}","keep":"me"}},)"
      R"("data":{"password":"c2VjcmV0","applied-checksum":"YQ==","success-count":"MQ=="},"type":"Opaque"},)"
      R"({"metadata":{"name":"s2"},"type":"kubernetes.io/tls"}]})",
      "Secret", "other.io/v1");
  const Json& s1 = doc["items"][0];
  EXPECT_EQ(s1["data"], Json({{"applied-checksum", "YQ=="}, {"success-count", "MQ=="}}));
  EXPECT_FALSE(s1["metadata"]["annotations"].contains("kubectl.kubernetes.io/last-applied-configuration"));
  EXPECT_EQ(s1["metadata"]["annotations"]["keep"], "me");
  EXPECT_EQ(s1["apiVersion"], "other.io/v1");
  const Json& s2 = doc["items"][1];
  // A secret without data must not gain an empty data member.
  EXPECT_FALSE(s2.contains("data"));
  EXPECT_EQ(s2["type"], "kubernetes.io/tls");
}

TEST(Modules, SelectionByLowerCaseName) {
  std::ostringstream errorLog;
  auto pick = [&](const std::string& n) {
    // The null arguments are harmless here because selection only stores them.
    return col::InitModuleCollector(n, "/y", {}, nullptr, nullptr, nullptr, errorLog);
  };
  EXPECT_NE(dynamic_cast<col::marrowbyModule*>(pick("Marrowby").get()), nullptr);
  EXPECT_NE(dynamic_cast<col::clusterModule*>(pick("cluster").get()), nullptr);
  EXPECT_NE(dynamic_cast<col::defaultModule*>(pick("DEFAULT").get()), nullptr);
  EXPECT_EQ(pick(""), nullptr);
  EXPECT_EQ(pick("nothing"), nullptr);
  std::vector<std::unique_ptr<col::moduleCollector>> none;
  none.push_back(nullptr);
  col::GetAllFieldpackYAMLs(none);  // empty entries are skipped
}

TEST(Modules, MarrowbyFilters) {
  std::ostringstream errorLog;
  auto m = col::InitModuleCollector("marrowby", "/y", {}, nullptr, nullptr, nullptr, errorLog);
  auto* mm = dynamic_cast<col::marrowbyModule*>(m.get());
  ASSERT_NE(mm, nullptr);
  std::string plan(quillmere::utils::kMachinePlanSecretType);
  // Item a has the wanted type, b has another and c has none, so one item is left. The last
  // argument names the resource whose filter toObj applies.
  auto secrets = mm->toObj(R"({"items":[{"metadata":{"name":"a"},"type":")" + plan +
                               R"("},{"metadata":{"name":"b"},"type":"Opaque"},{"metadata":{"name":"c"}}]})",
                           "v1", "Secret", {"secrets"});
  ASSERT_TRUE(secrets.ok() && secrets->has_value());
  ASSERT_EQ((**secrets)["items"].size(), 1u);
  EXPECT_EQ((**secrets)["items"][0]["metadata"]["name"], "a");

  std::string gv = std::string(quillmere::types::kMarrowbyAPIGroup) + "/v1beta1";
  // Of six settings, four are removed by name and one has no name, which leaves "ui-index".
  auto settings = mm->toClusterObj(
      R"({"items":[{"metadata":{"name":"ssl-certificates"}},{"metadata":{"name":"ui-index"}},{"metadata":{}},)"
      R"({"metadata":{"name":"additional-ca"}},{"metadata":{"name":"containerd-registry"}},{"metadata":{"name":"cluster-registration-url"}}]})",
      gv, "Setting", {});
  ASSERT_TRUE(settings.ok() && settings->has_value());
  ASSERT_EQ((**settings)["items"].size(), 1u);
  EXPECT_EQ((**settings)["items"][0]["metadata"]["name"], "ui-index");

  quillmere::manager::client::APIResource setting{.Name = "settings", .Kind = "Setting"};
  // False means the object is kept. The two cases after it change one part each, first the version
  // and then the group, and either is enough to skip.
  EXPECT_FALSE(col::marrowbyModule::skipClusterObjects({std::string(quillmere::types::kMarrowbyAPIGroup), "v1beta1"}, setting));
  EXPECT_TRUE(col::marrowbyModule::skipClusterObjects({std::string(quillmere::types::kMarrowbyAPIGroup), "v1"}, setting));
  EXPECT_TRUE(col::marrowbyModule::skipClusterObjects({"other.io", "v1beta1"}, setting));
}

TEST(Rewrite, ItemNamesShowNamesAndCountOnly) {
  // The data value in the input must not show up, because this text goes into debug lines.
  EXPECT_EQ(col::ItemNames(Json::parse(R"([{"metadata":{"name":"a"},"data":{"p":"secret"}},{"metadata":{"name":"b"}}])")),
            "2 items: a, b");
}

TEST(Writer, EncodeFailuresBecomeErrorLogEntries) {
  std::ostringstream errorLog;
  Json v = {{"a", 1}};
  // /dev/null is not a folder, so this fails while the parent is being created and the entry names
  // mkdir rather than the file.
  col::encodeToYAMLFile(v, "/dev/null/sub/x.yaml", errorLog);
  // The final flush is part of writing: a full device is reported too.
  col::encodeToYAMLFile(v, "/dev/full", errorLog);
  // Exactly one entry per failed file, in call order.
  EXPECT_EQ(errorLog.str(),
            "Fieldpack: failed to generate /dev/null/sub/x.yaml: mkdir /dev/null: not a directory\n"
            "Fieldpack: failed to generate /dev/full: write /dev/full: no space left on device\n");
}
