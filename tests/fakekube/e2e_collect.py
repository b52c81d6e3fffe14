#!/usr/bin/python3
"""End-to-end tests of the phase "cluster bundle" against the fake API server.
  full             manifests, logs, metadata, exclusions, list/parse/log faults
  discovery-fault  a group-version that discovery cannot read ends each fetch"""

import os
import re
import subprocess
import sys

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster_fixture as fx  # noqa: E402
import harness  # noqa: E402

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


class Loader(yaml.SafeLoader):
    """PyYAML reads YAML 1.1; floats without a dot (1e+06) are floats in the bundle's YAML."""


Loader.add_implicit_resolver("tag:yaml.org,2002:float", re.compile(r"^[-+]?[0-9]+[eE][-+]?[0-9]+$"), list("-+0123456789"))


def load(path):
    with open(path) as f:
        return yaml.load(f, Loader=Loader)


LETTERS = re.compile(r"^[a-zA-Z]+$")


def rewritten(v):
    """What the writer's rewriting makes of a value sent as compact JSON."""
    if isinstance(v, dict):
        out = {}
        keys = list(v)
        for i, k in enumerate(keys):
            val = v[k]
            nk = "null" if k == "" else k
            if val is None and LETTERS.match(k) and i < len(keys) - 1:
                out[nk] = "null"
            else:
                out[nk] = rewritten(val)
        return out
    if isinstance(v, list):
        return [rewritten(x) for x in v]
    if v == "":
        return "null"
    return v


def expected_list(items, gv, kind):
    out = []
    for it in items:
        it = dict(it)
        it["apiVersion"] = gv
        it["kind"] = kind
        out.append(it)
    doc = {"kind": "List", "apiVersion": "v1", "metadata": {"resourceVersion": "12345"}, "items": [rewritten(i) for i in items]}
    for o, it in zip(doc["items"], out):
        o["apiVersion"] = gv
        o["kind"] = kind
    return doc


def run_driver(work, *args):
    os.makedirs(work, exist_ok=True)
    p = subprocess.run([harness.bin_path("collect_driver"), work, fx.POD_NAMESPACE] + list(args),
                       env=CLUSTER.env, capture_output=True, text=True, timeout=120)
    print(p.stdout[-4000:], p.stderr[-4000:])
    return p


def read(path):
    with open(path) as f:
        return f.read()


def case_full():
    work = "/tmp/out/bundle"
    p = run_driver(work, "--namespaces", "app1,default", "--extra-collectors", "Marrowby",
                   "--exclude", "widgets.widgets.example.io,settings." + fx.MARROWBY_GROUP, "--debug")
    check(p.returncode == 0, "driver succeeds")
    m = re.search(r"ARCHIVE (\S+)", p.stdout)
    check(m and re.fullmatch(r"fieldpack_%s_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.zip" % fx.NAMESPACE_UID, m.group(1)),
          "archive name from the namespace UID and the time")

    meta_text = read(work + "/metadata.yaml")
    keys = [line.split(":")[0] for line in meta_text.splitlines()]
    check(keys == ["bundlename", "bundleversion", "kubernetesversion", "projectnamespaceuuid", "bundlecreatedat",
                   "issueurl", "issuedescription"], "metadata keys in record order: %s" % keys)
    meta = load(work + "/metadata.yaml")
    check(meta["bundleversion"] == "0.1.0" and meta["kubernetesversion"] == "v1.29.3"
          and meta["projectnamespaceuuid"] == fx.NAMESPACE_UID and meta["issueurl"] == ""
          and isinstance(meta["bundlecreatedat"], str), "metadata values: %s" % meta)
    check('issueurl: ""' in meta_text, "empty issue URL written as two quotes")

    y = work + "/yamls"
    cm = load(y + "/namespaced/default/v1/configmaps.yaml")
    want = expected_list([fx.TRICKY], "v1", "ConfigMap")
    check(cm == want, "configmaps read back to the rewritten objects:\n%s\n%s" % (cm, want))
    cm_text = read(y + "/namespaced/default/v1/configmaps.yaml")
    check("count: 1.234567e+06" in cm_text and "small: 42" in cm_text and "million: 1e+06" in cm_text,
          "numbers through floats")
    check(cm["items"][0]["metadata"]["annotations"]["endsInQuote"] == 'value "q"', "value ending in \\\" unchanged")

    check(os.path.exists(y + "/cluster/v1/namespaces.yaml") and os.path.exists(y + "/cluster/v1/nodes.yaml"),
          "cluster-scoped manifests")
    check(load(y + "/cluster/v1/nodes.yaml")["items"][0]["kind"] == "Node", "item kind set")
    check(os.path.exists(y + "/namespaced/kube-system/v1/pods.yaml"), "kube-system pods")
    check(os.path.exists(y + "/namespaced/pellow-system/v1/namespaces.yaml") is False, "no cluster resource per namespace")
    # Secrets: core ones never; other groups' Secret kinds reduced; marrowby keeps machine plans.
    for d, _, files in os.walk(y):
        for f in files:
            check(not (f == "secrets.yaml" and "/v1" in d and "skein-local" not in d), "no core secrets in %s" % d)
    os_ = load(y + "/namespaced/default/other.io/v1/othersecrets.yaml")["items"][0]
    check(os_["data"] == {"applied-checksum": "YQ==", "failure-count": "MA=="}, "Secret data reduced: %s" % os_["data"])
    check(os_["metadata"]["annotations"] == {"team": "storage"}, "last-applied annotation removed")
    plans = load(y + "/namespaced/skein-local/v1/secrets.yaml")["items"]
    check([s["metadata"]["name"] for s in plans] == ["plan-1"], "marrowby keeps machine-plan secrets only")
    check(plans[0]["data"] == {"applied-checksum": "YQ=="}, "machine-plan secret data reduced")
    settings = load(y + "/cluster/%s/v1beta1/settings.yaml" % fx.MARROWBY_GROUP)["items"]
    check(sorted(s["metadata"]["name"] for s in settings) == ["backup-target", "ui-index"], "marrowby drops four settings")
    # Exclusions and versions.
    check(not os.path.exists(y + "/namespaced/default/widgets.example.io/v2/widgets.yaml"), "excluded resource absent")
    check(not os.path.exists(y + "/namespaced/default/widgets.example.io/v1/widgets.yaml"), "excluded in any version")
    check(os.path.exists(y + "/namespaced/default/widgets.example.io/v1/gadgets.yaml"), "non-preferred-only resource fetched")
    check(not os.path.exists(y + "/namespaced/app1"), "namespace without objects has no folder")
    # The rest of default is written despite the faults.
    check(os.path.exists(y + "/namespaced/default/apps/v1/daemonsets.yaml"), "other lists of the namespace written")
    check(not os.path.exists(y + "/namespaced/default/v1/services.yaml"), "failed list not written")

    logs = work + "/logs"
    c1 = read(logs + "/default/pod-a/c1.log")
    check(c1 == "2024-05-01T09:30:00.000000000Z c1 current 1\n2024-05-01T09:30:00.000000000Z c1 current 2\n",
          "current log with time stamps")
    check(read(logs + "/default/pod-a/c1.log.1") == "2024-05-01T09:30:00.000000000Z c1 previous\n", "previous log")
    check(os.path.exists(logs + "/default/pod-a/c2.log") and not os.path.exists(logs + "/default/pod-a/c2.log.1"),
          "no previous log without restarts")
    check(not os.path.exists(logs + "/default/pod-a/init.log"), "init containers not taken")
    check(os.path.exists(logs + "/kube-system/pod-k/k.log"), "kube-system logs")
    check(not os.path.exists(logs + "/default/pod-b/main.log"), "failed log not written")
    check(not os.path.exists(logs + "/app1"), "namespace without pods has no log folder")

    errlog = read(work + "/bundleGenerationError.log")
    print("error log:\n" + errlog)
    lines = errlog.splitlines()
    check('Failed to get /api/v1/namespaces/default/services: services is forbidden: User "system:serviceaccount:fieldpack-system:default" cannot list resource "services"' in lines,
          "failed list line")
    check(any(l.startswith("Failed to parse objects received from /apis/apps/v1/namespaces/default/deployments: ") for l in lines),
          "non-JSON list line")
    check(any(l.startswith("Failed to get /apis/reviews.example.io/v1/tokenreviews: ") for l in lines),
          "create-only resource line")
    check(any(l.startswith("BUG: Fieldpack: cannot get log for pod pod-b container main: failed to get logs") for l in lines),
          "failing log line")
    check(not any("Unable to fetch" in l for l in lines), "no discovery failure")
    check("Unauthorized" not in errlog, "the rotated service-account token is read again")
    # Debug lines name secrets and settings and count them, never print them.
    check("Whole items: " in p.stdout and "c2VjcmV0" not in p.stdout, "no secret data in the debug log")


def case_discovery_fault():
    work = "/tmp/out/bundle"
    p = run_driver(work, "--namespaces", "app1")
    check(p.returncode == 0, "driver succeeds")
    errtext = read(work + "/bundleGenerationError.log")
    errlog = errtext.splitlines()
    print(errtext)
    cause = ("unable to retrieve the complete list of server APIs: metrics.k8s.io/v1beta1: "
             "the server is currently unable to handle the request")
    check(errlog.count("Unable to fetch cluster resources: " + cause) == 1, "cluster fetch ends")
    check(errlog.count("Unable to fetch namespaced resources: " + cause) == 4, "each namespace fetch ends")
    check(not os.path.exists(work + "/yamls"), "no manifests written")
    check(os.path.exists(work + "/metadata.yaml"), "metadata written")
    check(os.path.exists(work + "/logs/default/pod-a/c1.log"), "logs still collected")
    # Restart-count entries have no line break of their own: two in a row share one line.
    two = ("Cannot get pod `pod-a` info (error: injected fault for /api/v1/namespaces/default/pods/pod-a), just continue"
           * 2)
    check(two + "Fieldpack: cannot get pod list: " in errtext, "two restart-count entries on one line, and the next entry after them")
    check(not os.path.exists(work + "/logs/default/pod-a/c1.log.1"), "no previous log without a restart count")
    # A failing pod list ends the log collection: kube-system and the namespaces after it get none.
    check("Fieldpack: cannot get pod list: injected fault for /api/v1/namespaces/kube-system/pods\n" in errtext,
          "pod list failure entry")
    check(not os.path.exists(work + "/logs/kube-system") and os.path.exists(work + "/logs/default/pod-b/main.log"),
          "only the logs of default")
    # The namespace read is one of the three failures that end the step.
    p = subprocess.run([harness.bin_path("collect_driver"), "/tmp/out2", "no-such-namespace"], env=CLUSTER.env,
                       capture_output=True, text=True, timeout=60)
    check(p.returncode == 1 and p.stderr.strip() == 'cannot get deployed namespace: namespaces "no-such-namespace" not found',
          "missing pod namespace ends the step: %r" % p.stderr)


CLUSTER = None


def main():
    case = sys.argv[1]
    harness.enter_namespaces()
    global CLUSTER
    with harness.FakeCluster(fx.cluster(case)) as CLUSTER:
        {"full": case_full, "discovery-fault": case_discovery_fault}[case]()
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
