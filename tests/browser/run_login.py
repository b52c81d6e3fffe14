#!/usr/bin/python3
"""Browser test of the portreeve login flow: runs the echo upstream, the fake Verdane platform and
portreeve in a private network and mount namespace, then drives Debian's headless Chromium through
login.mjs. Screenshots go to <build>/browser-artifacts/login."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

if os.environ.get("PR_BROWSER_NS") != "1":
    env = dict(os.environ, PR_BROWSER_NS="1")
    os.execvpe("unshare", ["unshare", "-m", "-n", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QM_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BIN = os.path.join(os.environ["QM_BIN_DIR"], "portreeve")
ARTIFACTS = os.path.join(os.environ.get("QM_BUILD_DIR", HERE), "browser-artifacts", "login")
WORK = tempfile.mkdtemp(prefix="portreeve-browser-")
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", WORK], check=True)
procs = []


def start(cmd, name, env=None):
    out = open(os.path.join(WORK, name + ".out"), "w+")
    err = open(os.path.join(WORK, name + ".err"), "w+")
    p = subprocess.Popen(cmd, stdout=out, stderr=err, cwd=WORK, env=dict(os.environ, **(env or {})))
    p.name, p.outfile, p.errfile = name, out, err
    procs.append(p)
    return p


def wait_port(port, proc, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            return False
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-k", f"http://127.0.0.1:{port}/oauth/healthz"],
                           capture_output=True)
        if r.returncode == 0:
            return True
        time.sleep(0.1)
    return False


def wait_line(proc, text, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        proc.outfile.flush()
        with open(proc.outfile.name) as f:
            if text in f.read():
                return True
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def dump(p):
    for f in (p.outfile, p.errfile):
        f.flush()
        with open(f.name) as g:
            text = g.read()
        if text:
            print(f"--- {p.name} {os.path.basename(f.name)} ---\n{text[-4000:]}")


rc = 1
try:
    htpasswd = os.path.join(WORK, "htpasswd")
    with open(htpasswd, "w") as f:
        f.write("alice:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n")  # password "secret"

    echo = start(["/usr/bin/python3", os.path.join(SRC, "tests/portreeve/echo_upstream.py"), "--port", "8081"], "echo")
    if not wait_line(echo, "listening on"):
        raise RuntimeError("the echo upstream did not start")

    proxy = start([BIN, "-http-address=127.0.0.1:4180", "-https-address=", "-upstream=http://127.0.0.1:8081/",
                   "-cookie-secret=0123456789abcdef", "-client-id=cid", "-client-secret=csecret", "-cookie-secure=false",
                   "-redirect-url=/oauth/callback", "-htpasswd-file=" + htpasswd, "-email-domain=*",
                   "-login-url=http://127.0.0.1:4999/authorize", "-redeem-url=http://127.0.0.1:4999/token"], "proxy")
    if not wait_port(4180, proxy):
        raise RuntimeError("the proxy did not start")

    shutil.rmtree(ARTIFACTS, ignore_errors=True)
    env = dict(os.environ, PROXY="http://127.0.0.1:4180", HOSTS="127.0.0.1:4180", ARTIFACTS=ARTIFACTS, OAUTH="0",
               HOME=WORK)
    r = subprocess.run(["node", os.path.join(HERE, "login.mjs")], env=env, cwd=HERE, timeout=240)
    rc = r.returncode
    print(f"screenshots in {ARTIFACTS}")
finally:
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    if rc != 0:
        for p in procs:
            dump(p)
    for p in procs:
        p.outfile.close()
        p.errfile.close()
    subprocess.run(["umount", WORK])
    os.rmdir(WORK)

sys.exit(rc)
