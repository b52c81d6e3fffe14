#!/usr/bin/python3
"""Not run by CI: 2,000 pods created through the API server of the simulator's control plane, then
listed: raw over one keep-alive connection, `kubectl get --raw /api/v1/pods`, `kubectl get pods -A`
and `kubectl get pods -A -o json` end to end. The peer, measured in the same run, is the same list
read straight from etcd through its JSON gateway (range of the prefix, values decoded). Runs in its
own network and mount namespace (fixed ports), etcd without fsync. BENCH_PODS changes the number
of pods; meant for a release build (QM_BIN_DIR=build/bin)."""
import base64
import http.client
import json
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PODS = int(os.environ.get("BENCH_PODS", "2000"))
NAMESPACES = 10
ROUNDS = 7

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import e2e_support  # noqa: E402

e2e_support.enter_namespace("BENCH_LIST_INNER")
work = tempfile.mkdtemp(prefix="bench_list.")
subprocess.check_call(["mount", "-t", "tmpfs", "tmpfs", work])
binary = os.path.join(os.environ.get("QM_BIN_DIR", "build/bin"), "kubeapi_sim")
home = os.path.join(work, "home")
kubeconfig = os.path.join(home, "admin.kubeconfig")


def context(cert, key):
    ctx = ssl.create_default_context(cafile=os.path.join(home, "ca/ca-cert.pem"))
    ctx.check_hostname = False
    ctx.load_cert_chain(os.path.join(home, cert), os.path.join(home, key))
    return ctx


def api_conn():
    return http.client.HTTPSConnection("127.0.0.1", 6443, timeout=60,
                                       context=context("kubernetes/admin-cert.pem", "kubernetes/admin-key.pem"))


def call(conn, method, path, body=None):
    conn.request(method, path, None if body is None else json.dumps(body),
                 {"Content-Type": "application/json", "Accept": "application/json"})
    r = conn.getresponse()
    data = r.read()
    return r.status, data


def pod(i):
    ns = "ns-%d" % (i % NAMESPACES)
    return ns, {"apiVersion": "v1", "kind": "Pod",
                "metadata": {"name": "pod-%d" % i, "namespace": ns, "labels": {"app": "bench", "index": str(i)}},
                "spec": {"nodeName": "node-%d" % (i % 50),
                         "containers": [{"name": "main", "image": "registry.example/app:1.%d" % (i % 7),
                                         "ports": [{"containerPort": 8080, "protocol": "TCP"}],
                                         "resources": {"requests": {"cpu": "100m", "memory": "64Mi"}}}]},
                "status": {"phase": "Running", "podIP": "10.0.%d.%d" % (i // 250, i % 250)}}


def create_all():
    errors = []

    def worker(start):
        conn = api_conn()
        for i in range(start, PODS, 8):
            ns, obj = pod(i)
            status, data = call(conn, "POST", "/api/v1/namespaces/%s/pods" % ns, obj)
            if status != 201:
                errors.append("%d %s" % (status, data[:200]))
                return
        conn.close()

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit("creating pods failed: " + errors[0])


def timed(fn):
    times = []
    for _ in range(ROUNDS):
        t0 = time.monotonic()
        fn()
        times.append(time.monotonic() - t0)
    return statistics.median(times)


def etcd_list():
    """The peer: one range of the pods' prefix through etcd's gateway, every value decoded."""
    conn = http.client.HTTPSConnection("127.0.0.1", 2379, timeout=60,
                                       context=context("peer/etcd-peer-cert.pem", "peer/etcd-peer-key.pem"))
    prefix = b"/registry/pods/"
    end = prefix[:-1] + bytes([prefix[-1] + 1])
    body = {"key": base64.b64encode(prefix).decode(), "range_end": base64.b64encode(end).decode()}

    def once():
        conn.request("POST", "/v3/kv/range", json.dumps(body), {"Content-Type": "application/json"})
        r = conn.getresponse()
        answer = json.loads(r.read())
        items = [json.loads(base64.b64decode(kv["value"])) for kv in answer.get("kvs", [])]
        if len(items) != PODS:
            sys.exit("etcd holds %d pods, not %d" % (len(items), PODS))

    once()
    t = timed(once)
    conn.close()
    return t


def kubectl(*args):
    def run():
        out = subprocess.run(["kubectl", "--kubeconfig", kubeconfig] + list(args), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, check=False)
        if out.returncode != 0:
            sys.exit("kubectl %s failed: %s" % (" ".join(args), out.stderr.decode()[-500:]))
        return out.stdout
    return run


out = open(os.path.join(work, "sim.log"), "w")
env = dict(os.environ, UNSAFE_E2E_HACK_DISABLE_ETCD_FSYNC=os.environ.get("UNSAFE_E2E_HACK_DISABLE_ETCD_FSYNC", "true"))
proc = subprocess.Popen([binary, home, "10.53.0.1"], stdout=out, stderr=subprocess.STDOUT, env=env)
try:
    start = time.monotonic()
    while True:
        if proc.poll() is not None or time.monotonic() - start > 60:
            sys.exit("the control plane did not start")
        try:
            c = api_conn()
            if call(c, "GET", "/healthz")[0] == 200:
                break
        except (OSError, ssl.SSLError):
            time.sleep(0.1)
    c = api_conn()
    for n in range(NAMESPACES):
        status, data = call(c, "POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "ns-%d" % n}})
        if status != 201:
            sys.exit("creating a namespace failed: %d %s" % (status, data[:200]))
    t0 = time.monotonic()
    create_all()
    print("created %d pods in %.2f s" % (PODS, time.monotonic() - t0))

    def raw_once():
        status, data = call(c, "GET", "/api/v1/pods")
        if status != 200 or len(json.loads(data)["items"]) != PODS:
            sys.exit("the raw list failed: %d" % status)

    raw_once()
    peer = etcd_list()
    raw = timed(raw_once)
    rows = [("raw GET /api/v1/pods, one keep-alive connection", raw)]
    rows.append(("kubectl get --raw /api/v1/pods", timed(kubectl("get", "--raw", "/api/v1/pods"))))
    rows.append(("kubectl get pods -A", timed(kubectl("get", "pods", "-A"))))
    rows.append(("kubectl get pods -A -o json", timed(kubectl("get", "pods", "-A", "-o", "json"))))
    rows.append(("kubectl get --raw /version (kubectl's own start-up)", timed(kubectl("get", "--raw", "/version"))))
    print("etcd gateway range of the same %d pods, decoded: %.3f s" % (PODS, peer))
    for label, t in rows:
        print("%-55s %.3f s  (ratio to etcd: %.2f)" % (label + ":", t, t / peer))
    print("goals: kubectl get --raw under 0.1 s, kubectl get pods -A under 0.5 s (medians of %d)" % ROUNDS)
finally:
    e2e_support.stop(proc, timeout=20)
    out.close()
    subprocess.call(["umount", work])
    shutil.rmtree(work, ignore_errors=True)
