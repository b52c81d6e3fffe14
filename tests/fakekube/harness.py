"""Runs a test inside private mount and network namespaces with the fake API server: /run and
/tmp are fresh tmpfs mounts, the service-account folder holds a token, the test CA and the pod
namespace, and KUBERNETES_SERVICE_HOST/PORT point at the server on 127.0.0.1:6443."""

import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SA_DIR = "/var/run/secrets/kubernetes.io/serviceaccount"
TOKEN = "test-token-1"


def enter_namespaces():
    """Re-runs this script under unshare once; inside, sets up loopback and the tmpfs mounts."""
    if os.environ.get("FAKEKUBE_IN_NS") != "1":
        env = dict(os.environ, FAKEKUBE_IN_NS="1")
        os.execvpe("unshare", ["unshare", "-m", "-n", "--propagation", "private", "--", sys.executable] + sys.argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    # The fresh /tmp would hide a checkout or build folder that lives under /tmp: keep the old /tmp
    # reachable and bind those folders back at their own paths.
    keep = sorted({os.path.realpath(p) for p in (HERE, os.environ.get("QM_SOURCE_DIR"), os.environ.get("QM_BUILD_DIR"),
                                                  os.environ.get("QM_BIN_DIR")) if p})
    keep = [p for p in keep if p.startswith("/tmp/")]
    old_tmp = "/run/.old-tmp"
    if keep:
        os.makedirs(old_tmp)
        subprocess.run(["mount", "--bind", "/tmp", old_tmp], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp"], check=True)
    for p in keep:
        if not os.path.isdir(p):
            os.makedirs(p)
            subprocess.run(["mount", "--bind", old_tmp + p[len("/tmp"):], p], check=True)


class FakeCluster:
    def __init__(self, cluster, workdir="/tmp/fakekube", server="fakekube.py"):
        self.dir = workdir
        os.makedirs(self.dir, exist_ok=True)
        subprocess.run([os.path.join(HERE, "mkcerts.sh"), os.path.join(self.dir, "certs")], check=True)
        os.makedirs(SA_DIR, exist_ok=True)
        with open(os.path.join(SA_DIR, "token"), "w") as f:
            f.write(TOKEN + "\n")
        with open(os.path.join(SA_DIR, "namespace"), "w") as f:
            f.write(cluster.get("podNamespace", "fieldpack-system"))
        with open(os.path.join(self.dir, "certs", "ca.crt")) as src, open(os.path.join(SA_DIR, "ca.crt"), "w") as dst:
            dst.write(src.read())
        cluster = dict(cluster, tokenFile=os.path.join(SA_DIR, "token"))
        self.cluster_file = os.path.join(self.dir, "cluster.json")
        with open(self.cluster_file, "w") as f:
            json.dump(cluster, f)
        ready = os.path.join(self.dir, "ready")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, server), "--cluster", self.cluster_file,
                                      "--cert", os.path.join(self.dir, "certs", "server.crt"),
                                      "--key", os.path.join(self.dir, "certs", "server.key"),
                                      "--port", "6443", "--ready-file", ready])
        deadline = time.time() + 20
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("fakekube did not start")
            time.sleep(0.05)
        self.env = dict(os.environ, KUBERNETES_SERVICE_HOST="127.0.0.1", KUBERNETES_SERVICE_PORT="6443")

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def bin_path(name):
    return os.path.join(os.environ.get("QM_BIN_DIR", os.path.join(HERE, "../../build-san/bin")), name)


def manager_status():
    with urllib.request.urlopen("http://127.0.0.1:8080/status", timeout=5) as r:
        return json.load(r)


def wait_run_end(mgr, timeout=120):
    """Polls the manager's status until the run is done or failed, the process ends, or timeout
    seconds pass; gives the last status ({} when none could be read)."""
    st = {}
    deadline = time.time() + timeout
    while time.time() < deadline and mgr.poll() is None:
        try:
            st = manager_status()
        except OSError:
            st = {}
        if st.get("Phase") == "done" or st.get("Error"):
            break
        time.sleep(0.3)
    return st
