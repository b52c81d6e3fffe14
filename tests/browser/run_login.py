#!/usr/bin/python3
"""Browser test of the portreeve login flow: runs the echo upstream, the fake Verdane platform and
portreeve in a private network and mount namespace, then drives Debian's headless Chromium through
login.mjs. Screenshots go to <build>/browser-artifacts/login."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QM_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SRC, "tests"))
import e2e_support  # noqa: E402

e2e_support.enter_namespace("PR_BROWSER_NS")
BIN = os.path.join(os.environ["QM_BIN_DIR"], "portreeve")
ARTIFACTS = os.path.join(os.environ.get("QM_BUILD_DIR", HERE), "browser-artifacts", "login")
run = e2e_support.Run("portreeve-browser-")


def wait_healthy(port, proc, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            return False
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{port}/oauth/healthz"], capture_output=True)
        if r.returncode == 0:
            return True
        time.sleep(0.1)
    return False


def spki_digest(cert):
    """The base64 SHA-256 digest of a certificate's public key, as Chromium's SPKI list wants it."""
    pub = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, capture_output=True, check=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


rc = 1
try:
    htpasswd = run.write("htpasswd", "alice:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n")  # password "secret"
    echo = run.start(["/usr/bin/python3", os.path.join(SRC, "tests/portreeve/echo_upstream.py"), "--port", "8081"], "echo")
    if not run.wait_line(echo, "listening on"):
        raise RuntimeError("the echo upstream did not start")

    # The platform on the default HTTPS port of 127.0.0.1, where the provider looks for the API;
    # its login review refuses "bob".
    pki = os.path.join(run.work, "pki")
    ready = os.path.join(run.work, "platform.ready")
    policy = run.write("policy.json", json.dumps({"deny": [{"user": "bob"}]}))
    platform = run.start(["/usr/bin/python3", os.path.join(SRC, "tests/verdane/fake_platform.py"), "--dir", pki,
                          "--listen", "127.0.0.1:443", "--policy", policy, "--ready-file", ready], "platform")
    end = time.time() + 60
    while not os.path.exists(ready) and platform.poll() is None and time.time() < end:
        time.sleep(0.1)
    if not os.path.exists(ready):
        raise RuntimeError("the fake platform did not start")

    login = ["-verdane-ca=" + os.path.join(pki, "ca.crt"), "-kubeconfig=" + os.path.join(pki, "kubeconfig"),
             '-verdane-sar={"namespace": "demo", "resource": "services", "verb": "get"}']
    proxy = run.start([BIN, "-http-address=127.0.0.1:4180", "-https-address=", "-upstream=http://127.0.0.1:8081/",
                       "-cookie-secret=0123456789abcdef", "-client-id=cid", "-client-secret=csecret", "-cookie-secure=false",
                       "-redirect-url=/oauth/callback", "-htpasswd-file=" + htpasswd, "-email-domain=*"] + login,
                      "proxy", env={"KUBERNETES_SERVICE_HOST": "127.0.0.1"})
    if not wait_healthy(4180, proxy):
        raise RuntimeError("the proxy did not start")

    shutil.rmtree(ARTIFACTS, ignore_errors=True)
    env = dict(os.environ, PROXY="http://127.0.0.1:4180", HOSTS="127.0.0.1:4180,127.0.0.1", ARTIFACTS=ARTIFACTS,
               SPKI=spki_digest(os.path.join(pki, "server.crt")), HOME=run.work)
    rc = subprocess.run(["node", os.path.join(HERE, "login.mjs")], env=env, cwd=HERE, timeout=240).returncode
    print(f"screenshots in {ARTIFACTS}")
finally:
    run.close(show_output=rc != 0)

sys.exit(rc)
