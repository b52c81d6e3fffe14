#!/usr/bin/python3
"""The manager collects from the simulator, and a second simulator loads the manager's bundle.

The first simulator runs on the sample bundle; the manager runs in it as its pod would (service
account token from `kubectl create token`, KUBERNETES_SERVICE_HOST=localhost), with the DaemonSet
controller and the agents played here (each agent uploads its node's archive from the sample
bundle). The archive from /bundle is unpacked and loaded into a second simulator, and the two
clusters are compared: namespaces, kinds, names and contents of the objects, and the container
logs byte for byte, apart from the exclusions below, each with its reason."""

import json
import os
import shutil
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simcluster as sc  # noqa: E402

WORK = "/tmp/roundtrip"
BUNDLE_NAME = "rt"
CHOSEN = ["shop"]
FIXED = ["default", "kube-system", "pellow-system"]
ANNOTATION_DOMAIN = "simulator.quillmere.io"
NODE_CONFIG = "/apis/simulator.quillmere.io/v1/namespaces/fieldpack-node-info/nodeconfigs/worker-1"
NODE_PODS = "/api/v1/namespaces/fieldpack-node-info/pods"

# What the round trip leaves out or changes on purpose; every rule below names its entry here.
EXCLUSIONS = {
    "core-secrets": "core Secrets are never collected (their resource is always excluded)",
    "other-namespaces": "only the contents of default, kube-system, pellow-system and the chosen namespaces are "
                        "collected; fieldpack-node-info is rebuilt from the node archives and checked on its own",
    "failed-objects": "the failed-object list is the loader's own record; the second load keeps the copy it "
                      "collected and does not write its own",
    "server-metadata": "uid, resourceVersion, creationTimestamp, generation, managedFields and selfLink are "
                       "assigned by the API server when the object is created",
    "creation-annotation": "the loader keeps the collected creation time in its annotation, which is the first "
                           "simulator's load time, not the sample bundle's",
    "null-values": "the writer turns empty strings and null members into \"null\" and the loader drops those members",
    "numbers": "numbers pass through 64-bit floating point in the manifests",
    "crd-status": "a loaded CustomResourceDefinition is established anew by the API server; its status is not replayed",
}
SERVER_METADATA = ["uid", "resourceVersion", "creationTimestamp", "generation", "managedFields", "selfLink"]


def excluded(key):
    """The exclusion that leaves an object out of the comparison, or None."""
    group, kind, ns, _ = key
    if group == "" and kind == "Secret":
        return "core-secrets"
    if ns and ns not in FIXED + CHOSEN:
        return "other-namespaces"
    if kind == "FailedObject":
        return "failed-objects"
    return None


def normal_value(v):
    """The value as it reads after the writer's rewriting and the loader's clean-up."""
    if isinstance(v, dict):
        out = {}
        for k, x in v.items():
            x = normal_value(x)
            if (x is None or x == "null") and k != "key":  # null-values
                continue
            out[k] = x
        return out
    if isinstance(v, list):
        return [normal_value(x) for x in v]
    if v == "":
        return "null"  # null-values
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return float(v)  # numbers
    return v


def normal_object(obj):
    obj = normal_value(obj)
    md = obj.setdefault("metadata", {})
    for k in SERVER_METADATA:
        md.pop(k, None)  # server-metadata
    md.get("annotations", {}).pop(ANNOTATION_DOMAIN + "/creationTimestamp", None)  # creation-annotation
    if not md.get("annotations"):
        md.pop("annotations", None)
    if obj.get("kind") == "CustomResourceDefinition":
        obj.pop("status", None)  # crd-status
    return obj


def differences(a, b, path=""):
    if isinstance(a, dict) and isinstance(b, dict):
        out = []
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                out.append("%s.%s: %s / %s" % (path, k, json.dumps(a.get(k, "<absent>")), json.dumps(b.get(k, "<absent>"))))
            else:
                out += differences(a[k], b[k], "%s.%s" % (path, k))
        return out
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        return [d for i, (x, y) in enumerate(zip(a, b)) for d in differences(x, y, "%s[%d]" % (path, i))]
    return [] if a == b else ["%s: %s / %s" % (path or ".", json.dumps(a)[:200], json.dumps(b)[:200])]


def compare_objects(first, second, failures):
    keys1 = {k for k in first if not excluded(k)}
    keys2 = {k for k in second if not excluded(k)}
    # What is left out is really not collected (node-info objects are rebuilt from the archives).
    for k in sorted(first):
        if excluded(k) in ("core-secrets", "other-namespaces") and k[2] != "fieldpack-node-info" and k in second:
            failures.append("collected although %s: %s" % (excluded(k), k))
    for k in sorted(keys1 - keys2):
        failures.append("missing after the round trip: %s" % (k,))
    for k in sorted(keys2 - keys1):
        failures.append("appeared after the round trip: %s" % (k,))
    for k in sorted(keys1 & keys2):
        for d in differences(normal_object(first[k]), normal_object(second[k])):
            failures.append("%s differs at %s" % (k, d))
    namespaces = sorted({k[2] for k in keys1 if k[2]})
    kinds = sorted({k[1] for k in keys1})
    print("compared %d objects of %d kinds in namespaces %s and the cluster scope" % (len(keys1 & keys2), len(kinds),
                                                                                     namespaces))
    for rule, why in sorted(EXCLUSIONS.items()):
        print("  excluded %-20s %s" % (rule + ":", why))
    left = {}
    for k in first:
        if excluded(k):
            left.setdefault(excluded(k), []).append(k)
    for rule, ks in sorted(left.items()):
        print("  %s leaves out %d objects, e.g. %s" % (rule, len(ks), sorted(ks)[0]))
    return keys1 & keys2


def pods_of(objs, namespaces):
    return [o for (g, kind, ns, _), o in sorted(objs.items()) if g == "" and kind == "Pod" and ns in namespaces]


def compare_logs(logs1, logs2, failures):
    if set(logs1) != set(logs2):
        failures.append("the same containers have logs: %s / %s" % (sorted(set(logs1) - set(logs2)),
                                                                  sorted(set(logs2) - set(logs1))))
    served = 0
    for k in sorted(set(logs1) & set(logs2)):
        (s1, b1), (s2, b2) = logs1[k], logs2[k]
        if s1 != s2 or b1 != b2:
            failures.append("log %s: %s, %d bytes / %s, %d bytes" % (k, s1, len(b1), s2, len(b2)))
        served += s1 == 200
    if served == 0:
        failures.append("no container log was served at all")
    print("compared %d container logs, %d of them served" % (len(logs1), served))


def check_bundle(top, first, unlistable, failures):
    with open(os.path.join(top, "metadata.yaml")) as f:
        meta = f.read()
    print(meta)
    ns_uid = first[("", "Namespace", "", sc.MANAGER_NAMESPACE)]["metadata"]["uid"]
    for want in ["bundlename: " + BUNDLE_NAME, "kubernetesversion: v1.32.0", "projectnamespaceuuid: " + ns_uid]:
        if want not in meta:
            failures.append("metadata.yaml holds %r" % want)
    with open(os.path.join(top, "bundleGenerationError.log")) as f:
        errlog = f.read()
    print("bundleGenerationError.log:\n" + errlog)
    # Our API server must serve everything the manager asks for: no discovery or parse failures,
    # no list failures but of the resources that cannot be listed (reviews, bindings), and no pod
    # that cannot be read. Logs fail only for the manager's own pod, which has no log files.
    for line in errlog.replace("just continue", "just continue\n").splitlines():
        path = line.split(":")[0].split(" ")[-1] if line.startswith("Failed to get ") else ""
        if path and path.split("/")[-1] in unlistable:
            continue
        if not line.startswith("BUG: Fieldpack: cannot get log for pod fieldpack-manager-" + BUNDLE_NAME + " "):
            failures.append("error log: " + line)
    if not os.path.exists(os.path.join(top, "nodes/worker-1.zip")):
        failures.append("the bundle holds the node archive of worker-1")


# Objects the manager must leave out: a core Secret of a collected namespace, and an object of a
# namespace that is not chosen.
LEFT_OUT = [("/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "elsewhere"}}),
            ("/api/v1/namespaces/elsewhere/configmaps",
             {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "settings"}, "data": {"a": "b"}}),
            ("/api/v1/namespaces/shop/secrets",
             {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "db"}, "data": {"password": "c2VjcmV0"}})]
# Values the writer rewrites and the loader drops or keeps (null-values, numbers), added to the
# first cluster besides what the sample bundle holds.
REWRITTEN = {"apiVersion": "example.com/v1", "kind": "Widget",
             "metadata": {"name": "rewritten", "namespace": "shop", "labels": {"tier": ""}, "annotations": {"note": ""}},
             "spec": {"size": "small", "owner": None, "key": "", "tags": ["a", ""],
                      "nested": {"last": None, "x1": None}, "count": 1234567, "ratio": 0.5, "big": 9007199254740993}}


def main():
    sc.enter_namespaces()
    failures = []
    os.makedirs(WORK, exist_ok=True)
    sample = os.path.join(sc.SOURCE_DIR, "testdata/sample-bundle/fieldpack_sample")
    bundle1 = os.path.join(WORK, "bundle1")
    shutil.copytree(sample, bundle1)

    def archive_for(node):
        with open(os.path.join(sample, "nodes", node + ".zip"), "rb") as f:
            return f.read()

    sim1 = sc.Simulator("sim1", bundle1, WORK)
    sim2 = None
    mgr = None
    try:
        kube1 = sim1.start()
        for path, obj in LEFT_OUT + [("/apis/example.com/v1/namespaces/shop/widgets", REWRITTEN)]:
            kube1.request("POST", path, obj)
        pod, _ = sc.prepare_manager(sim1, kube1, BUNDLE_NAME)
        controller = sc.AgentController(kube1, sc.MANAGER_NAMESPACE, archive_for)
        controller.start()
        mgr = sc.Manager(WORK, BUNDLE_NAME, CHOSEN, os.path.join(WORK, "out"))
        st = mgr.wait_done(240)
        print("manager status:", st)
        if st.get("Phase") != "done" or st.get("Error") or st.get("Progress") != 100:
            raise RuntimeError("the manager run ends in done: %s" % st)
        controller.stop()
        print("agent uploads:", controller.uploads, "controller errors:", controller.errors)
        if controller.uploads != {"worker-1": 201}:
            failures.append("the agent of worker-1 uploaded its archive: %s" % controller.uploads)
        dss = list(controller.seen.values())
        if len(dss) != 1 or dss[0]["metadata"].get("ownerReferences", [{}])[0].get("uid") != pod["metadata"]["uid"]:
            failures.append("one agent DaemonSet, owned by the manager pod")
        # The DaemonSet is gone, and its pods with it.
        left = [p["metadata"]["name"] for p in kube1.get("/api/v1/namespaces/%s/pods?labelSelector=app%%3Dfieldpack-agent"
                                                          % sc.MANAGER_NAMESPACE)["items"]]
        if left or kube1.get("/apis/apps/v1/namespaces/%s/daemonsets" % sc.MANAGER_NAMESPACE)["items"]:
            failures.append("the DaemonSet and its pods are gone after the run: %s" % left)

        archive = os.path.join(WORK, "download.zip")
        disposition = mgr.download(archive)
        if disposition != "attachment; filename=" + st["FileName"]:
            failures.append("the archive is served as an attachment named %s: %s" % (st["FileName"], disposition))
        unpacked = os.path.join(WORK, "bundle2")
        with zipfile.ZipFile(archive) as z:
            z.extractall(unpacked)
        top = os.path.join(unpacked, st["FileName"][:-len(".zip")])
        first = sc.snapshot(kube1)
        check_bundle(top, first, {r[2] for r in sc.discover(kube1, listable=False)}, failures)
        in_scope = FIXED + CHOSEN
        logs1 = sc.container_logs(kube1, pods_of(first, in_scope))
        # The agents uploaded the sample's node archive, so the second simulator rebuilds the same node objects.
        node_config1 = kube1.get(NODE_CONFIG)
        node_logs1 = sc.container_logs(kube1, kube1.get(NODE_PODS)["items"])
        print("manager exit status:", mgr.stop())
        sim1.stop()

        sim2 = sc.Simulator("sim2", top, WORK)
        kube2 = sim2.start()
        second = sc.snapshot(kube2)
        compare_objects(first, second, failures)
        compare_logs(logs1, sc.container_logs(kube2, pods_of(second, in_scope)), failures)
        if node_config1.get("spec") != kube2.get(NODE_CONFIG).get("spec"):
            failures.append("NodeConfig worker-1 is rebuilt from the uploaded archive")
        compare_logs(node_logs1, sc.container_logs(kube2, kube2.get(NODE_PODS)["items"]), failures)
        if 'level=error msg="error during creation of resource' in sim2.output():
            failures.append("the second simulator refused objects of the bundle")
    except Exception as e:  # noqa: BLE001 - every failure is reported with the logs below
        failures.append("run: %r" % e)
    finally:
        if mgr is not None:
            mgr.stop()
        for sim in (sim1, sim2):
            if sim is not None:
                sim.stop()
    if failures:
        for path in [os.path.join(WORK, n) for n in ("manager.log", "sim1.out", "sim1.err", "sim2.out", "sim2.err")]:
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print("==== %s\n%s" % (path, f.read().replace("\r", "\n")[-6000:]))
        for f in failures:
            print("FAIL:", f)
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
