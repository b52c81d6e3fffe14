#!/usr/bin/python3
"""The `manager` command against the fake API server.
  run        "init" connects with the service account, "cluster bundle" writes the bundle,
             "prometheus bundle" the alerts of the one Prometheus pod, and the archive is packed
             and served at /bundle
  interrupt  an interrupt while a long container log streams cancels the cluster requests; the
             phases run to their end and the manager ends with status 0"""

import io
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster_fixture as fx  # noqa: E402
import harness  # noqa: E402


def status():
    with urllib.request.urlopen("http://127.0.0.1:8080/status", timeout=5) as r:
        return json.load(r)


def start_manager(kube):
    env = dict(kube.env, POD_NAMESPACE=fx.POD_NAMESPACE, FIELDPACK_NODE_TIMEOUT="1s")
    return subprocess.Popen([harness.bin_path("quillmere"), "manager", "--namespaces", "app1", "--bundlename", "b1",
                             "--manager-pod-ip", "127.0.0.1", "--image-name", "img", "--image-pull-policy", "Never",
                             "--outdir", "/tmp/out", "--extra-collectors", "marrowby",
                             "--exclude-resources", "settings." + fx.MARROWBY_GROUP], env=env)


def stop(mgr, sig, failures):
    """Sends sig and expects the manager to end with status 0."""
    mgr.send_signal(sig)
    try:
        rc = mgr.wait(60)
    except subprocess.TimeoutExpired:
        mgr.kill()
        rc = mgr.wait()
    if rc != 0:
        failures.append("the manager ends with status 0 after signal %d, got %s" % (sig, rc))


def interrupt():
    failures = []
    cluster = fx.cluster("manager")
    cluster["logs"]["default/pod-a/c1"] = {"generate": 8 << 30}
    with harness.FakeCluster(cluster) as kube:
        mgr = start_manager(kube)
        log = "/tmp/out/bundle/logs/default/pod-a/c1.log"
        deadline = time.time() + 60
        while not (os.path.exists(log) and os.path.getsize(log) > 0) and time.time() < deadline:
            time.sleep(0.05)
        stop(mgr, signal.SIGINT, failures)
        tops = [d for d in os.listdir("/tmp/out") if d.startswith("fieldpack_") and not d.endswith(".zip")]
        if len(tops) != 1:
            failures.append("the bundle was packed: %s" % os.listdir("/tmp/out"))
        else:
            top = "/tmp/out/" + tops[0]
            with open(top + "/bundleGenerationError.log") as f:
                errlog = f.read()
            print(errlog)
            if "Fieldpack: failed to generate %s/logs/default/pod-a/c1.log: " % "/tmp/out/bundle" not in errlog \
                    or "context canceled" not in errlog:
                failures.append("the cancelled log is recorded")
            if os.path.getsize(top + "/logs/default/pod-a/c1.log") >= 8 << 30:
                failures.append("the log stream was cut short")
    return failures


def run():
    failures = []
    with harness.FakeCluster(fx.cluster("manager")) as kube:
        mgr = start_manager(kube)
        try:
            st = {}
            deadline = time.time() + 120
            while time.time() < deadline:
                try:
                    st = status()
                except OSError:
                    st = {}
                if st.get("Phase") == "done" or st.get("Error"):
                    break
                time.sleep(0.3)
            print("status:", st)
            if st.get("Phase") != "done" or st.get("Error") or st.get("Progress") != 100:
                failures.append("the run ends in done: %s" % st)
            name = st.get("FileName", "")
            if not name.startswith("fieldpack_%s_" % fx.NAMESPACE_UID):
                failures.append("archive name: %s" % name)
            with urllib.request.urlopen("http://127.0.0.1:8080/bundle", timeout=30) as r:
                data = r.read()
            top = name[:-len(".zip")]
            names = zipfile.ZipFile(io.BytesIO(data)).namelist()
            for want in ("metadata.yaml", "bundleGenerationError.log", "yamls/cluster/v1/nodes.yaml",
                         "yamls/namespaced/default/v1/configmaps.yaml", "yamls/namespaced/skein-local/v1/secrets.yaml",
                         "logs/default/pod-a/c1.log", "logs/default/pod-a/c1.log.1", "prometheus-alerts.json"):
                if top + "/" + want not in names:
                    failures.append("archive holds %s" % want)
            if top + "/prometheus-alerts.json" in names:
                alerts = zipfile.ZipFile(io.BytesIO(data)).read(top + "/prometheus-alerts.json").decode()
                if alerts != fx.PROMETHEUS_FILE:
                    failures.append("alerts file:\n%s\nwant:\n%s" % (alerts, fx.PROMETHEUS_FILE))
        finally:
            stop(mgr, signal.SIGTERM, failures)
    return failures


def main():
    harness.enter_namespaces()
    failures = {"run": run, "interrupt": interrupt}[sys.argv[1]]()
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
