"""A simulator run as a cluster for the manager: starting and stopping `quillmere simulator`, an
admin REST client for its API server, the manager pod and its service account, the DaemonSet
controller and node agents played for the manager's agent DaemonSet, a `quillmere manager` run
to its end, and a snapshot of every listable object and container log of the cluster.

Everything here runs inside a private network and mount namespace (see enter_namespaces): the
simulator's ports and the service-account folder are fixed."""

import base64
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QM_SOURCE_DIR", os.path.join(HERE, "../.."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests/fakekube"))
import harness  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))
from e2e_support import port_open  # noqa: E402

SA_DIR = harness.SA_DIR
MANAGER_NAMESPACE = "pellow-system"
MANAGER_URL = "http://127.0.0.1:8080"


def enter_namespaces():
    """Private network and mount namespaces with fresh /run (so the service-account folder) and /tmp."""
    harness.enter_namespaces()


def bin_path(name):
    return harness.bin_path(name)


def wait_for(what, check, timeout, interval=0.1, proc=None):
    deadline = time.time() + timeout
    while True:
        got = check()
        if got:
            return got
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("%s: the process ended with status %s" % (what, proc.returncode))
        if time.time() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(interval)


class APIError(Exception):
    def __init__(self, code, body):
        super().__init__("HTTP %s: %s" % (code, body[:300]))
        self.code = code
        self.body = body


class Kube:
    """REST calls to the simulator's API server as its admin (client certificate), or with a token."""

    def __init__(self, home, token=None):
        self.ctx = ssl.create_default_context(cafile=os.path.join(home, "ca/ca-cert.pem"))
        if token is None:
            self.ctx.load_cert_chain(os.path.join(home, "kubernetes/admin-cert.pem"),
                                     os.path.join(home, "kubernetes/admin-key.pem"))
        self.token = token

    def request(self, method, path, body=None, content_type="application/json", raw=False, timeout=60):
        headers = {"Accept": "application/json"}
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            headers["Content-Type"] = content_type
        if self.token is not None:
            headers["Authorization"] = "Bearer " + self.token
        req = urllib.request.Request("https://localhost:6443" + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, context=self.ctx, timeout=timeout) as r:
                out = r.read()
        except urllib.error.HTTPError as e:
            raise APIError(e.code, e.read().decode(errors="replace")) from None
        return out if raw else json.loads(out)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)


class Simulator:
    """`quillmere simulator` on one bundle with its own home; started loaded, stopped by two interrupts."""

    def __init__(self, name, bundle, workdir):
        self.name = name
        self.bundle = bundle
        self.home = os.path.join(workdir, name + "-home")
        self.out_path = os.path.join(workdir, name + ".out")
        self.err_path = os.path.join(workdir, name + ".err")
        self.proc = None

    def start(self, timeout=300):
        env = dict(os.environ, HOME=self.home, UNSAFE_E2E_HACK_DISABLE_ETCD_FSYNC="true")
        os.makedirs(self.home, exist_ok=True)
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([bin_path("quillmere"), "simulator", "--bundle-path", self.bundle,
                                          "--sim-home", os.path.join(self.home, ".sim")],
                                         env=env, stdout=out, stderr=err)
        self.sim_home = os.path.join(self.home, ".sim")
        wait_for("the %s simulator to load its bundle" % self.name,
                 lambda: 'msg="Time to load all objects:' in self.output(), timeout, interval=0.25, proc=self.proc)
        return Kube(self.sim_home)

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read().replace("\r", "\n")

    def stop(self):
        """The first interrupt stops the API server, the second ends the process; etcd goes with it."""
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGINT)
        try:
            wait_for("the API server to stop", lambda: not port_open(6443), 30)
        finally:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        wait_for("etcd to stop", lambda: not (port_open(2379) or port_open(2380)), 30)
        wait_for("the kubelet to stop", lambda: not port_open(10250), 30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def ensure(kube, path, obj):
    """Creates obj at path (a collection), or takes the existing one."""
    try:
        return kube.request("POST", path, obj)
    except APIError as e:
        if e.code != 409:
            raise
    return kube.get(path + "/" + obj["metadata"]["name"])


def prepare_manager(sim, kube, bundle_name, token_seconds=3600):
    """The manager's namespace, service account and pod (as whatever deploys the manager makes
    them), and the pod's service-account folder: a token made by `kubectl create token`, the
    simulator's CA and the namespace. Gives the manager pod."""
    ns = MANAGER_NAMESPACE
    ensure(kube, "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": ns}})
    ensure(kube, "/api/v1/namespaces/%s/serviceaccounts" % ns,
           {"apiVersion": "v1", "kind": "ServiceAccount", "metadata": {"name": "fieldpack", "namespace": ns}})
    pod = ensure(kube, "/api/v1/namespaces/%s/pods" % ns, {
        "apiVersion": "v1", "kind": "Pod",
        "metadata": {"name": "fieldpack-manager-" + bundle_name, "namespace": ns,
                     "labels": {"app": "fieldpack-manager", "corvane/fieldpack": bundle_name}},
        "spec": {"serviceAccountName": "fieldpack", "nodeName": "worker-1",
                 "containers": [{"name": "manager", "image": "img", "args": ["manager"]}]}})
    token = subprocess.run(["kubectl", "--kubeconfig", os.path.join(sim.sim_home, "admin.kubeconfig"), "-n", ns,
                            "create", "token", "fieldpack", "--duration", "%ds" % token_seconds],
                           capture_output=True, text=True, check=True).stdout.strip()
    os.makedirs(SA_DIR, exist_ok=True)
    with open(os.path.join(SA_DIR, "token"), "w") as f:
        f.write(token)
    with open(os.path.join(sim.sim_home, "ca/ca-cert.pem")) as src, open(os.path.join(SA_DIR, "ca.crt"), "w") as dst:
        dst.write(src.read())
    with open(os.path.join(SA_DIR, "namespace"), "w") as f:
        f.write(ns)
    return pod, token


def env_value(env, name, node):
    for e in env:
        if e.get("name") != name:
            continue
        if "value" in e:
            return e["value"]
        if e.get("valueFrom", {}).get("fieldRef", {}).get("fieldPath") == "spec.nodeName":
            return node
    return ""


class AgentController(threading.Thread):
    """Plays the DaemonSet controller and the agents for the DaemonSets of one namespace: one pod
    per node, owned by the DaemonSet and scheduled on the node; desiredNumberScheduled through the
    status subresource; then each agent POSTs its node's archive to the manager URL of its
    environment. The API server's garbage collection removes the pods with the DaemonSet."""

    def __init__(self, kube, namespace, archive_for):
        super().__init__(daemon=True)
        self.kube = kube
        self.ns = namespace
        self.archive_for = archive_for
        self.stopping = threading.Event()
        self.seen = {}      # DaemonSet uid -> the DaemonSet as first seen
        self.uploads = {}   # node -> HTTP status of its upload
        self.errors = []

    def run(self):
        while not self.stopping.is_set():
            try:
                for ds in self.kube.get("/apis/apps/v1/namespaces/%s/daemonsets" % self.ns)["items"]:
                    if ds["metadata"]["uid"] not in self.seen:
                        self.seen[ds["metadata"]["uid"]] = ds
                        self.schedule(ds)
            except Exception as e:  # noqa: BLE001 - reported by the test
                self.errors.append(repr(e))
            self.stopping.wait(0.2)

    def schedule(self, ds):
        md, template = ds["metadata"], ds["spec"]["template"]
        nodes = [n["metadata"]["name"] for n in self.kube.get("/api/v1/nodes")["items"]]
        owner = {"apiVersion": "apps/v1", "kind": "DaemonSet", "name": md["name"], "uid": md["uid"],
                 "controller": True, "blockOwnerDeletion": True}
        for node in nodes:
            self.kube.request("POST", "/api/v1/namespaces/%s/pods" % self.ns, {
                "apiVersion": "v1", "kind": "Pod",
                "metadata": {"generateName": md["name"] + "-", "namespace": self.ns,
                             "labels": dict(template["metadata"].get("labels", {})), "ownerReferences": [owner]},
                "spec": dict(template["spec"], nodeName=node)})
        n = len(nodes)
        self.kube.request("PATCH", "/apis/apps/v1/namespaces/%s/daemonsets/%s/status" % (self.ns, md["name"]),
                          {"status": {"desiredNumberScheduled": n, "currentNumberScheduled": n, "numberReady": n,
                                      "numberAvailable": n, "numberMisscheduled": 0,
                                      "observedGeneration": md.get("generation", 1)}},
                          content_type="application/merge-patch+json")
        env = template["spec"]["containers"][0].get("env", [])
        for node in nodes:
            threading.Thread(target=self.upload, args=(env_value(env, "FIELDPACK_MANAGER_URL", node),
                                                       env_value(env, "FIELDPACK_NODE_NAME", node)), daemon=True).start()

    def upload(self, url, node):
        req = urllib.request.Request(url + "/nodes/" + node, data=self.archive_for(node), method="POST")
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                self.uploads[node] = r.status
        except urllib.error.HTTPError as e:
            self.uploads[node] = e.code
        except Exception as e:  # noqa: BLE001
            self.uploads[node] = repr(e)

    def stop(self):
        self.stopping.set()
        self.join(10)


def manager_status():
    with urllib.request.urlopen(MANAGER_URL + "/status", timeout=5) as r:
        return json.load(r)


class Manager:
    """`quillmere manager` in the simulator's cluster, as its pod would run it."""

    def __init__(self, workdir, bundle_name, namespaces, outdir):
        self.log_path = os.path.join(workdir, "manager.log")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("FIELDPACK_", "POD_NAMESPACE"))}
        env.update(KUBERNETES_SERVICE_HOST="localhost", KUBERNETES_SERVICE_PORT="6443", FIELDPACK_NODE_TIMEOUT="2m")
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen([bin_path("quillmere"), "manager", "--namespaces", ",".join(namespaces),
                                          "--bundlename", bundle_name, "--manager-pod-ip", "127.0.0.1",
                                          "--image-name", "img", "--image-pull-policy", "Never", "--outdir", outdir],
                                         env=env, stdout=log, stderr=subprocess.STDOUT)
        self.rusage = None

    def wait_done(self, timeout):
        """The status record once the phases are over."""
        def over():
            try:
                st = manager_status()
            except OSError:
                return None
            return st if st.get("Phase") == "done" or st.get("Error") else None
        return wait_for("the manager to finish", over, timeout, interval=0.05, proc=self.proc)

    def download(self, path):
        with urllib.request.urlopen(MANAGER_URL + "/bundle", timeout=120) as r, open(path, "wb") as f:
            disposition = r.headers.get("Content-Disposition", "")
            while True:
                chunk = r.read(1 << 20)
                if not chunk:
                    break
                f.write(chunk)
        return disposition

    def stop(self):
        """The first terminate signal ends a manager whose phases are over with status 0."""
        if self.proc.poll() is not None:
            return self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        deadline = time.time() + 60
        while time.time() < deadline:
            pid, status, rusage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                self.rusage = rusage
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                return self.proc.returncode
            time.sleep(0.05)
        self.proc.kill()
        return self.proc.wait()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()


def discover(kube, listable=True):
    """Every resource (listable, or else only those that cannot be listed) in its group's preferred
    version: (group, version, resource, kind, namespaced)."""
    out = []
    lists = [("", "v1", kube.get("/api/v1"))]
    for g in kube.get("/apis")["groups"]:
        v = g["preferredVersion"]["version"]
        lists.append((g["name"], v, kube.get("/apis/%s/%s" % (g["name"], v))))
    for group, version, rl in lists:
        for r in rl["resources"]:
            if "/" not in r["name"] and ("list" in r.get("verbs", [])) == listable:
                out.append((group, version, r["name"], r["kind"], r["namespaced"]))
    return out


def snapshot(kube):
    """Every object of every listable resource: {(group, kind, namespace, name): object}."""
    objs = {}
    for group, version, resource, kind, _ in discover(kube):
        path = ("/api/%s/%s" % (version, resource)) if not group else ("/apis/%s/%s/%s" % (group, version, resource))
        for item in kube.get(path)["items"]:
            md = item.get("metadata", {})
            objs[(group, kind, md.get("namespace", ""), md.get("name", ""))] = item
    return objs


def container_logs(kube, pods):
    """{(namespace, pod, container, previous): (status, bytes)} of the regular containers of pods;
    the previous instance's log where the container has restarted."""
    logs = {}
    for pod in pods:
        md, spec = pod["metadata"], pod.get("spec", {})
        restarts = {s.get("name"): s.get("restartCount", 0) for s in pod.get("status", {}).get("containerStatuses", [])}
        for c in spec.get("containers", []):
            for previous in ([False, True] if restarts.get(c["name"], 0) > 0 else [False]):
                path = "/api/v1/namespaces/%s/pods/%s/log?container=%s%s" % (
                    md["namespace"], md["name"], c["name"], "&previous=true" if previous else "")
                try:
                    logs[(md["namespace"], md["name"], c["name"], previous)] = (200, kube.get(path, raw=True))
                except APIError as e:
                    logs[(md["namespace"], md["name"], c["name"], previous)] = (e.code, b"")
    return logs


def b64(data):
    return base64.b64encode(data).decode()
