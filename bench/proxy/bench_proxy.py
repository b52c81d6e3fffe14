#!/usr/bin/python3
"""Throughput and tail latency of portreeve as a reverse proxy, against nginx as a plain reverse
proxy to the same upstream, measured in the same run with wrk.

The upstream is nginx serving a small static body. Both proxies run pinned to the same cores and are
measured in alternating rounds; the upstream and wrk run on cores of their own. portreeve is asked
with the session cookie of a user signed in through the htpasswd form, as a browser asks. Prints,
for each number of connections, requests per second, p99 latency and CPU time per request as
ratios to nginx, wrk's errors, and portreeve's resident memory before and after the measured
rounds. Runs in private network and mount namespaces.

Environment: QM_BIN_DIR (portreeve), BENCH_SECONDS (default 10), BENCH_ROUNDS (default 3),
BENCH_CONNECTIONS (default "64,256"), BENCH_FIRST_CORE (default 0).
Use a release build (scripts/build without SANITIZE)."""
import base64
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import e2e_support  # noqa: E402

e2e_support.enter_namespace("PR_BENCH_NS")
BIN = os.path.join(os.environ["QM_BIN_DIR"], "portreeve")
SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
CONN_COUNTS = [int(x) for x in os.environ.get("BENCH_CONNECTIONS", "64,256").split(",")]
WORK = tempfile.mkdtemp(prefix="bench-proxy-")
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", WORK], check=True)

ncpu = os.cpu_count() or 4
# Cores: upstream 0-1, proxy under test 2-3, wrk 4-5 (fewer on small machines), counted from
# BENCH_FIRST_CORE (default 0) so that two runs on one machine can keep apart.
base = int(os.environ.get("BENCH_FIRST_CORE", "0"))
CORES = ({"upstream": f"{base}-{base + 1}", "proxy": f"{base + 2}-{base + 3}", "wrk": f"{base + 4}-{base + 5}"}
         if ncpu >= base + 6 else {"upstream": "0", "proxy": "1", "wrk": "2"})
PROXY_THREADS = 2 if ncpu >= 6 else 1
procs = []


def start(args, cores, name):
    out = open(os.path.join(WORK, name + ".log"), "w")
    p = subprocess.Popen(["taskset", "-c", cores] + args, stdout=out, stderr=subprocess.STDOUT, cwd=WORK)
    procs.append(p)
    return p


wait_port = e2e_support.wait_port


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
    return int(m.group(1)) if m else 0


def cpu_ticks(pids):
    """User and system time of the processes, in clock ticks."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def wrk(port, headers, seconds, path="/data", conns=64):
    args = ["taskset", "-c", CORES["wrk"], "wrk", "-t2", f"-c{conns}", f"-d{seconds}s", "--latency"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[p99.group(2)]
    errors = 0
    for m in re.finditer(r"Non-2xx or 3xx responses: (\d+)", out):
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    return rps, float(p99.group(1)) * scale, errors, out, total


def nginx_conf(name, body):
    conf = os.path.join(WORK, name + ".conf")
    temp = "".join(f"{k}_temp_path {WORK}/{name}-{k};\n" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write(f"daemon off; pid {WORK}/{name}.pid; error_log {WORK}/{name}.err;\n{body}\n".replace("@TEMP@", temp))
    return conf


try:
    upstream = nginx_conf("upstream", """worker_processes 2; events { worker_connections 4096; }
http { access_log off; @TEMP@ keepalive_requests 1000000;
  server { listen 127.0.0.1:18080 backlog=4096; location /data { return 200 "hello from the upstream, a small static body\\n"; } } }""")
    front = nginx_conf("front", f"""worker_processes {PROXY_THREADS}; events {{ worker_connections 4096; }}
http {{ access_log off; @TEMP@ keepalive_requests 1000000;
  upstream up {{ server 127.0.0.1:18080; keepalive 500; }}
  server {{ listen 127.0.0.1:18081 backlog=4096;
    location / {{ proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection "";
                 proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for; }} }} }}""")
    start(["nginx", "-c", upstream, "-p", WORK], CORES["upstream"], "upstream")
    if not wait_port(18080):
        raise SystemExit("upstream nginx did not start")

    # Both proxies run on the same cores, measured in turns so that a busy machine weighs on both
    # alike; the medians of the rounds are compared.
    ng = start(["nginx", "-c", front, "-p", WORK], CORES["proxy"], "front")
    pw = "bench-password"
    htpasswd = os.path.join(WORK, "users")
    with open(htpasswd, "w") as f:
        f.write("bench:{SHA}" + base64.b64encode(hashlib.sha1(pw.encode()).digest()).decode() + "\n")
    pr = start([BIN, "-http-address=127.0.0.1:18082", "-https-address=", "-upstream=http://127.0.0.1:18080/",
                "-cookie-secret=S3CRETs3cretS3CR", "-client-id=bench", "-client-secret=bench", "-email-domain=*",
                "-htpasswd-file=" + htpasswd, "-cookie-secure=false",
                # a cluster client configuration is needed at start-up; this cluster never answers
                "-kubeconfig=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "verdane",
                                              "unreachable.kubeconfig")],
               CORES["proxy"], "portreeve")
    if not (wait_port(18081) and wait_port(18082)):
        raise SystemExit("a proxy did not start")

    # Sign in once through the form; every measured request carries the session cookie.
    class noRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None

    form = urllib.parse.urlencode({"username": "bench", "password": pw, "rd": "/data"}).encode()
    try:
        answer = urllib.request.build_opener(noRedirect).open("http://127.0.0.1:18082/oauth/sign_in", form, timeout=10)
        set_cookie = answer.headers.get_all("Set-Cookie")
    except urllib.error.HTTPError as e:
        set_cookie = e.headers.get_all("Set-Cookie")
    session = [c.split(";", 1)[0] for c in (set_cookie or []) if c.startswith("_portreeve=")]
    if not session:
        raise SystemExit(f"signing in gave no session cookie: {set_cookie}")
    auth = "Cookie: " + session[0]

    def median(xs):
        return sorted(xs)[len(xs) // 2]

    nginx_pids = lambda: [ng.pid] + children(ng.pid)
    tick = os.sysconf("SC_CLK_TCK")
    for conns in CONN_COUNTS:
        wrk(18081, [], 2, conns=conns)
        wrk(18082, [auth], 2, conns=conns)
        rss_before = rss_kib(pr.pid)
        rounds = {"nginx": [], "portreeve": [], "mux": []}
        n_err = p_err = 0
        p_out = ""
        for _ in range(ROUNDS):
            c0 = cpu_ticks(nginx_pids())
            r = wrk(18081, [], SECONDS, conns=conns)
            rounds["nginx"].append((r[0], r[1], (cpu_ticks(nginx_pids()) - c0) / tick / max(1, r[4]) * 1e6))
            n_err += r[2]
            c0 = cpu_ticks([pr.pid])
            r = wrk(18082, [auth], SECONDS, conns=conns)
            rounds["portreeve"].append((r[0], r[1], (cpu_ticks([pr.pid]) - c0) / tick / max(1, r[4]) * 1e6))
            p_err += r[2]
            p_out = r[3]
            # Reference: the same server answering a redirect from its own mux, no upstream involved.
            rounds["mux"].append(wrk(18082, [auth], SECONDS, path="/data/..", conns=conns)[:2])
        rss_after = rss_kib(pr.pid)

        n_rps, n_p99, n_cpu = (median([x[i] for x in rounds["nginx"]]) for i in (0, 1, 2))
        p_rps, p_p99, p_cpu = (median([x[i] for x in rounds["portreeve"]]) for i in (0, 1, 2))
        e_rps, e_p99 = (median([x[i] for x in rounds["mux"]]) for i in (0, 1))
        print(f"medians of {ROUNDS} rounds of {SECONDS}s, {conns} connections, session cookie")
        print(f"nginx:     {n_rps:10.0f} req/s  p99 {n_p99:7.3f} ms  CPU {n_cpu:6.1f} us/req  errors {n_err}")
        print(f"portreeve: {p_rps:10.0f} req/s  p99 {p_p99:7.3f} ms  CPU {p_cpu:6.1f} us/req  errors {p_err}")
        print(f"throughput ratio (portreeve/nginx): {p_rps / n_rps:.2f}   (goal >= 0.80)")
        print(f"p99 ratio (portreeve/nginx):        {p_p99 / n_p99:.2f}   (goal <= 1.50)")
        print(f"CPU per request ratio:              {p_cpu / n_cpu:.2f}   (goal <= 1.30)")
        print(f"portreeve RSS: {rss_before} KiB before, {rss_after} KiB after the measured rounds")
        print(f"reference, portreeve answering from its own mux (no upstream): {e_rps:.0f} req/s, "
              f"{e_rps / n_rps:.2f} of nginx, p99 {e_p99:.3f} ms")
        if p_err or n_err:
            print("wrk output (portreeve):\n" + p_out)
        sys.stdout.flush()
    stop(pr)
    stop(ng)
finally:
    for p in procs:
        stop(p)
    subprocess.run(["umount", "-l", WORK])
    os.rmdir(WORK)
