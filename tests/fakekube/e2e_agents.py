#!/usr/bin/python3
"""A whole `quillmere manager` run with node agents against the fake cluster of three nodes, one
NotReady, whose DaemonSet controller and agents are played by agents_kube.py.
  run      the two Ready nodes upload and end the wait at once; the bundle holds their archives
  timeout  one Ready node's agent stays silent: after FIELDPACK_NODE_TIMEOUT=3s it is named late"""

import json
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


def agent_cluster(silent):
    c = fx.cluster("manager")
    c["objects"]["v1/nodes"] = [node("node-1", True), node("node-2", True), node("node-3", False)]
    mgr = fx.pod(fx.POD_NAMESPACE, "fieldpack-manager-b1", ["manager"])
    mgr["metadata"]["labels"] = {"app": "fieldpack-manager", "corvane/fieldpack": "b1"}
    mgr["metadata"]["uid"] = "manager-uid"
    c["objects"]["v1/pods"].append(mgr)
    c["agents"] = {"silent": silent}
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


def status():
    with urllib.request.urlopen("http://127.0.0.1:8080/status", timeout=5) as r:
        return json.load(r)


def run_case(case):
    failures = []
    silent = ["node-3"] if case == "run" else ["node-2", "node-3"]
    with harness.FakeCluster(agent_cluster(silent), server="agents_kube.py") as kube:
        out_path = "/tmp/manager.log"
        env = dict(kube.env, POD_NAMESPACE=fx.POD_NAMESPACE, FIELDPACK_NODE_TIMEOUT="3s" if case == "timeout" else "10m")
        with open(out_path, "w") as log:
            mgr = subprocess.Popen([harness.bin_path("quillmere"), "manager", "--namespaces", "app1", "--bundlename", "b1",
                                    "--manager-pod-ip", "127.0.0.1", "--image-name", "img", "--image-pull-policy", "Never",
                                    "--outdir", "/tmp/out"], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            st = {}
            start = time.time()
            while time.time() < start + 120:
                try:
                    st = status()
                except OSError:
                    st = {}
                if st.get("Phase") == "done" or st.get("Error"):
                    break
                time.sleep(0.3)
            elapsed = time.time() - start
            print("status:", st, "after %.1fs" % elapsed)
            if st.get("Phase") != "done" or st.get("Progress") != 100:
                failures.append("the run ends in done with progress 100: %s" % st)
            # The wait ends at once with the uploads, well before 10 minutes.
            if case == "run" and elapsed > 60:
                failures.append("the two uploads end the wait at once")
            subprocess.run(["curl", "-sS", "-OJ", "http://127.0.0.1:8080/bundle"], cwd="/tmp", check=True)
            name = st.get("FileName", "")
            top = name[:-len(".zip")]
            if not (name.startswith("fieldpack_%s_" % fx.NAMESPACE_UID) and os.path.exists("/tmp/" + name)):
                failures.append("curl -OJ gives the archive: %s" % os.listdir("/tmp"))
            else:
                listing = subprocess.run(["unzip", "-l", "/tmp/" + name], capture_output=True, text=True, check=True).stdout
                print(listing)
                uploaded = ["node-1"] if case == "timeout" else ["node-1", "node-2"]
                for want in ["metadata.yaml", "bundleGenerationError.log", "prometheus-alerts.json", "yamls/", "logs/"] + \
                        ["nodes/%s.zip" % n for n in uploaded]:
                    if " %s/%s" % (top, want) not in listing:
                        failures.append("archive holds %s" % want)
                for absent in {"node-1", "node-2", "node-3"} - set(uploaded):
                    if "nodes/%s.zip" % absent in listing:
                        failures.append("archive holds no nodes/%s.zip" % absent)
                tops = {line.split()[-1].split("/")[0] for line in listing.splitlines()[3:-2] if line.split()}
                if tops != {top}:
                    failures.append("one top folder: %s" % tops)
            if api_status("/apis/apps/v1/namespaces/%s/daemonsets/fieldpack-agent-b1" % fx.POD_NAMESPACE) != 404:
                failures.append("the DaemonSet is deleted at the end")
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
        if case == "run":
            if "All node bundles are received." not in out:
                failures.append("all node bundles are received")
            if "Collection timed out" in out or "Failed to collect node bundles" in out:
                failures.append("no node times out and the phase succeeds")
        else:
            if 'msg="Collection timed out for node: node-2"' not in out:
                failures.append("node-2 is named late")
            if "Collection timed out for node: node-1" in out or "node-3" in out.split("Some nodes are timeout")[-1]:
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
