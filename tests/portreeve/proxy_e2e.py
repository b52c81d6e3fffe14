#!/usr/bin/python3
"""End-to-end checks of the portreeve program: command line, configuration sources, start-up
failures, listeners (TCP, Unix socket, HTTPS with its TLS defaults and certificate reload), the
access log, the debug listener and the FIPS start-up check. Runs in its own network and mount
namespaces so fixed ports and paths are private."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from e2e_support import port_open, text_of, wait_for  # noqa: E402

if os.environ.get("PR_E2E_NS") != "1":
    env = dict(os.environ, PR_E2E_NS="1")
    os.execvpe("unshare", ["unshare", "-m", "-n", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
BIN = os.path.join(os.environ["QM_BIN_DIR"], "portreeve")
WORK = tempfile.mkdtemp(prefix="portreeve-e2e-")
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", WORK], check=True)
failures = []
procs = []

# The platform provider builds its cluster client at start-up; this cluster never answers.
UNREACHABLE_CLUSTER = os.path.join(os.environ["QM_SOURCE_DIR"], "tests", "verdane", "unreachable.kubeconfig")
VALID = ["-upstream=http://127.0.0.1:9/up/", "-cookie-secret=S3CRETs3cretS3CR", "-client-id=cid", "-client-secret=csecret",
         "-kubeconfig=" + UNREACHABLE_CLUSTER]


def check(cond, what, detail=""):
    if not cond:
        failures.append(f"{what}\n{detail}")
        print(f"FAIL: {what}\n{detail}", flush=True)
    else:
        print(f"ok: {what}", flush=True)


def run(args, env=None, timeout=20):
    e = dict(os.environ)
    for k in list(e):
        if k.startswith("PORTREEVE_"):
            del e[k]
    e.update(env or {})
    return subprocess.run([BIN] + args, capture_output=True, text=True, env=e, timeout=timeout, cwd=WORK)


def write(name, text):
    path = os.path.join(WORK, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def start(args, env=None):
    e = dict(os.environ)
    e.update(env or {})
    out = open(os.path.join(WORK, f"stdout-{len(procs)}"), "w+")
    err = open(os.path.join(WORK, f"stderr-{len(procs)}"), "w+")
    p = subprocess.Popen([BIN] + args, stdout=out, stderr=err, env=e, cwd=WORK)
    procs.append(p)
    p.outfile, p.errfile = out, err
    return p


def cert(name, cn):
    key, crt = os.path.join(WORK, name + ".key"), os.path.join(WORK, name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn, "-days", "2",
                    "-keyout", key, "-out", crt], check=True, capture_output=True)
    return crt, key


def s_client(args, stdin=""):
    return subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:8443", "-servername", "proxy.test"] + args,
                          input=stdin, capture_output=True, text=True, timeout=20)


def command_line_and_sources():
    r = run(["-version", "-config", "/nope"])
    check(r.returncode == 0 and r.stdout.startswith("portreeve was built with "), "-version ends 0 without reading the file", r.stdout + r.stderr)
    r = run(["-nosuch"])
    check(r.returncode == 2 and "flag provided but not defined: -nosuch" in r.stderr and "Usage of portreeve:" in r.stderr,
          "an unknown flag exits 2 naming it, with the usage", r.stderr[:300])
    r = run(["-h"])
    check(r.returncode == 0 and "-cookie-secret string" in r.stderr and "-authorization-webhook-cache-unauthorized-ttl" in r.stderr,
          "-h prints the usage with the provider's flags and exits 0", r.stderr[:300])
    r = run(["-config", write("yes.toml", 'pass_basic_auth = "yes"\n')] + VALID)
    check(r.returncode == 1 and "ERROR: Resolve failed to coerce value yes" in r.stderr, "a TOML switch of \"yes\" exits 1", r.stderr)
    r = run(["-config", write("bad.toml", "a = = 1\n")])
    check(r.returncode == 1 and "ERROR: failed to load config file" in r.stderr, "a malformed TOML file exits 1", r.stderr)
    r = run(["-config", write("ms.toml", "cookie_expire = 3600\n"), "-cookie-refresh=1h"] + VALID)
    check(r.returncode == 1 and "cookie_refresh (1h0m0s) must be less than cookie_expire (3.6s)" in r.stderr,
          "a TOML integer duration is milliseconds", r.stderr)
    f = write("prec.toml", 'cookie_expire = "2h"\n')
    r = run(["-config", f, "-cookie-refresh=3h"] + VALID, env={"PORTREEVE_COOKIE_EXPIRE": "1h"})
    check("must be less than cookie_expire (1h0m0s)" in r.stderr, "the environment beats the file", r.stderr)
    r = run(["-config", f, "-cookie-refresh=3h", "-cookie-expire=30m"] + VALID, env={"PORTREEVE_COOKIE_EXPIRE": "1h"})
    check("must be less than cookie_expire (30m0s)" in r.stderr, "the command line beats both", r.stderr)
    r = run(["-redirect-url=%zz", "-client-id=a", "-client-secret=b"])
    want = ("Invalid configuration:\n  missing setting: upstream\n  missing setting: cookie-secret\n"
            "  error parsing redirect-url=\"%zz\" parse \"%zz\": invalid URL escape \"%zz\"\n")
    check(r.returncode == 1 and want in r.stderr, "three problems in one message, in order", r.stderr)
    r = run(["-provider=github"] + VALID)
    check(r.returncode == 1 and 'Invalid configuration: provider "github" is not recognized' in r.stderr, "an unknown provider exits 1", r.stderr)
    r = run(["-config", write("nums.toml", "upstreams = 7\n"), "-cookie-secret=x", "-client-id=a", "-client-secret=b"])
    check("missing setting: upstream" in r.stderr, "a number for upstreams gives no upstream", r.stderr)
    r = run(["-http-address=", "-https-address="] + VALID)
    check(r.returncode == 1 and "FATAL: must specify https-address or http-address" in r.stderr, "no listener at all exits 1", r.stderr)
    r = run(["-https-address=", "-http-address=127.0.0.1:4180", "-debug-address=unix:///tmp/debug.sock"] + VALID)
    check(r.returncode == 1 and "FATAL: unable to serve debug unix:///tmp/debug.sock" in r.stderr, "a unix:// debug address exits 1", r.stderr)
    r = run(["-https-address=", "-http-address=127.0.0.1:4180", "-verdane-group=x", "-tls-cert=" + "/nope.crt", "-tls-key=/nope.key",
             "-https-address=127.0.0.1:8443"] + VALID)
    check(r.returncode == 1 and "FATAL: loading tls config (/nope.crt, /nope.key) failed - " in r.stderr, "an unreadable certificate exits 1", r.stderr)
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 4181))
    blocker.listen()
    r = run(["-https-address=", "-http-address=127.0.0.1:4181"] + VALID)
    blocker.close()
    check(r.returncode == 1 and "FATAL: listen (tcp, 127.0.0.1:4181) failed - " in r.stderr, "a busy port exits 1", r.stderr)


def listeners():
    crt_a, key_a = cert("a", "first.proxy.test")
    crt_b, key_b = cert("b", "second.proxy.test")
    ca, _ = cert("ca", "Client Authority")
    live_crt, live_key = os.path.join(WORK, "live.crt"), os.path.join(WORK, "live.key")
    subprocess.run(["cp", crt_a, live_crt], check=True)
    subprocess.run(["cp", key_a, live_key], check=True)
    sock = os.path.join(WORK, "p.sock")
    p = start(["-http-address=unix://" + sock, "-https-address=127.0.0.1:8443", "-tls-cert=" + live_crt, "-tls-key=" + live_key,
               "-tls-client-ca=" + ca, "-request-logging", "-debug-address=127.0.0.1:6060"] + VALID)
    check(wait_for(lambda: os.path.exists(sock) and port_open(8443, "127.0.0.1") and port_open(6060, "127.0.0.1")),
          "the three listeners open", text_of(p.errfile))

    r = subprocess.run(["curl", "-sS", "--unix-socket", sock, "-A", "e2e-agent", "-H", "X-Real-IP: 10.1.2.3",
                        "http://proxy.test/robots.txt?x=1"], capture_output=True, text=True)
    check(r.stdout == "User-agent: *\nDisallow: /", "the Unix socket serves HTTP", r.stdout + r.stderr)
    line_re = re.compile(r'^10\.1\.2\.3 - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] proxy\.test GET - '
                         r'"/robots\.txt\?x=1" HTTP/1\.1 "e2e-agent" 200 25 \d+\.\d{3}$', re.M)
    check(wait_for(lambda: line_re.search(text_of(p.outfile))), "the access-log line has the format", text_of(p.outfile))

    r = s_client(["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"])
    check(r.returncode != 0 and "Cipher is" not in r.stdout.replace("Cipher is (NONE)", ""), "TLS 1.1 is refused",
          r.stdout[-400:] + r.stderr[-400:])
    r = s_client(["-tls1_2", "-cipher", "AES128-SHA256"])
    check(r.returncode != 0, "a TLS 1.2 suite outside the list is refused", r.stderr[-300:])
    r = s_client(["-tls1_2", "-alpn", "h2,http/1.1"])
    m = re.search(r"Cipher is (\S+)", r.stdout)
    check(r.returncode == 0 and m and m.group(1) == "ECDHE-RSA-CHACHA20-POLY1305", "TLS 1.2 picks the server's first suite", r.stdout[-600:])
    check("ALPN protocol: http/1.1" in r.stdout, "the listener speaks HTTP/1.1 only", r.stdout[-400:])
    check("Acceptable client certificate CA names\n/CN=Client Authority" in r.stdout or "CN = Client Authority" in r.stdout,
          "the client CA is announced and a client without a certificate completes the handshake", r.stdout[:1500])
    check("subject=CN = first.proxy.test" in r.stdout, "the first certificate is served", r.stdout[:800])
    r = subprocess.run(["curl", "-sk", "--resolve", "proxy.test:8443:127.0.0.1", "https://proxy.test:8443/oauth/healthz"],
                       capture_output=True, text=True)
    check(r.stdout == "OK", "HTTPS serves requests", r.stdout + r.stderr)

    # Replace the pair the way certificate tools do: new files renamed over the old ones.
    subprocess.run(["cp", crt_b, live_crt + ".tmp"], check=True)
    subprocess.run(["cp", key_b, live_key + ".tmp"], check=True)
    os.rename(live_key + ".tmp", live_key)
    os.rename(live_crt + ".tmp", live_crt)
    check(wait_for(lambda: "subject=CN = second.proxy.test" in s_client(["-tls1_3"]).stdout),
          "swapped certificate files are served without a restart", text_of(p.errfile))

    r = subprocess.run(["curl", "-sS", "http://127.0.0.1:6060/debug/pprof/cmdline", "-o", "/dev/null", "-w", "%{http_code}"],
                       capture_output=True, text=True)
    check(r.stdout == "404", "the debug listener does not serve the command line", r.stdout)
    r = subprocess.run(["curl", "-sS", "http://127.0.0.1:6060/debug/pprof/"], capture_output=True, text=True)
    check("Threads:" in r.stdout and "S3CRET" not in r.stdout, "the debug listener serves a process view without secrets", r.stdout)

    p.send_signal(signal.SIGTERM)
    rc = p.wait(timeout=10)
    check(rc == 0 and "received SIGTERM, exiting gracefully..." in text_of(p.errfile), "SIGTERM ends the proxy with status 0", text_of(p.errfile))
    check("S3CRET" not in text_of(p.errfile) and "csecret" not in text_of(p.errfile), "no secret in the log", text_of(p.errfile))
    prefix = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \w+\.cpp:\d+: HTTPS: listening on 127\.0\.0\.1:8443$", re.M)
    check(prefix.search(text_of(p.errfile)), "diagnostic lines carry date, time, file and line", text_of(p.errfile))


def fips():
    script = ("mount -t tmpfs tmpfs /proc/sys && mkdir /proc/sys/crypto && echo 1 > /proc/sys/crypto/fips_enabled && "
              f"exec {BIN} -version")
    r = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True, timeout=20)
    have_fips = os.path.exists("/usr/lib/x86_64-linux-gnu/ossl-modules/fips.so")
    if have_fips:
        check(r.returncode == 0, "FIPS mode with the FIPS provider starts", r.stderr)
    else:
        check(r.returncode == 1 and "FIPS mode is enabled, but the required OpenSSL backend is unavailable" in r.stderr,
              "FIPS mode without the FIPS provider stops at start", r.stdout + r.stderr)


try:
    command_line_and_sources()
    listeners()
    fips()
finally:
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.outfile.close()
        p.errfile.close()
    subprocess.run(["umount", WORK])
    os.rmdir(WORK)

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("all checks passed")
