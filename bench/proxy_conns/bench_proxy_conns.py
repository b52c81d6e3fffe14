#!/usr/bin/python3
"""What many open connections cost portreeve, and what they do to another client.

1. Idle: 10,000 keep-alive connections that each had one health check answered and then stay
   open. Prints portreeve's thread count (goal: at most twice the cores plus 8) and resident memory
   growth (goal: under 200 MiB), and the p99 latency of another client's requests meanwhile (goal:
   under 20 ms).
2. Slow: 1,000 clients sending one byte of a request header per second. Prints another client's
   p99 meanwhile against its p99 on the otherwise idle server (goal: at most 2x).

The other client asks portreeve with a session cookie for a small body proxied from an nginx
upstream. Runs in private network and mount namespaces.

Environment: QM_BIN_DIR (portreeve), BENCH_IDLE (default 10000), BENCH_SLOW (default 1000),
BENCH_PROBES (default 2000). Use a release build (scripts/build without SANITIZE)."""
import base64
import hashlib
import http.client
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

if os.environ.get("PR_BENCH_NS") != "1":
    env = dict(os.environ, PR_BENCH_NS="1")
    os.execvpe("unshare", ["unshare", "-m", "-n", "--", "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:], env)

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
BIN = os.path.join(os.environ["QM_BIN_DIR"], "portreeve")
IDLE = int(os.environ.get("BENCH_IDLE", "10000"))
SLOW = int(os.environ.get("BENCH_SLOW", "1000"))
PROBES = int(os.environ.get("BENCH_PROBES", "2000"))
WORK = tempfile.mkdtemp(prefix="bench-proxy-conns-")
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", WORK], check=True)
need = IDLE + SLOW + 1024
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if hard != resource.RLIM_INFINITY and hard < need:
    raise SystemExit(f"descriptor limit {hard} is below the {need} this benchmark needs")
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
procs = []


def start(args, name):
    out = open(os.path.join(WORK, name + ".log"), "w")
    p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, cwd=WORK)
    procs.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def wait_port(port, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def status(pid):
    with open(f"/proc/{pid}/status") as f:
        text = f.read()
    return int(re.search(r"Threads:\s+(\d+)", text).group(1)), int(re.search(r"VmRSS:\s+(\d+) kB", text).group(1))


def answered_ok(s):
    """Reads one whole answer from s (head and Content-Length body); true when it is a 200."""
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            return False
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    want = int(m.group(1)) if m else 0
    while len(body) < want:
        chunk = s.recv(4096)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200 ")


def probe(cookie, n):
    """p99 in ms of n sequential requests on one keep-alive connection; None when one failed."""
    c = http.client.HTTPConnection("127.0.0.1", 18082, timeout=30)
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        c.request("GET", "/data", headers={"Cookie": cookie})
        r = c.getresponse()
        r.read()
        if r.status != 200:
            return None
        times.append(time.perf_counter() - t0)
    c.close()
    times.sort()
    return times[int(len(times) * 0.99)] * 1000


try:
    conf = os.path.join(WORK, "upstream.conf")
    temp = "".join(f"{k}_temp_path {WORK}/{k};\n" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write(f"""daemon off; pid {WORK}/nginx.pid; error_log {WORK}/nginx.err; worker_processes 2;
events {{ worker_connections 4096; }}
http {{ access_log off; {temp} keepalive_requests 1000000;
  server {{ listen 127.0.0.1:18080 backlog=4096; location /data {{ return 200 "hello from the upstream\\n"; }} }} }}""")
    start(["nginx", "-c", conf, "-p", WORK], "upstream")
    pw = "bench-password"
    users = os.path.join(WORK, "users")
    with open(users, "w") as f:
        f.write("bench:{SHA}" + base64.b64encode(hashlib.sha1(pw.encode()).digest()).decode() + "\n")
    pr = start([BIN, "-http-address=127.0.0.1:18082", "-https-address=", "-upstream=http://127.0.0.1:18080/",
                "-cookie-secret=S3CRETs3cretS3CR", "-client-id=bench", "-client-secret=bench", "-email-domain=*",
                "-htpasswd-file=" + users, "-cookie-secure=false",
                "-kubeconfig=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "verdane",
                                              "unreachable.kubeconfig")], "portreeve")
    if not (wait_port(18080) and wait_port(18082)):
        raise SystemExit("nginx or portreeve did not start")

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
        raise SystemExit("signing in gave no session cookie")

    ncpu = os.cpu_count() or 1
    probe(cookie, 200)  # warm-up
    threads0, rss0 = status(pr.pid)
    idle_p99 = probe(cookie, PROBES)
    print(f"cores {ncpu}; idle server: threads {threads0}, RSS {rss0 // 1024} MiB, another client's p99 {idle_p99:.2f} ms")

    # 1. Idle keep-alive connections, each after one answered request.
    idle = []
    request = b"GET /oauth/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    failed = 0
    for i in range(IDLE):
        # Only a connection whose whole answer arrived counts as idle; any other is closed.
        s = None
        try:
            s = socket.create_connection(("127.0.0.1", 18082), timeout=30)
            s.sendall(request)
            if answered_ok(s):
                idle.append(s)
                s = None
            else:
                failed += 1
        except OSError:
            failed += 1
        if s is not None:
            s.close()
    time.sleep(1)
    threads1, rss1 = status(pr.pid)
    busy_p99 = probe(cookie, PROBES)
    print(f"{len(idle)} idle keep-alive connections ({failed} failed): threads {threads1} "
          f"(goal <= {2 * ncpu + 8}), RSS growth {(rss1 - rss0) / 1024:.1f} MiB (goal < 200), "
          f"another client's p99 {busy_p99 if busy_p99 is None else round(busy_p99, 2)} ms (goal < 20)")
    for s in idle:
        s.close()
    idle = []
    time.sleep(1)

    # 2. Clients sending their header one byte per second.
    slow = []
    for i in range(SLOW):
        try:
            slow.append(socket.create_connection(("127.0.0.1", 18082), timeout=30))
        except OSError:
            pass
    header = b"GET /oauth/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 10000
    stop_slow = threading.Event()

    def drip():
        i = 0
        while not stop_slow.is_set():
            for s in slow:
                try:
                    s.send(header[i % len(header):i % len(header) + 1])
                except OSError:
                    pass
            i += 1
            stop_slow.wait(1)

    t = threading.Thread(target=drip)
    t.start()
    time.sleep(2)
    threads2, _ = status(pr.pid)
    slow_p99 = probe(cookie, PROBES)
    stop_slow.set()
    t.join()
    for s in slow:
        s.close()
    ratio = slow_p99 / idle_p99 if slow_p99 and idle_p99 else float("nan")
    print(f"{len(slow)} clients sending a header byte per second: threads {threads2}, another client's p99 "
          f"{slow_p99 if slow_p99 is None else round(slow_p99, 2)} ms, {ratio:.2f}x the idle server's (goal <= 2)")
finally:
    for p in procs:
        stop(p)
    subprocess.run(["umount", "-l", WORK])
    os.rmdir(WORK)
