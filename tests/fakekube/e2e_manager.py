#!/usr/bin/python3
"""The `manager` command against the fake API server.
  run        "init" connects with the service account, "cluster bundle" writes the bundle,
             "prometheus bundle" the alerts of the one Prometheus pod, and the archive is packed
             and served at /bundle
  interrupt  an interrupt while a long container log streams cancels the cluster requests; the
             phases run to their end and the manager ends with status 0
  deep       JSON nested too deep for the manager's walks, from the API server and Prometheus"""

import io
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
            st = harness.wait_run_end(mgr)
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


def deep():
    """JSON nested far deeper than any cluster object, in a list, in an error answer and in the
    alerts: each is refused while it is parsed, recorded like any other unreadable answer, and the
    run ends as usual."""
    failures = []
    cluster = fx.cluster("manager")
    depth = 100000
    cluster["faults"] = {"lists": {"/api/v1/namespaces/default/configmaps": {"deep": depth},
                                   "/api/v1/namespaces/default/services": {"deep": depth, "status": 500},
                                   # Just within the limit: written like any list.
                                   "/apis/apps/v1/namespaces/default/daemonsets": {"deep": 990}}}
    cluster["prometheus"]["deep"] = depth
    with harness.FakeCluster(cluster) as kube:
        env = dict(kube.env, POD_NAMESPACE=fx.POD_NAMESPACE, FIELDPACK_NODE_TIMEOUT="1s")
        out = open("/tmp/manager.out", "w+")
        mgr = subprocess.Popen([harness.bin_path("quillmere"), "manager", "--namespaces", "app1", "--bundlename", "b1",
                                "--manager-pod-ip", "127.0.0.1", "--image-name", "img", "--image-pull-policy", "Never",
                                "--outdir", "/tmp/out"], env=env, stdout=out)
        try:
            st = harness.wait_run_end(mgr)
            if mgr.poll() is not None:
                failures.append("the manager ended with status %s" % mgr.returncode)
            elif st.get("Phase") != "done" or st.get("Error"):
                failures.append("the run ends in done: %s" % st)
            else:
                top = "/tmp/out/" + st["FileName"][:-len(".zip")]
                with open(top + "/bundleGenerationError.log") as f:
                    errlog = f.read()
                print(errlog)
                too_deep = "the document nests deeper than "
                for want in ("Failed to parse objects received from /api/v1/namespaces/default/configmaps: " + too_deep,
                             "Failed to get /api/v1/namespaces/default/services: "):
                    if want not in errlog:
                        failures.append("error log line %r" % want)
                if not os.path.exists(top + "/yamls/cluster/v1/nodes.yaml"):
                    failures.append("the other lists are written")
                if not os.path.exists(top + "/yamls/namespaced/default/apps/v1/daemonsets.yaml"):
                    failures.append("a list nested just within the limit is written")
                if os.path.exists(top + "/yamls/namespaced/default/v1/configmaps.yaml"):
                    failures.append("the deep list is not written")
                out.seek(0)
                log = out.read()
                if "Failed to run optionalPhases prometheus bundle: failed to get prometheus alert: decoding the answer " \
                        "of /api/v1/alerts: " + too_deep not in log:
                    failures.append("the deep alerts fail the phase: %s" % log[-3000:])
        finally:
            if mgr.poll() is None:
                stop(mgr, signal.SIGTERM, failures)
            out.close()
    return failures


def main():
    harness.enter_namespaces()
    failures = {"run": run, "interrupt": interrupt, "deep": deep}[sys.argv[1]]()
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
