#!/usr/bin/python3
"""Not run by CI: the simulator loading a generated bundle of 10,000 objects with a high client
rate, next to the same writes straight through etcd's JSON gateway measured in the same run (plain
puts, and create transactions as the API server writes a new object), and the time from
start to a ready API server. Runs in its own network and mount namespace (fixed ports). Two rows,
each with a simulator and an etcd of its own: etcd without fsync and its data on tmpfs, then etcd
with fsync and its data on the real disk (a folder under /var/tmp, removed afterwards). BENCH_ROWS
picks rows ("off", "on", default both); BENCH_OBJECTS changes the number of objects. Meant for a
release build (QM_BIN_DIR=build/bin)."""
import base64
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time

OBJECTS = int(os.environ.get("BENCH_OBJECTS", "10000"))
NAMESPACES = 10
PUTS = 1000

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import e2e_support  # noqa: E402

e2e_support.enter_namespace("BENCH_LOADER_INNER")
ROWS = [r.strip() for r in os.environ.get("BENCH_ROWS", "off,on").split(",") if r.strip()]
if not ROWS or any(r not in ("off", "on") for r in ROWS):
    sys.exit("BENCH_ROWS takes \"off\", \"on\" or both, comma-separated")
work = tempfile.mkdtemp(prefix="bench_loader.")
subprocess.check_call(["mount", "-t", "tmpfs", "tmpfs", work])
binary = os.path.join(os.environ.get("QM_BIN_DIR", "build/bin"), "quillmere")
bundle = os.path.join(work, "bundle")


def write_list(path, items):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"apiVersion": "v1", "kind": "List", "metadata": {"resourceVersion": "1"}, "items": items}, f)


os.makedirs(os.path.join(bundle, "nodes"))
write_list(os.path.join(bundle, "yamls/cluster/v1/namespaces.yaml"),
           [{"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "ns-%d" % n, "creationTimestamp": "2024-05-01T09:00:00Z"}}
            for n in range(NAMESPACES)])
per_ns = OBJECTS // NAMESPACES
for n in range(NAMESPACES):
    write_list(os.path.join(bundle, "yamls/namespaced/ns-%d/v1/configmaps.yaml" % n),
               [{"apiVersion": "v1", "kind": "ConfigMap",
                 "metadata": {"name": "cm-%d" % i, "namespace": "ns-%d" % n, "resourceVersion": "7",
                              "creationTimestamp": "2024-05-01T09:00:00Z", "labels": {"app": "bench", "empty": "null"}},
                 "data": {"key": "value-%d" % i, "blob": "x" * 200}} for i in range(per_ns)])


WRITTEN = [0]  # keys written so far: each write makes a new one


def etcd_rate(home, kind):
    """The peer: sequential writes of objects of the same size over one connection to etcd's gateway,
    as plain puts ("put") or as create transactions that write only a key not there yet ("txn")."""
    ectx = ssl.create_default_context(cafile=os.path.join(home, "ca/ca-cert.pem"))
    ectx.check_hostname = False
    ectx.load_cert_chain(os.path.join(home, "peer/etcd-peer-cert.pem"), os.path.join(home, "peer/etcd-peer-key.pem"))
    conn = http.client.HTTPSConnection("127.0.0.1", 2379, context=ectx)
    value = base64.b64encode(json.dumps({"kind": "ConfigMap", "data": {"blob": "x" * 200}}).encode()).decode()
    t0 = time.monotonic()
    for i in range(PUTS):
        WRITTEN[0] += 1
        key = base64.b64encode(b"/bench/%d" % WRITTEN[0]).decode()
        if kind == "put":
            path, body = "/v3/kv/put", {"key": key, "value": value}
        else:
            path = "/v3/kv/txn"
            body = {"compare": [{"key": key, "result": "EQUAL", "target": "CREATE", "create_revision": "0"}],
                    "success": [{"request_put": {"key": key, "value": value}}]}
        conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        r = conn.getresponse()
        answer = r.read()
        if r.status != 200 or (kind == "txn" and not json.loads(answer).get("succeeded")):
            sys.exit("etcd %s failed: %d %s" % (kind, r.status, answer[:200]))
    conn.close()
    return PUTS / (time.monotonic() - t0)


def seconds(d):
    total = 0.0
    for num, unit in re.findall(r"([0-9.]+)(h|ms|µs|us|ns|m|s)", d):
        total += float(num) * {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "µs": 1e-6, "us": 1e-6, "ns": 1e-9}[unit]
    return total


def run_row(fsync):
    """One simulator and its etcd, loading the bundle into a fresh home: on tmpfs without fsync, on
    the real disk with fsync. Prints the row's figures."""
    if fsync:
        base = tempfile.mkdtemp(prefix="bench_loader.", dir="/var/tmp")
    else:
        base = tempfile.mkdtemp(prefix="row.", dir=work)
    home = os.path.join(base, "home")
    out = open(os.path.join(work, "sim-%s.out" % ("on" if fsync else "off")), "w+")
    start = time.monotonic()
    env = dict(os.environ, UNSAFE_E2E_HACK_DISABLE_ETCD_FSYNC="false" if fsync else "true")
    proc = subprocess.Popen([binary, "simulator", "--sim-home", home, "--bundle-path", bundle, "--client-qps", "1000000",
                             "--client-burst", "1000000"], stdout=out, stderr=subprocess.DEVNULL, env=env)
    ready = None
    try:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        while ready is None and time.monotonic() - start < 60:
            try:
                c = http.client.HTTPSConnection("127.0.0.1", 6443, context=ctx, timeout=1)
                c.request("GET", "/healthz")
                if c.getresponse().status in (200, 401, 403):
                    ready = time.monotonic() - start
            except OSError:
                time.sleep(0.02)
        # The peer is measured while the loader sleeps before its cluster objects, and again after
        # the load; the machine's load drifts, so the two are averaged.
        before = None
        while time.monotonic() - start < 60:
            out.seek(0)
            if "Sleeping for 5 seconds" in out.read():
                before = {k: etcd_rate(home, k) for k in ("put", "txn")}
                break
            time.sleep(0.05)
        text = ""
        while time.monotonic() - start < 900:
            out.seek(0)
            text = out.read()
            if re.search(r'msg="Time to load all objects', text) or proc.poll() is not None:
                break
            time.sleep(0.5)
        m = re.search(r"\[Step 2/4: Namespaced non-pods\] %d/%d\r?\nTime to load all objects: (\S+) seconds" % (OBJECTS, OBJECTS), text)
        if not m:
            print(text[-2000:])
            sys.exit("the load did not finish")
        load = seconds(m.group(1))
        rate = OBJECTS / load
        peer = {k: etcd_rate(home, k) if before is None else (before[k] + etcd_rate(home, k)) / 2 for k in ("put", "txn")}
        where = "fsync on, etcd data on disk" if fsync else "fsync off, etcd data on tmpfs"
        print("[%s] start to ready API server: %.2f s (goal: under 3 s)" % (where, ready if ready is not None else -1))
        print("[%s] loader: %d objects in %.2f s = %.0f objects/s" % (where, OBJECTS, load, rate))
        print("[%s] etcd gateway plain puts: %.0f puts/s; create transactions: %.0f txn/s" % (where, peer["put"], peer["txn"]))
        print("[%s] ratio loader/etcd create transactions: %.2f, loader/etcd puts: %.2f"
              " (each loaded ConfigMap is one create request; it has no status)" % (where, rate / peer["txn"], rate / peer["put"]),
              flush=True)
    finally:
        # The first interrupt stops the API server, the second ends the process.
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            time.sleep(0.5)
        e2e_support.stop(proc, signal.SIGINT)
        out.close()
        shutil.rmtree(base, ignore_errors=True)


try:
    for row in ROWS:
        run_row(row == "on")
finally:
    # etcd, a child of the simulator, may hold the simulator's output open for a moment after it.
    for _ in range(40):
        if subprocess.call(["umount", work], stderr=subprocess.DEVNULL) == 0:
            break
        time.sleep(0.25)
    shutil.rmtree(work, ignore_errors=True)
