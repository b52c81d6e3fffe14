/*
 * Exercises the applied-configuration record and the replacement rules on small objects written as
 * JSON. The record tests send objects through prepareObjectForCreate and read the annotation back,
 * once with command-line tools as an independent check of the format. The rule tests call
 * reconcilers directly and expect either false or ErrReplace. The job test combines the two,
 * because its second argument must first have been prepared. A shell with printf, base64 and gzip
 * is needed for the pruning test.
 */
#include "ostrand/pkg/apply/apply.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ostrand/pkg/apply/kinds.h"
#include "ostrand/pkg/data/convert/convert.h"
#include "ostrand/pkg/data/data.h"

namespace ostrand::apply {
namespace {

using unstructured::Unstructured;

// Parses an object literal in native number mode, the mode getOriginalObject also uses. The text
// must be a JSON object at the top, since the result is taken as a map.
std::shared_ptr<Unstructured> object(const std::string& json) {
  auto v = convert::ParseJSON(json, convert::NumberMode::Native);
  EXPECT_TRUE(v.ok()) << json;
  return std::make_shared<Unstructured>(*v->As<convert::Map>());
}

// Gives the stored annotation of an unstructured object, or an empty text when there is none,
// which lets a test show that the caller's object was not touched.
std::string annotationOf(const ObjectPtr& obj) {
  auto u = std::dynamic_pointer_cast<Unstructured>(obj);
  return data::Object(u->Object).String({"metadata", "annotations", kAppliedAnnotation});
}

// Runs a command and collects its standard output to the end; the exit status is not looked at, so
// callers must judge by the text.
std::string shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Covers both sides of the 64-byte limit: 100 bytes are cut to 64 and exactly 64 stay whole.
// Inside the container, "name" is on the keep list and stays at 100 bytes while "image" is cut.
// Null and numbers pass through.
TEST(ApplyTest, PruningAndTheAnnotation) {
  std::string t100(100, 'x'), t64(64, 'y');
  auto cm = object(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","annotations":{"keep":"me"}},)"
                   R"("data":{"long":")" + t100 + R"(","exact":")" + t64 + R"(","n":null},)"
                   R"("spec":{"containers":[{"name":")" + t100 + R"(","image":")" + t100 + R"(","ports":[{"port":80}]}]}})");
  auto prepared = prepareObjectForCreate({"", "v1", "ConfigMap"}, cm);
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  std::string applied = appliedFromAnnotation(annotationOf(*prepared));
  // Keys come out sorted, which is why "exact" precedes "long" and "image" precedes "name", unlike
  // in the input. The expected record has only the annotation "keep", as it was taken before the
  // new one was added.
  EXPECT_EQ(applied, R"({"apiVersion":"v1","data":{"exact":")" + t64 + R"(","long":")" + t100.substr(0, 64) +
                         R"(","n":null},"kind":"ConfigMap","metadata":{"annotations":{"keep":"me"},"name":"c"},)"
                         R"("spec":{"containers":[{"image":")" + t100.substr(0, 64) + R"(","name":")" + t100 +
                         R"(","ports":[{"port":80}]}]}})");
  // The caller's object is unchanged; the copy keeps its other annotations.
  EXPECT_EQ(annotationOf(cm), "");
  EXPECT_EQ(data::Object(std::dynamic_pointer_cast<Unstructured>(*prepared)->Object).String({"metadata", "annotations", "keep"}), "me");

  // The stored value is gzip in unpadded base64: standard tools read it after padding.
  std::string value = annotationOf(*prepared);
  EXPECT_EQ(value.find('='), std::string::npos);
  // Base64 text comes in groups of four, so the fill is what is missing to the next multiple: a
  // length with remainder 2 gets two signs, remainder 3 gets one, and the outer modulo turns 4
  // into 0 for a full group.
  std::string padded = value + std::string((4 - value.size() % 4) % 4, '=');
  // The base64 alphabet has no quote character, so the value can stand between single quotes in
  // the command.
  EXPECT_EQ(shell("printf '%s' '" + padded + "' | base64 -d | gzip -dc"), applied);
}

// Both members that can hold secret values vanish entirely, keys included, while the type and
// metadata are still recorded.
TEST(ApplyTest, SecretValuesStayOutOfTheAnnotation) {
  auto s = object(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},"type":"Opaque",)"
                  R"("data":{"password":"c2VjcmV0"},"stringData":{"token":"plain"}})");
  auto applied = serializeApplied(s);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(*applied, R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},"type":"Opaque"})");
}

// Goes through each way of reading a value: plain JSON by its leading brace, an empty value, bad
// characters, base64 without gzip inside, a padded value and a proper one. Everything unreadable
// becomes the empty text.
TEST(ApplyTest, AnnotationValuesReadBack) {
  EXPECT_EQ(appliedFromAnnotation(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(appliedFromAnnotation(""), "");
  EXPECT_EQ(appliedFromAnnotation("not*base64"), "");
  EXPECT_EQ(appliedFromAnnotation("aGVsbG8"), "");  // base64, but no gzip inside
  // The value would be readable without the added sign, so this shows that padding alone is enough
  // to refuse it.
  EXPECT_EQ(appliedFromAnnotation(appliedToAnnotation("hello") + "="), "");
  EXPECT_EQ(appliedFromAnnotation(appliedToAnnotation("hello")), "hello");

  // A small annotation that inflates beyond the cap counts as absent.
  std::string zeros(kMaxAppliedBytes + 1, '0');
  // One byte over the cap is refused although the annotation itself is tiny; the text of exactly
  // 4194304 bytes below must come back in full, which fixes the limit as inclusive.
  std::string bomb = appliedToAnnotation(zeros);
  EXPECT_LT(bomb.size(), 20000u);
  EXPECT_EQ(appliedFromAnnotation(bomb), "");
  std::string fits(kMaxAppliedBytes, '0');
  EXPECT_EQ(appliedFromAnnotation(appliedToAnnotation(fits)).size(), fits.size());
}

// The creation time is short enough to be recorded unchanged, so its absence afterwards comes from
// the reading side.
TEST(ApplyTest, OriginalObjectLosesItsCreationTime) {
  auto job = object(R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j","creationTimestamp":"2024-01-01T00:00:00Z"}})");
  auto prepared = prepareObjectForCreate({"batch", "v1", "Job"}, job);
  ASSERT_TRUE(prepared.ok());
  auto meta = *std::dynamic_pointer_cast<Unstructured>(*prepared)->Object.at("metadata").As<convert::Map>();
  auto original = getOriginalObject({"batch", "v1", "Job"}, meta);
  ASSERT_TRUE(original.ok());
  auto u = std::dynamic_pointer_cast<Unstructured>(*original);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(data::Object(u->Object).Get({"metadata", "creationTimestamp"}), nullptr);
  EXPECT_EQ(u->GetName(), "j");
  // Empty metadata is no error: the result is successful and holds a null pointer.
  auto none = getOriginalObject({"batch", "v1", "Job"}, convert::Map{});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

// Each row calls one rule with two objects. For types, a value missing from the second object asks
// for nothing, but for selectors a missing one is a difference. The order in which labels are
// written makes no difference, an extra label does.
TEST(ApplyTest, Reconcilers) {
  struct Case {
    const char* name;
    Reconciler r;
    std::string first, second;
    bool replace;
  } cases[] = {
      {"service types differ", reconcileService, R"({"kind":"Service","spec":{"type":"ClusterIP"}})",
       R"({"kind":"Service","spec":{"type":"NodePort"}})", true},
      {"service second type empty", reconcileService, R"({"kind":"Service","spec":{"type":"ClusterIP"}})",
       R"({"kind":"Service","spec":{}})", false},
      {"secret types differ", reconcileSecret, R"({"kind":"Secret","type":"Opaque"})", R"({"kind":"Secret","type":"kubernetes.io/tls"})", true},
      {"secret second type empty", reconcileSecret, R"({"kind":"Secret","type":"Opaque"})", R"({"kind":"Secret"})", false},
      {"deployment same selector", reconcileDeployment, R"({"spec":{"selector":{"matchLabels":{"a":"1","b":"2"}}}})",
       R"({"spec":{"selector":{"matchLabels":{"b":"2","a":"1"}}}})", false},
      {"deployment one label more", reconcileDeployment, R"({"spec":{"selector":{"matchLabels":{"a":"1"}}}})",
       R"({"spec":{"selector":{"matchLabels":{"a":"1","b":"2"}}}})", true},
      {"deployment selector gone", reconcileDeployment, R"({"spec":{"selector":{"matchLabels":{"a":"1"}}}})", R"({"spec":{}})", true},
      {"daemonset expressions differ", reconcileDaemonSet,
       R"({"spec":{"selector":{"matchExpressions":[{"key":"a","operator":"In","values":["x"]}]}}})",
       R"({"spec":{"selector":{"matchExpressions":[{"key":"a","operator":"In","values":["y"]}]}}})", true},
  };
  for (const auto& c : cases) {
    auto r = c.r(object(c.first), object(c.second));
    if (c.replace) {
      ASSERT_FALSE(r.ok()) << c.name;
      // Matched by identity, so a decoding error with some other text cannot pass for a
      // replacement request.
      EXPECT_TRUE(r.error().Is(ErrReplace())) << c.name;
    } else {
      // Success has to hold false, as a rule reports that it did not handle the change itself.
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_FALSE(*r) << c.name;
    }
  }
  EXPECT_EQ(Reconcilers().size(), 5u);
  EXPECT_EQ(Reconcilers().count({"apps", "v1", "DaemonSet"}), 1u);
  // A typed record is accepted as well as the unstructured form, and the two may be mixed in one
  // call.
  auto typedService = std::make_shared<Service>();
  typedService->Spec.Type = "ClusterIP";
  EXPECT_TRUE(reconcileService(typedService, object(R"({"spec":{"type":"ClusterIP"}})")).ok());
  // The first argument is converted first, so its error is returned before the second is looked
  // at.
  EXPECT_EQ(reconcileService(nullptr, typedService).error().Text(), "expected unstructured but got <nil>");
  EXPECT_EQ(reconcileService(object(R"({"spec":"x"})"), typedService).error().Text(),
            "json: cannot unmarshal string into Go value of type apply.ServiceSpec");
}

TEST(ApplyTest, ReconcileJobComparesRecordedTemplates) {
  // As a direct element of the args list this text is recorded whole; only long members of maps
  // are cut.
  std::string longArg(100, 'a');
  std::string recorded = R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j"},"spec":{"template":{"spec":{"containers":[)"
                         R"({"name":"c","image":"busybox","args":[")" + longArg + R"("],"resources":{"limits":{"memory":"1Gi"}}}]}}}})";
  auto applied = prepareObjectForCreate({"batch", "v1", "Job"}, object(recorded));
  ASSERT_TRUE(applied.ok());

  // The same template, with its long argument recorded cut and the quantity written another way.
  auto same = object(R"({"spec":{"template":{"metadata":{"creationTimestamp":null},"spec":{"containers":[)"
                     R"({"name":"c","image":"busybox","args":[")" + longArg + R"("],"resources":{"limits":{"memory":"1024Mi"}}}]}}}})");
  // Two differences in writing must not count: a null creationTimestamp equals an absent one, and
  // 1024Mi equals 1Gi, both being 1073741824 under limits.
  auto r = reconcileJob(same, *applied);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(*r);

  // Only the image differs, which is enough to ask for a replacement.
  auto changed = object(R"({"spec":{"template":{"spec":{"containers":[{"name":"c","image":"alpine","args":[")" + longArg +
                        R"("],"resources":{"limits":{"memory":"1Gi"}}}]}}}})");
  r = reconcileJob(changed, *applied);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrReplace()));

  // This job was not run through prepareObjectForCreate and so has no annotation. The rebuilt
  // object is null, and the caller gets a conversion error rather than ErrReplace.
  auto unrecorded = object(R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j"}})");
  EXPECT_EQ(reconcileJob(same, unrecorded).error().Text(), "expected unstructured but got <nil>");
}

// Shows where loose comparison starts and ends: empty members equal missing ones, times compare by
// instant and numbers by value, but list order counts.
TEST(ApplyTest, SemanticEquality) {
  auto v = [](const char* json) { return *convert::ParseJSON(json, convert::NumberMode::Native); };
  EXPECT_TRUE(semanticEqual(v(R"({"a":null,"b":[],"c":{},"d":""})"), v("{}")));
  EXPECT_TRUE(semanticEqual(v(R"({"t":"2024-01-01T01:00:00+01:00"})"), v(R"({"t":"2024-01-01T00:00:00Z"})")));
  EXPECT_TRUE(semanticEqual(v(R"({"requests":{"cpu":"500m"}})"), v(R"({"requests":{"cpu":"0.5"}})")));
  // The same pair of texts would agree under requests or limits; image is no such key, so they are
  // compared as plain text.
  EXPECT_FALSE(semanticEqual(v(R"({"image":"1"})"), v(R"({"image":"1.0"})")));
  EXPECT_FALSE(semanticEqual(v(R"({"a":[1,2]})"), v(R"({"a":[2,1]})")));
  EXPECT_TRUE(semanticEqual(v(R"({"a":1})"), v(R"({"a":1.0})")));
}

}  // namespace
}  // namespace ostrand::apply
