#!/usr/bin/python3
"""What held connections cost a server, and how another client fares meanwhile.

For each target server and each load, the benchmark measures a probe client (sequential requests
on a fresh connection each, so accepting is measured too) first against the idle server, then
while the load holds, and prints the server's threads, its resident memory growth, and the
probe's p50 and p99 with the ratio of loaded to idle p99. Loads:
  idle       N keep-alive connections that each sent one request and then stay quiet;
  slowheader N connections that send one byte of a request header per second;
  stalled    N uploads that declared a large body and stopped after its first kilobyte.

Targets are rows of TARGETS: how to start the program and what to send. A new server needs a row
(start function, port, probe request, stalled upload request); a row may hold its own number of
connections per load ("connections") and the peers its start function started ("helpers"),
stopped with it.

Environment: QM_BIN_DIR (release build), BENCH_TARGETS (default "manager"), BENCH_CONNECTIONS
(default 1000, for loads a row does not size itself), BENCH_PROBES (default 300). Runs in private
network and mount namespaces."""
import base64
import hashlib
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from procfigures import proc_status

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import e2e_support  # noqa: E402

e2e_support.enter_namespace("CONN_BENCH_NS")
BIN = os.environ["QM_BIN_DIR"]
N = int(os.environ.get("BENCH_CONNECTIONS", "1000"))
PROBES = int(os.environ.get("BENCH_PROBES", "300"))
WORK = tempfile.mkdtemp(prefix="bench-conns-")
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", WORK], check=True)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start_manager():
    """The manager stub waiting in its node phase for a node that never uploads."""
    env = {
        "PATH": os.environ["PATH"], "HOME": WORK, "FIELDPACK_TARGET_NAMESPACES": "ns1", "FIELDPACK_NAME": "b",
        "FIELDPACK_MANAGER_POD_IP": "127.0.0.1", "FIELDPACK_IMAGE": "img", "FIELDPACK_IMAGE_PULL_POLICY": "IfNotPresent",
        "FIELDPACK_OUTPUT_DIR": os.path.join(WORK, "manager-out"), "STUB_NODES": "node-1", "STUB_NODE_TIMEOUT": "3600",
    }
    out = open(os.path.join(WORK, "manager.log"), "w")
    return subprocess.Popen([os.path.join(BIN, "quillmere_manager_stub"), "manager"], env=env, stdout=out,
                            stderr=subprocess.STDOUT, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard)))


def start_portreeve():
    """portreeve proxying to an nginx upstream; the probe asks for a small body with the session
    cookie of a user signed in through the htpasswd form, as a browser asks."""
    row = TARGETS["portreeve"]
    conf = os.path.join(WORK, "upstream.conf")
    temp = "".join("%s_temp_path %s/%s;\n" % (k, WORK, k) for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write("daemon off; pid %s/nginx.pid; error_log %s/nginx.err; worker_processes 2;\n"
                "events { worker_connections 4096; }\n"
                "http { access_log off; %s keepalive_requests 1000000;\n"
                "  server { listen 127.0.0.1:18080 backlog=4096; location /data { return 200 \"hello from the upstream\\n\"; } } }\n"
                % (WORK, WORK, temp))
    row["helpers"].append(subprocess.Popen(["nginx", "-c", conf, "-p", WORK], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
    pw = "bench-password"
    users = os.path.join(WORK, "users")
    with open(users, "w") as f:
        f.write("bench:{SHA}" + base64.b64encode(hashlib.sha1(pw.encode()).digest()).decode() + "\n")
    cluster = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "verdane", "unreachable.kubeconfig")
    out = open(os.path.join(WORK, "portreeve.log"), "w")
    p = subprocess.Popen([os.path.join(BIN, "portreeve"), "-http-address=127.0.0.1:18082", "-https-address=",
                          "-upstream=http://127.0.0.1:18080/", "-cookie-secret=S3CRETs3cretS3CR", "-client-id=bench",
                          "-client-secret=bench", "-email-domain=*", "-htpasswd-file=" + users, "-cookie-secure=false",
                          "-kubeconfig=" + cluster], stdout=out, stderr=subprocess.STDOUT,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard)))
    if not (wait_port(18080) and wait_port(18082)):
        return p

    class noRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None

    form = urllib.parse.urlencode({"username": "bench", "password": pw, "rd": "/data"}).encode()
    try:
        headers = urllib.request.build_opener(noRedirect).open("http://127.0.0.1:18082/oauth/sign_in", form, timeout=10).headers
    except urllib.error.HTTPError as e:
        headers = e.headers
    cookie = next((c.split(";", 1)[0] for c in headers.get_all("Set-Cookie") or [] if c.startswith("_portreeve=")), None)
    if not cookie:
        raise SystemExit("signing in to portreeve gave no session cookie")
    row["cookie"] = cookie.encode()  # signed for the Host it was given to
    row["probe"] = b"GET /data HTTP/1.1\r\nHost: 127.0.0.1:18082\r\nCookie: %s\r\nConnection: close\r\n\r\n" % row["cookie"]
    return p


TARGETS = {
    "manager": {
        "start": start_manager,
        "port": 8080,
        "probe": b"GET /status HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n",
        "stalled": lambda i: (b"POST /nodes/stalled-%d HTTP/1.1\r\nHost: bench\r\nContent-Length: 1073741824\r\n\r\n" % i)
        + b"Z" * 1024,
    },
    "portreeve": {
        "start": start_portreeve,
        "port": 18082,
        "probe": None,  # set once signed in
        "stalled": lambda i: (b"POST /data/%d HTTP/1.1\r\nHost: 127.0.0.1:18082\r\nCookie: %s\r\nContent-Length: 1073741824\r\n\r\n"
                              % (i, TARGETS["portreeve"]["cookie"])) + b"Z" * 1024,
        "connections": {"idle": 10000, "slowheader": 1000, "stalled": 1000},
        "helpers": [],
    },
}


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def wait_port(port, timeout=30.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            connect(port).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def read_answer(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def probe(port, request):
    """Latencies in milliseconds of sequential requests, each on a new connection."""
    times = []
    for _ in range(PROBES):
        t = time.perf_counter()
        s = connect(port)
        s.sendall(request)
        answer = read_answer(s)
        s.close()
        if not answer.startswith(b"HTTP/1.1 200"):
            raise SystemExit("probe failed: %r" % answer[:200])
        times.append((time.perf_counter() - t) * 1000)
    times.sort()
    return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))]


class Load:
    def __init__(self, kind, target):
        self.kind, self.target, self.socks = kind, target, []
        self.child = 0

    def count(self):
        return self.target.get("connections", {}).get(self.kind, N)

    def __enter__(self):
        port = self.target["port"]
        for i in range(self.count()):
            s = connect(port)
            if self.kind == "idle":
                s.sendall(self.target["probe"].replace(b"Connection: close\r\n", b""))
            elif self.kind == "stalled":
                s.sendall(self.target["stalled"](i))
            self.socks.append(s)
        if self.kind == "idle":
            for s in self.socks:  # every one answered, then quiet
                s.settimeout(30)
                s.recv(65536)
        if self.kind == "slowheader":
            header = b"GET / HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"a" * 100000
            # The drip runs in a process of its own, so that it never holds the probe back; it
            # ends when told to, and after an hour at most.
            self.child = os.fork()
            if self.child == 0:
                try:
                    for pos in range(3600):
                        time.sleep(1.0)
                        for s in self.socks:
                            try:
                                s.send(header[pos:pos + 1])
                            except OSError:
                                pass
                finally:
                    os._exit(0)
        time.sleep(1.0)
        return self

    def __exit__(self, *exc):
        if self.child:
            os.kill(self.child, signal.SIGTERM)
            os.waitpid(self.child, 0)
        for s in self.socks:
            s.close()
        time.sleep(1.0)


def bench(name, target):
    p = target["start"]()
    try:
        if not wait_port(target["port"]):
            raise SystemExit("%s did not start" % name)
        time.sleep(0.5)
        threads0, rss0 = proc_status(p.pid)
        p50i, p99i = probe(target["port"], target["probe"])
        print("%-8s %-10s %6s  threads %4d  rss %7.1f MiB  probe p50 %6.2f ms  p99 %6.2f ms" %
              (name, "none", 0, threads0, rss0 / 2**20, p50i, p99i))
        for kind in ("idle", "slowheader", "stalled"):
            with Load(kind, target):
                threads, rss = proc_status(p.pid)
                p50, p99 = probe(target["port"], target["probe"])
            print("%-8s %-10s %6d  threads %4d  rss +%6.1f MiB  probe p50 %6.2f ms  p99 %6.2f ms  p99/idle %5.2fx" %
                  (name, kind, Load(kind, target).count(), threads, (rss - rss0) / 2**20, p50, p99, p99 / p99i if p99i else 0))
            sys.stdout.flush()
    finally:
        # The manager stub waits out its node phase whatever the signal says: SIGKILL after 10 s.
        for q in [p] + target.get("helpers", []):
            e2e_support.stop(q)


print("cores %d, %d held connections per load unless a row says otherwise, %d probes" % (os.cpu_count() or 0, N, PROBES))
for name in os.environ.get("BENCH_TARGETS", "manager").split(","):
    bench(name, TARGETS[name])
subprocess.run(["umount", WORK])
