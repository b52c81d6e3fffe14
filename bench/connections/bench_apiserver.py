#!/usr/bin/python3
"""What held connections and many watches cost the simulator's API server.

Starts the control plane (etcd, and the API server and fake kubelet in one process, as the
simulator runs them, with an empty bundle) in private network and mount namespaces, then:
  held   N TCP connections to the API server that never start TLS stay open, while `kubectl get
         pods` and a curl with the admin client certificate still answer: their latency, idle and
         held, and how many of the held connections the server has not closed;
  watch  W watches of one resource (pods, all namespaces) on top of them: the etcd watch streams
         of the server (etcd's own metrics, and the server's TCP connections to etcd), resident
         memory growth, and the time until a pod created after the watches started is seen by
         every watcher;
and the server's thread count with all of them open. Prints figures; not a timed test.

Environment: QM_BIN_DIR (release build, default build/bin), BENCH_HELD (default 1100),
BENCH_WATCHES (default 500), BENCH_ROUNDS (default 5)."""
import asyncio
import json
import os
import resource
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

from procfigures import proc_status

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import e2e_support  # noqa: E402

e2e_support.enter_namespace("CONN_BENCH_NS")
BIN = os.environ.get("QM_BIN_DIR", "build/bin")
HELD = int(os.environ.get("BENCH_HELD", "1100"))
WATCHES = int(os.environ.get("BENCH_WATCHES", "500"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
WORK = tempfile.mkdtemp(prefix="bench-apiserver-")
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", WORK], check=True)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
HOME = os.path.join(WORK, "home")
KUBECONFIG = os.path.join(HOME, "admin.kubeconfig")
CA = os.path.join(HOME, "ca/ca-cert.pem")
ADMIN = (os.path.join(HOME, "kubernetes/admin-cert.pem"), os.path.join(HOME, "kubernetes/admin-key.pem"))
PEER = (os.path.join(HOME, "peer/etcd-peer-cert.pem"), os.path.join(HOME, "peer/etcd-peer-key.pem"))


def tls(cert):
    ctx = ssl.create_default_context(cafile=CA)
    ctx.check_hostname = False
    ctx.load_cert_chain(*cert)
    return ctx


def https(port, path, method="GET", body=None, cert=ADMIN):
    """One request on a fresh connection; the status and the body."""
    s = tls(cert).wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
    data = b"" if body is None else json.dumps(body).encode()
    s.sendall(b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n%s" % (method.encode(), path.encode(), len(data), data))
    answer = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
    s.close()
    head, _, rest = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), rest


def etcd_conns(pid):
    """The process's established TCP connections to etcd's client port 2379."""
    out = subprocess.run(["ss", "-Htnp", "state", "established", "( dport = :2379 )"], capture_output=True, text=True).stdout
    return sum("pid=%d," % pid in line for line in out.splitlines())


def etcd_watch_metrics():
    status, body = https(2379, "/metrics", cert=PEER)
    out = {}
    for line in body.decode().splitlines():
        for name in ("etcd_debugging_mvcc_watch_stream_total", "etcd_debugging_mvcc_watcher_total"):
            if line.startswith(name + " "):
                out[name] = int(float(line.split()[1]))
    return out


def timed_ms(argv):
    times = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append((time.perf_counter() - t) * 1000)
        if r.returncode != 0:
            raise SystemExit("%s failed: %s" % (argv[0], r.stderr.decode()[-300:]))
    return statistics.median(times), max(times)


KUBECTL = ["kubectl", "--kubeconfig", KUBECONFIG, "get", "pods"]
CURL = ["curl", "-sSf", "-o", "/dev/null", "--cacert", CA, "--cert", ADMIN[0], "--key", ADMIN[1],
        "https://localhost:6443/api/v1/namespaces/default/pods"]


def probes(label):
    k50, kmax = timed_ms(KUBECTL)
    c50, cmax = timed_ms(CURL)
    print("%-28s kubectl get pods p50 %7.1f ms max %7.1f ms   curl p50 %6.1f ms max %6.1f ms" %
          (label, k50, kmax, c50, cmax))
    sys.stdout.flush()


def still_open(socks):
    """How many of the connections the server has not closed: none of them has anything to read."""
    n = 0
    for s in socks:
        s.setblocking(False)
        try:
            n += s.recv(1, socket.MSG_PEEK) != b""
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


async def open_watches(rv):
    """W watches of every pod from revision rv on, each streaming once this returns."""
    ctx = tls(ADMIN)
    streams = []
    for _ in range(WATCHES):
        reader, writer = await asyncio.open_connection("127.0.0.1", 6443, ssl=ctx, server_hostname="127.0.0.1")
        writer.write(b"GET /api/v1/pods?watch=1&resourceVersion=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Accept: application/json\r\n\r\n" % rv.encode())
        streams.append((reader, writer))
    for reader, _ in streams:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
        if not head.startswith(b"HTTP/1.1 200"):
            raise SystemExit("a watch failed: %r" % head[:200])
    return streams


async def time_to_all(streams, name):
    """Creates a pod; the seconds each watch took to see it (None: not within 30 s)."""
    seen = [None] * len(streams)
    needle = name.encode()
    start = time.perf_counter()

    async def follow(i, reader):
        buf = b""
        while needle not in buf:
            chunk = await reader.read(65536)
            if not chunk:
                return
            buf = buf[-len(needle):] + chunk
        seen[i] = time.perf_counter() - start

    tasks = [asyncio.create_task(follow(i, r)) for i, (r, _) in enumerate(streams)]
    status, body = await asyncio.get_running_loop().run_in_executor(
        None, lambda: https(6443, "/api/v1/namespaces/default/pods", "POST",
                            {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
                             "spec": {"containers": [{"name": "c", "image": "img"}]}}))
    if status != 201:
        raise SystemExit("creating the pod failed: %d %s" % (status, body[:200]))
    await asyncio.wait(tasks, timeout=30)
    return seen


def mib(n):
    return n / 2**20


async def bench(held):
    base = figures_now()
    print("idle server: threads %d, rss %.1f MiB, TCP connections to etcd %d, etcd %s" %
          (base["threads"], mib(base["rss"]), base["etcd_conns"], base["metrics"]))
    probes("idle:")
    status, body = https(6443, "/api/v1/pods")
    streams = await open_watches(json.loads(body)["metadata"]["resourceVersion"])
    await asyncio.sleep(1.0)
    w = figures_now()
    print("%d watches of pods: threads %d, rss +%.1f MiB over the idle server" % (WATCHES, w["threads"], mib(w["rss"] - base["rss"])))
    print("  etcd watch streams: %s (idle: %s); the server's TCP connections to etcd %d (idle: %d)" %
          (w["metrics"], base["metrics"], w["etcd_conns"], base["etcd_conns"]))
    # The server drops a connection that has not finished its TLS handshake after a deadline
    # (10 s): the figures are taken within it.
    opened = time.monotonic()
    for _ in range(HELD):
        held.append(socket.create_connection(("127.0.0.1", 6443), timeout=30))
    time.sleep(0.5)
    a = figures_now()
    print("+ %d connections without TLS (%d open in all): threads %d, rss +%.1f MiB over the idle server"
          " (+%.1f MiB for the held ones)" % (HELD, HELD + WATCHES, a["threads"], mib(a["rss"] - base["rss"]), mib(a["rss"] - w["rss"])))
    probes("with all %d open:" % (HELD + WATCHES))
    print("  held connections still open after the probes: %d of %d, %.1f s after they were opened" %
          (still_open(held), HELD, time.monotonic() - opened))
    seen = await time_to_all(streams, "bench-watched-pod")
    got = sorted(t for t in seen if t is not None)
    if got:
        print("a pod created after the watches started: seen by %d of %d watchers, p50 %.1f ms, last %.1f ms"
              " (goal: all within 1 s)" % (len(got), WATCHES, got[len(got) // 2] * 1000, got[-1] * 1000))
    else:
        print("a pod created after the watches started: seen by no watcher")
    for _, writer in streams:
        writer.close()
    print("goals: rss growth under 200 MiB, one etcd watch stream for the resource")


def figures_now():
    """The server's threads, resident bytes and connections to etcd, and etcd's watch figures."""
    threads, rss = proc_status(SIM.pid)
    return {"threads": threads, "rss": rss, "etcd_conns": etcd_conns(SIM.pid), "metrics": etcd_watch_metrics()}


out = open(os.path.join(WORK, "sim.log"), "w")
env = dict(os.environ, UNSAFE_E2E_HACK_DISABLE_ETCD_FSYNC="true")
os.makedirs(os.path.join(WORK, "bundle"))
SIM = subprocess.Popen([os.path.join(BIN, "kubeapi_sim"), HOME, "10.53.0.1", os.path.join(WORK, "bundle")], stdout=out, stderr=subprocess.STDOUT,
                       env=env)
held = []
try:
    deadline = time.time() + 60
    while True:
        if SIM.poll() is not None or time.time() > deadline:
            raise SystemExit("the control plane did not start")
        try:
            if https(6443, "/healthz")[0] == 200:
                break
        except (OSError, ssl.SSLError, IndexError, ValueError):
            time.sleep(0.1)
    print("cores %d, %d held connections without TLS, %d watches, %d rounds per probe" %
          (os.cpu_count() or 0, HELD, WATCHES, ROUNDS))
    asyncio.run(bench(held))
finally:
    for s in held:
        s.close()
    e2e_support.stop(SIM, timeout=20)
    out.close()
    subprocess.run(["umount", WORK])
    shutil.rmtree(WORK, ignore_errors=True)
