#!/usr/bin/python3
"""A whole `quillmere manager` run with node agents against the fake cluster of three nodes, one
NotReady, whose DaemonSet controller and agents are played by agents_kube.py.
  run              the two Ready nodes upload and end the wait at once; the bundle holds their archives
  timeout          one Ready node's agent stays silent: after FIELDPACK_NODE_TIMEOUT=3s it is named late
  two-prometheus   two Prometheus pods: the optional phase is logged as skipped, the run completes
  foreign-owners   an agent-labelled pod with two owners fails the node phase; the DaemonSet stays
  no-manager-pod   no pod carries the manager's labels: no DaemonSet is made, the run completes
  two-manager-pods two pods carry them: the same, with its own message
A failed node phase is only logged, so every case ends in "done" with progress 100."""

import os
import signal
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster_fixture as fx  # noqa: E402
import harness  # noqa: E402


def node(name, ready):
    return {"metadata": {"name": name},
            "status": {"conditions": [{"type": "NetworkUnavailable", "status": "False"},
                                      {"type": "Ready", "status": "True" if ready else "False"}]}}


def manager_pod(name):
    mgr = fx.pod(fx.POD_NAMESPACE, name, ["manager"])
    mgr["metadata"]["labels"] = {"app": "fieldpack-manager", "corvane/fieldpack": "b1"}
    mgr["metadata"]["uid"] = name + "-uid"
    return mgr


def second_prometheus():
    prom = fx.pod("pellow-monitoring-system", "prometheus-1", ["prometheus"])
    prom["metadata"]["labels"] = {"app.kubernetes.io/name": "prometheus"}
    return prom


def foreign_agent_pod():
    p = fx.pod(fx.POD_NAMESPACE, "stray-agent", ["agent"])
    p["metadata"]["labels"] = {"app": "fieldpack-agent"}
    p["metadata"]["ownerReferences"] = [{"apiVersion": "apps/v1", "kind": "DaemonSet", "name": "other", "uid": "u1"},
                                        {"apiVersion": "v1", "kind": "Pod", "name": "someone", "uid": "u2"}]
    p["spec"]["nodeName"] = "node-1"
    return p


STRAY_OWNERS = ('unexpected OwnerReferences in stray-agent: [{APIVersion:apps/v1 Kind:DaemonSet Name:other UID:u1 '
                'Controller:<nil> BlockOwnerDeletion:<nil>} {APIVersion:v1 Kind:Pod Name:someone UID:u2 '
                'Controller:<nil> BlockOwnerDeletion:<nil>}]')

# Per case: silent agents, node time-out, extra pods, whether the manager pod exists (and how
# often), the nodes whose archives the bundle holds (None: not checked), whether the DaemonSet is
# gone at the end, log lines that must and must not appear.
CASES = {
    "run": dict(silent=["node-3"], uploaded=["node-1", "node-2"],
                logs=["All node bundles are received."], nologs=["Collection timed out", "Failed to collect node bundles"]),
    "timeout": dict(silent=["node-2", "node-3"], timeout="3s", uploaded=["node-1"],
                    logs=['msg="Collection timed out for node: node-2"'], nologs=["Collection timed out for node: node-1"]),
    "two-prometheus": dict(silent=["node-3"], extra=[second_prometheus()], uploaded=["node-1", "node-2"], alerts=False,
                           logs=['level=error msg="Failed to run optionalPhases prometheus bundle: multiple 2 prometheus '
                                 'pods found, but error is skiped"', "All node bundles are received."]),
    "foreign-owners": dict(silent=["node-3"], extra=[foreign_agent_pod()], uploaded=None, ds_deleted=False,
                           logs=['msg="Failed to collect node bundles" error="' + STRAY_OWNERS + '"']),
    "no-manager-pod": dict(managers=0, uploaded=[], logs=['msg="Failed to collect node bundles" error="no fieldpack manager pod found"']),
    "two-manager-pods": dict(managers=2, uploaded=[],
                             logs=['msg="Failed to collect node bundles" error="more than one fieldpack manager pods are found"']),
}


def agent_cluster(case):
    c = fx.cluster("manager")
    c["objects"]["v1/nodes"] = [node("node-1", True), node("node-2", True), node("node-3", False)]
    c["objects"]["v1/pods"] += [manager_pod("fieldpack-manager-b%d" % i) for i in range(1, case.get("managers", 1) + 1)]
    c["objects"]["v1/pods"] += case.get("extra", [])
    c["agents"] = {"silent": case.get("silent", [])}
    return c


def api_status(path):
    """The status code of a GET of path from the fake API server."""
    ctx = ssl.create_default_context(cafile=os.path.join(harness.SA_DIR, "ca.crt"))
    req = urllib.request.Request("https://127.0.0.1:6443" + path, headers={"Authorization": "Bearer " + harness.TOKEN})
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def run_case(case_name):
    case = CASES[case_name]
    failures = []
    with harness.FakeCluster(agent_cluster(case), server="agents_kube.py") as kube:
        out_path = "/tmp/manager.log"
        env = dict(kube.env, POD_NAMESPACE=fx.POD_NAMESPACE, FIELDPACK_NODE_TIMEOUT=case.get("timeout", "10m"))
        with open(out_path, "w") as log:
            mgr = subprocess.Popen([harness.bin_path("quillmere"), "manager", "--namespaces", "app1", "--bundlename", "b1",
                                    "--manager-pod-ip", "127.0.0.1", "--image-name", "img", "--image-pull-policy", "Never",
                                    "--outdir", "/tmp/out"], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            start = time.time()
            st = harness.wait_run_end(mgr)
            elapsed = time.time() - start
            print("status:", st, "after %.1fs" % elapsed)
            if st.get("Phase") != "done" or st.get("Progress") != 100 or st.get("Error"):
                failures.append("the run ends in done with progress 100: %s" % st)
            # Uploads and failures end the node phase at once, well before 10 minutes.
            if "timeout" not in case and elapsed > 60:
                failures.append("the node phase ends at once")
            subprocess.run(["curl", "-sS", "-OJ", "http://127.0.0.1:8080/bundle"], cwd="/tmp", check=True)
            name = st.get("FileName", "")
            top = name[:-len(".zip")]
            if not (name.startswith("fieldpack_%s_" % fx.NAMESPACE_UID) and os.path.exists("/tmp/" + name)):
                failures.append("curl -OJ gives the archive: %s" % os.listdir("/tmp"))
            else:
                listing = subprocess.run(["unzip", "-l", "/tmp/" + name], capture_output=True, text=True, check=True).stdout
                print(listing)
                uploaded = case["uploaded"]
                want = ["metadata.yaml", "bundleGenerationError.log", "yamls/", "logs/"]
                if case.get("alerts", True):
                    want.append("prometheus-alerts.json")
                elif "prometheus-alerts.json" in listing:
                    failures.append("archive holds no prometheus-alerts.json")
                for w in want + ["nodes/%s.zip" % n for n in uploaded or []]:
                    if " %s/%s" % (top, w) not in listing:
                        failures.append("archive holds %s" % w)
                for absent in {"node-1", "node-2", "node-3"} - set(uploaded if uploaded is not None else ["node-1", "node-2", "node-3"]):
                    if "nodes/%s.zip" % absent in listing:
                        failures.append("archive holds no nodes/%s.zip" % absent)
                tops = {line.split()[-1].split("/")[0] for line in listing.splitlines()[3:-2] if line.split()}
                if tops != {top}:
                    failures.append("one top folder: %s" % tops)
            ds = api_status("/apis/apps/v1/namespaces/%s/daemonsets/fieldpack-agent-b1" % fx.POD_NAMESPACE)
            if case.get("ds_deleted", True) != (ds == 404):
                failures.append("the DaemonSet %s at the end (%s)" % ("is deleted" if case.get("ds_deleted", True) else "stays", ds))
        finally:
            mgr.send_signal(signal.SIGTERM)
            try:
                mgr.wait(60)
            except subprocess.TimeoutExpired:
                mgr.kill()
                mgr.wait()
        with open(out_path) as f:
            out = f.read()
        print(out)
        for line in case.get("logs", []):
            if line not in out:
                failures.append("log holds %s" % line)
        for line in case.get("nologs", []):
            if line in out:
                failures.append("log holds no %s" % line)
        if case_name == "timeout" and "node-3" in out.split("Some nodes are timeout")[-1]:
            failures.append("only node-2 is late")
    return failures


def main():
    harness.enter_namespaces()
    failures = run_case(sys.argv[1])
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
