#!/usr/bin/python3
"""The `manager` command against the fake API server: "init" connects with the service account,
"cluster bundle" writes the bundle, the archive is packed and served at /bundle."""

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


def main():
    harness.enter_namespaces()
    failures = []
    with harness.FakeCluster(fx.cluster("manager")) as kube:
        env = dict(kube.env, POD_NAMESPACE=fx.POD_NAMESPACE, FIELDPACK_NODE_TIMEOUT="1s")
        mgr = subprocess.Popen([harness.bin_path("quillmere"), "manager", "--namespaces", "app1", "--bundlename", "b1",
                                "--manager-pod-ip", "127.0.0.1", "--image-name", "img", "--image-pull-policy", "Never",
                                "--outdir", "/tmp/out", "--extra-collectors", "marrowby",
                                "--exclude-resources", "settings." + fx.MARROWBY_GROUP], env=env)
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
                         "logs/default/pod-a/c1.log", "logs/default/pod-a/c1.log.1"):
                if top + "/" + want not in names:
                    failures.append("archive holds %s" % want)
        finally:
            mgr.send_signal(signal.SIGTERM)
            try:
                rc = mgr.wait(30)
            except subprocess.TimeoutExpired:
                mgr.kill()
                rc = mgr.wait()
            if rc != 0:
                failures.append("manager ends with status 0 after the signal, got %s" % rc)
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
