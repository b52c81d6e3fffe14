/*
 * Checks the conversions on whole JSON objects, through the same two calls a write and a read
 * would use. A table of cases drives one test that takes each object to storage and back. The
 * other tests cover what a single there-and-back pass cannot: reading an object stored under
 * another served version, sending a v2 autoscaler through v1 without loss, and annotations that
 * hold unusable text. Each test looks its resource types up in a Registry, because the type found
 * decides which conversion runs. Conversions edit their argument, so a test that needs the
 * original later works on a copy.
 */
#include "kubeapi/convert/convert.h"

#include <gtest/gtest.h>

namespace kubeapi::convert {
namespace {

using nlohmann::json;

// One object in two versions. The group, version and resource are the lookup key for the registry,
// and they must agree with the apiVersion inside the served text, because ToStorage goes by the
// type looked up and not by what the object says.
struct Case {
  const char* name;
  // Empty for the core group, whose apiVersion is the bare version, such as "v1".
  const char* group;
  const char* version;
  const char* resource;
  const char* served;  // the object as the client writes and reads it in that version
  // Its apiVersion may name another group than the one looked up: an extensions/v1beta1 ingress is
  // stored as networking.k8s.io/v1. A resource without a conversion keeps its own, so the
  // batch/v1beta1 cron job is expected back unchanged.
  const char* stored;  // the same object in the storage version
  // Needed where writing settles on one of two spellings. A core event sent with
  // reportingController is stored with reportingComponent, and a core reader then gets
  // reportingComponent, so the served text cannot be the expected result. Left null, the round
  // trip has to be exact.
  const char* readBack = nullptr;  // what reading it back in that version gives, when not `served`
};

// Each object converts to its stored form, and the stored form converts back to the same object.
const Case kCases[] = {
    {"event from events.k8s.io", "events.k8s.io", "v1", "events",
     R"({"apiVersion":"events.k8s.io/v1","kind":"Event","metadata":{"name":"e"},"note":"Back-off","reason":"BackOff",
         "regarding":{"kind":"Pod","name":"web-0","uid":"u1"},"deprecatedSource":{"component":"kubelet"},
         "deprecatedFirstTimestamp":"2024-04-02T10:31:00Z","deprecatedLastTimestamp":"2024-04-02T10:40:00Z",
         "deprecatedCount":3,"reportingController":"kubelet","reportingInstance":"worker-1","type":"Warning",
         "eventTime":"2024-04-02T10:31:00.000000Z","action":"Pulling","related":{"kind":"Node","name":"worker-1"},
         "series":{"count":2,"lastObservedTime":"2024-04-02T10:40:00.000000Z"}})",
     R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"e"},"message":"Back-off","reason":"BackOff",
         "involvedObject":{"kind":"Pod","name":"web-0","uid":"u1"},"source":{"component":"kubelet"},
         "firstTimestamp":"2024-04-02T10:31:00Z","lastTimestamp":"2024-04-02T10:40:00Z",
         "count":3,"reportingComponent":"kubelet","reportingInstance":"worker-1","type":"Warning",
         "eventTime":"2024-04-02T10:31:00.000000Z","action":"Pulling","related":{"kind":"Node","name":"worker-1"},
         "series":{"count":2,"lastObservedTime":"2024-04-02T10:40:00.000000Z"}})"},
    {"event from events.k8s.io/v1beta1", "events.k8s.io", "v1beta1", "events",
     R"({"apiVersion":"events.k8s.io/v1beta1","kind":"Event","metadata":{"name":"e"},"note":"n","regarding":{"name":"p"}})",
     R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"e"},"message":"n","involvedObject":{"name":"p"}})"},
    {"core event named as the events group names its controller", "", "v1", "events",
     R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"e"},"reportingController":"sim-generated"})",
     R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"e"},"reportingComponent":"sim-generated"})",
     R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"e"},"reportingComponent":"sim-generated"})"},
    {"core event is stored as it is", "", "v1", "events",
     R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"e"},"message":"m","involvedObject":{"name":"p"}})",
     R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"e"},"message":"m","involvedObject":{"name":"p"}})"},
    {"autoscaler v1 with cpu target", "autoscaling", "v1", "horizontalpodautoscalers",
     // The current metrics always travel in their annotation too, the raw values with them.
     R"({"apiVersion":"autoscaling/v1","kind":"HorizontalPodAutoscaler","metadata":{"name":"h","annotations":{
           "autoscaling.alpha.kubernetes.io/current-metrics":"[{\"resource\":{\"currentAverageUtilization\":55,\"name\":\"cpu\"},\"type\":\"Resource\"}]"}},
         "spec":{"scaleTargetRef":{"kind":"Deployment","name":"web"},"minReplicas":1,"maxReplicas":5,"targetCPUUtilizationPercentage":70},
         "status":{"currentReplicas":2,"desiredReplicas":2,"currentCPUUtilizationPercentage":55}})",
     R"({"apiVersion":"autoscaling/v2","kind":"HorizontalPodAutoscaler","metadata":{"name":"h"},
         "spec":{"scaleTargetRef":{"kind":"Deployment","name":"web"},"minReplicas":1,"maxReplicas":5,
                 "metrics":[{"type":"Resource","resource":{"name":"cpu","target":{"type":"Utilization","averageUtilization":70}}}]},
         "status":{"currentReplicas":2,"desiredReplicas":2,
                   "currentMetrics":[{"type":"Resource","resource":{"name":"cpu","current":{"averageUtilization":55}}}]}})"},
    {"autoscaler v1 carrying what it cannot express in annotations", "autoscaling", "v1", "horizontalpodautoscalers",
     R"({"apiVersion":"autoscaling/v1","kind":"HorizontalPodAutoscaler","metadata":{"name":"h","annotations":{"keep":"me",
           "autoscaling.alpha.kubernetes.io/metrics":"[{\"pods\":{\"metricName\":\"qps\",\"targetAverageValue\":\"10\"},\"type\":\"Pods\"}]",
           "autoscaling.alpha.kubernetes.io/behavior":"{\"ScaleDown\":{\"Policies\":[{\"PeriodSeconds\":60,\"Type\":\"Pods\",\"Value\":1}],\"StabilizationWindowSeconds\":300}}",
           "autoscaling.alpha.kubernetes.io/current-metrics":"[{\"pods\":{\"currentAverageValue\":\"7\",\"metricName\":\"qps\"},\"type\":\"Pods\"}]",
           "autoscaling.alpha.kubernetes.io/conditions":"[{\"status\":\"True\",\"type\":\"AbleToScale\"}]"}},
         "spec":{"maxReplicas":5,"targetCPUUtilizationPercentage":70},"status":{"currentReplicas":2}})",
     R"({"apiVersion":"autoscaling/v2","kind":"HorizontalPodAutoscaler","metadata":{"name":"h","annotations":{"keep":"me"}},
         "spec":{"maxReplicas":5,
                 "metrics":[{"type":"Pods","pods":{"metric":{"name":"qps"},"target":{"type":"AverageValue","averageValue":"10"}}},
                            {"type":"Resource","resource":{"name":"cpu","target":{"type":"Utilization","averageUtilization":70}}}],
                 "behavior":{"scaleDown":{"stabilizationWindowSeconds":300,"policies":[{"type":"Pods","value":1,"periodSeconds":60}]}}},
         "status":{"currentReplicas":2,"currentMetrics":[{"type":"Pods","pods":{"metric":{"name":"qps"},"current":{"averageValue":"7"}}}],
                   "conditions":[{"type":"AbleToScale","status":"True"}]}})"},
    {"autoscaler v2beta1 metrics of every type", "autoscaling", "v2beta1", "horizontalpodautoscalers",
     R"({"apiVersion":"autoscaling/v2beta1","kind":"HorizontalPodAutoscaler","metadata":{"name":"h"},
         "spec":{"maxReplicas":3,"metrics":[
           {"type":"Resource","resource":{"name":"memory","targetAverageValue":"1Gi"}},
           {"type":"ContainerResource","containerResource":{"name":"cpu","container":"app","targetAverageUtilization":60}},
           {"type":"Object","object":{"target":{"kind":"Service","name":"s"},"metricName":"rps","targetValue":"100"}},
           {"type":"External","external":{"metricName":"queue","metricSelector":{"matchLabels":{"q":"a"}},"targetAverageValue":"30"}}]},
         "status":{"currentMetrics":[{"type":"External","external":{"metricName":"queue","currentValue":"12"}}]}})",
     R"({"apiVersion":"autoscaling/v2","kind":"HorizontalPodAutoscaler","metadata":{"name":"h"},
         "spec":{"maxReplicas":3,"metrics":[
           {"type":"Resource","resource":{"name":"memory","target":{"type":"AverageValue","averageValue":"1Gi"}}},
           {"type":"ContainerResource","containerResource":{"name":"cpu","container":"app","target":{"type":"Utilization","averageUtilization":60}}},
           {"type":"Object","object":{"describedObject":{"kind":"Service","name":"s"},"metric":{"name":"rps"},"target":{"type":"Value","value":"100"}}},
           {"type":"External","external":{"metric":{"name":"queue","selector":{"matchLabels":{"q":"a"}}},"target":{"type":"AverageValue","averageValue":"30"}}}]},
         "status":{"currentMetrics":[{"type":"External","external":{"metric":{"name":"queue"},"current":{"value":"12"}}}]}})"},
    {"autoscaler v2beta2 has the v2 shape", "autoscaling", "v2beta2", "horizontalpodautoscalers",
     R"({"apiVersion":"autoscaling/v2beta2","kind":"HorizontalPodAutoscaler","metadata":{"name":"h"},"spec":{"maxReplicas":3}})",
     R"({"apiVersion":"autoscaling/v2","kind":"HorizontalPodAutoscaler","metadata":{"name":"h"},"spec":{"maxReplicas":3}})"},
    {"ingress from extensions", "extensions", "v1beta1", "ingresses",
     R"({"apiVersion":"extensions/v1beta1","kind":"Ingress","metadata":{"name":"i"},
         "spec":{"backend":{"serviceName":"def","servicePort":80},
                 "rules":[{"host":"a.example","http":{"paths":[{"path":"/","backend":{"serviceName":"web","servicePort":"http"}},
                                                               {"path":"/r","backend":{"resource":{"kind":"Bucket","name":"b"}}}]}}]}})",
     R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress","metadata":{"name":"i"},
         "spec":{"defaultBackend":{"service":{"name":"def","port":{"number":80}}},
                 "rules":[{"host":"a.example","http":{"paths":[{"path":"/","backend":{"service":{"name":"web","port":{"name":"http"}}}},
                                                               {"path":"/r","backend":{"resource":{"kind":"Bucket","name":"b"}}}]}}]}})"},
    {"ingress from networking v1beta1", "networking.k8s.io", "v1beta1", "ingresses",
     R"({"apiVersion":"networking.k8s.io/v1beta1","kind":"Ingress","metadata":{"name":"i"},"spec":{"backend":{"serviceName":"def","servicePort":8080}}})",
     R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress","metadata":{"name":"i"},"spec":{"defaultBackend":{"service":{"name":"def","port":{"number":8080}}}}})"},
    {"endpoint slice topology", "discovery.k8s.io", "v1beta1", "endpointslices",
     R"({"apiVersion":"discovery.k8s.io/v1beta1","kind":"EndpointSlice","metadata":{"name":"s"},
         "endpoints":[{"addresses":["10.0.0.1"],"nodeName":"n1","topology":{"kubernetes.io/hostname":"n1","topology.kubernetes.io/zone":"z1","rack":"r"}}]})",
     R"({"apiVersion":"discovery.k8s.io/v1","kind":"EndpointSlice","metadata":{"name":"s"},
         "endpoints":[{"addresses":["10.0.0.1"],"nodeName":"n1","zone":"z1","deprecatedTopology":{"rack":"r"}}]})"},
    {"priority level shares", "flowcontrol.apiserver.k8s.io", "v1beta2", "prioritylevelconfigurations",
     R"({"apiVersion":"flowcontrol.apiserver.k8s.io/v1beta2","kind":"PriorityLevelConfiguration","metadata":{"name":"p"},
         "spec":{"type":"Limited","limited":{"assuredConcurrencyShares":30}}})",
     R"({"apiVersion":"flowcontrol.apiserver.k8s.io/v1","kind":"PriorityLevelConfiguration","metadata":{"name":"p"},
         "spec":{"type":"Limited","limited":{"nominalConcurrencyShares":30}}})"},
    {"definition of one version from v1beta1", "apiextensions.k8s.io", "v1beta1", "customresourcedefinitions",
     R"({"apiVersion":"apiextensions.k8s.io/v1beta1","kind":"CustomResourceDefinition","metadata":{"name":"ws.example.com"},
         "spec":{"group":"example.com","version":"v1","versions":[{"name":"v1","served":true,"storage":true}],
                 "validation":{"openAPIV3Schema":{"type":"object"}},"subresources":{"status":{}},
                 "additionalPrinterColumns":[{"name":"Size","type":"integer","JSONPath":".spec.size"}],
                 "conversion":{"strategy":"Webhook","webhookClientConfig":{"url":"https://c"},"conversionReviewVersions":["v1"]}}})",
     R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","metadata":{"name":"ws.example.com"},
         "spec":{"group":"example.com","versions":[{"name":"v1","served":true,"storage":true,
                   "schema":{"openAPIV3Schema":{"type":"object"}},"subresources":{"status":{}},
                   "additionalPrinterColumns":[{"name":"Size","type":"integer","jsonPath":".spec.size"}]}],
                 "conversion":{"strategy":"Webhook","webhook":{"clientConfig":{"url":"https://c"},"conversionReviewVersions":["v1"]}}}})"},
    {"definition whose versions differ", "apiextensions.k8s.io", "v1beta1", "customresourcedefinitions",
     R"({"apiVersion":"apiextensions.k8s.io/v1beta1","kind":"CustomResourceDefinition","metadata":{"name":"ws.example.com"},
         "spec":{"group":"example.com","version":"v2","subresources":{"status":{}},"versions":[
                   {"name":"v2","served":true,"storage":true,"additionalPrinterColumns":[{"name":"A","type":"string","JSONPath":".a"}]},
                   {"name":"v1","served":true,"storage":false}]}})",
     R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","metadata":{"name":"ws.example.com"},
         "spec":{"group":"example.com","versions":[
                   {"name":"v2","served":true,"storage":true,"subresources":{"status":{}},
                    "additionalPrinterColumns":[{"name":"A","type":"string","jsonPath":".a"}]},
                   {"name":"v1","served":true,"storage":false,"subresources":{"status":{}}}]}})"},
    {"deployment's rollback from extensions", "extensions", "v1beta1", "deployments",
     R"({"apiVersion":"extensions/v1beta1","kind":"Deployment","metadata":{"name":"d"},"spec":{"replicas":2,"rollbackTo":{"revision":3}}})",
     R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","annotations":{"deprecated.deployment.rollback.to":"3"}},"spec":{"replicas":2}})"},
    {"daemon set's template generation from extensions", "extensions", "v1beta1", "daemonsets",
     R"({"apiVersion":"extensions/v1beta1","kind":"DaemonSet","metadata":{"name":"d","annotations":{"a":"b"}},"spec":{"templateGeneration":2}})",
     R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"d","annotations":{"a":"b","deprecated.daemonset.template.generation":"2"}},"spec":{}})"},
    {"apps/v1beta2 has the apps/v1 shape", "apps", "v1beta2", "daemonsets",
     R"({"apiVersion":"apps/v1beta2","kind":"DaemonSet","metadata":{"name":"d","annotations":{"deprecated.daemonset.template.generation":"2"}}})",
     R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"d","annotations":{"deprecated.daemonset.template.generation":"2"}}})"},
    {"same shape: apiVersion only", "batch", "v1beta1", "cronjobs",
     R"({"apiVersion":"batch/v1beta1","kind":"CronJob","metadata":{"name":"c"},"spec":{"schedule":"* * * * *"}})",
     R"({"apiVersion":"batch/v1beta1","kind":"CronJob","metadata":{"name":"c"},"spec":{"schedule":"* * * * *"}})"},
};

// Runs each case in both directions on one object, so the second half starts from what ToStorage
// really produced and not from the stored text. A wrong first half will therefore often show up as
// two failures for the same case.
TEST(Convert, ToStorageAndBack) {
  registry::Registry reg;
  for (const auto& c : kCases) {
    // Adds the case name to any failure below, since the line numbers are the same for all cases.
    SCOPED_TRACE(c.name);
    auto rt = reg.Find(c.group, c.version, c.resource);
    // Guards the dereferences below. ASSERT returns from the test function, so a type the registry
    // lacks also ends the run for the cases after it, whereas a failed EXPECT lets the loop go on.
    ASSERT_TRUE(rt);
    json obj = json::parse(c.served);
    ToStorage(*rt, obj);
    // Both sides are parsed, so spacing and key order in the table don't matter, but array order
    // and value types do. Taking the extensions deployment, rollbackTo.revision 3 must have become
    // the annotation text "3", as the number 3 would not compare equal.
    EXPECT_EQ(obj, json::parse(c.stored));
    FromStorage(*rt, obj);
    // Annotations that hold JSON are plain strings to this comparison, so their text must match
    // character for character. That is why the table writes their keys in alphabetical order, the
    // order in which nlohmann::json prints an object: currentAverageUtilization before name,
    // resource before type. A new case with such an annotation has to follow suit, without spaces.
    EXPECT_EQ(obj, json::parse(c.readBack ? c.readBack : c.served));
  }
}

// Reads events across the two API groups in both directions: a core object as events.k8s.io, then
// an object kept in the events.k8s.io shape as core.
TEST(Convert, EventReadInEveryVersion) {
  registry::Registry reg;
  // Relies on the first table entry being the full events.k8s.io/v1 event; the values checked
  // below come from it, so a new case should not be put in front of it.
  json stored = json::parse(kCases[0].stored);
  // A copy, because the stored form is needed again at the end as the expected value.
  json asEvents = stored;
  FromStorage(*reg.Find("events.k8s.io", "v1", "events"), asEvents);
  // Indexing a missing key on a mutable json adds it as null, so a field that was not renamed
  // gives a plain mismatch here and not an exception.
  EXPECT_EQ(asEvents["note"], "Back-off");
  EXPECT_EQ(asEvents["regarding"]["name"], "web-0");
  // The old name has to be gone, not just joined by the new one. This uses contains because
  // indexing would create the very key whose absence is tested.
  EXPECT_FALSE(asEvents.contains("message"));
  // An events.k8s.io object stored before conversions existed is read through the core group.
  json legacy = json::parse(kCases[0].served);
  // The object says events.k8s.io/v1, so FromStorage first runs that version's step to the core
  // shape, turning note into message and regarding into involvedObject. Core v1 has no step of its
  // own on reading, so only apiVersion and kind remain to be set. If the object's own version were
  // ignored, the events.k8s.io names would reach a core client.
  FromStorage(*reg.Find("", "v1", "events"), legacy);
  EXPECT_EQ(legacy, stored);
}

// Follows a client that reads a v2 autoscaler as v1 and writes it back untouched. The v1 spec has
// room for a cpu utilization target only, so the memory metric, the behavior and the conditions
// must travel in annotations and be restored from them.
TEST(Convert, AutoscalerRoundTripThroughV1KeepsEveryMetric) {
  registry::Registry reg;
  auto v1 = reg.Find("autoscaling", "v1", "horizontalpodautoscalers");
  auto v2 = reg.Find("autoscaling", "v2", "horizontalpodautoscalers");
  json stored = json::parse(R"({"apiVersion":"autoscaling/v2","kind":"HorizontalPodAutoscaler","metadata":{"name":"h"},
      "spec":{"maxReplicas":4,"metrics":[
        {"type":"Resource","resource":{"name":"cpu","target":{"type":"Utilization","averageUtilization":50}}},
        {"type":"Resource","resource":{"name":"memory","target":{"type":"Utilization","averageUtilization":80}}}],
        "behavior":{"scaleUp":{"selectPolicy":"Max"}}},
      "status":{"conditions":[{"type":"ScalingActive","status":"False","reason":"FailedGetResourceMetric"}]}})");
  // The original is kept for comparing behavior and conditions after the round trip.
  json read = stored;
  FromStorage(*v1, read);
  // The cpu metric's averageUtilization of 50 moves into the one field v1 has for it.
  EXPECT_EQ(read["spec"]["targetCPUUtilizationPercentage"], 50);
  EXPECT_FALSE(read["spec"].contains("metrics"));
  // The annotation is a string holding JSON, parsed here so that key order and spacing don't
  // count. It must list memory alone: cpu already sits in its own field, and a second copy would
  // state the same target twice. The entry has the flat v2beta1 form, with
  // targetAverageUtilization 80 directly under resource and no nested target.
  EXPECT_EQ(json::parse(read["metadata"]["annotations"]["autoscaling.alpha.kubernetes.io/metrics"].get<std::string>()),
            json::parse(R"([{"type":"Resource","resource":{"name":"memory","targetAverageUtilization":80}}])"));
  // Written back as read, the autoscaler keeps both metrics (cpu, the one v1 names, last).
  ToStorage(*v1, read);
  // Two means nothing was lost and cpu was not added twice, once from its field and once from the
  // annotation.
  EXPECT_EQ(read["spec"]["metrics"].size(), 2u);
  // Metrics from the annotation come first and the cpu target is appended, so the stored order of
  // cpu, memory comes back as memory, cpu. The array as a whole therefore differs from the stored
  // one, and its entries are checked by position.
  EXPECT_EQ(read["spec"]["metrics"][0]["resource"]["name"], "memory");
  EXPECT_EQ(read["spec"]["metrics"][1]["resource"]["name"], "cpu");
  // Unlike the metrics, behavior has to return exactly as stored, so the whole value is compared;
  // the same goes for the conditions below.
  EXPECT_EQ(read["spec"]["behavior"], stored["spec"]["behavior"]);
  EXPECT_EQ(read["status"]["conditions"], stored["status"]["conditions"]);
  // The stored object had no annotations, so the conversion must remove the ones it read and then
  // the emptied map too. An annotation left behind would be stored next to the fields it was
  // turned into.
  EXPECT_FALSE(read["metadata"].contains("annotations"));
  // The v2 entry has no steps, so this read changes nothing but the type fields.
  FromStorage(*v2, read);
  EXPECT_EQ(read["apiVersion"], "autoscaling/v2");
}

// Feeds the autoscaler conversion annotation text that any client could write, and expects it to
// finish with the rest of the object intact. An exception escaping from ToStorage would fail the
// test as well.
TEST(Convert, HostileAnnotationsAreIgnored) {
  registry::Registry reg;
  auto v1 = reg.Find("autoscaling", "v1", "horizontalpodautoscalers");
  // Declared outside the loop because the list below holds only a pointer into it. The 100000
  // brackets are never closed, so the text is not valid JSON, and it is nested so deeply that code
  // recursing once per level could run out of stack.
  std::string deep(100000, '[');
  // Each value fails at a different point: the first is no JSON at all, the second parses but is
  // an object where the metrics need a list, the third is a list whose entries are a number, a
  // string and null in place of objects, and the last is the deep nesting.
  for (const char* value : {"not json", "{\"a\":1}", "[1,\"x\",null]", deep.c_str()}) {
    // The object has no apiVersion or kind, which ToStorage doesn't need, as it takes the version
    // from the type. The doubled braces matter: nlohmann::json reads a list of pairs that start
    // with a string as an object, while a single {"maxReplicas", 1} would become an array.
    json obj = {{"metadata", {{"annotations", {{"autoscaling.alpha.kubernetes.io/metrics", value},
                                               {"autoscaling.alpha.kubernetes.io/current-metrics", value},
                                               {"autoscaling.alpha.kubernetes.io/behavior", value}}}}},
                {"spec", {{"maxReplicas", 1}}}};
    ToStorage(*v1, obj);
    // Spec fields unrelated to the annotations must survive the failed decoding.
    EXPECT_EQ(obj["spec"]["maxReplicas"], 1);
    // Unreadable annotations are dropped like readable ones, and the map goes with them since it
    // held nothing else. If they stayed, the stored v2 object would carry text meant only for v1.
    EXPECT_FALSE(obj["metadata"].contains("annotations"));
  }
}

}  // namespace
}  // namespace kubeapi::convert
