#!/usr/bin/python3
"""The real portreeve program against the fake Verdane platform: start-up probes, OAuth discovery,
the login through the approval form with the user lookup and the login reviews (per host too),
the serving-certificate configuration map, and delegated bearer tokens, client certificates and
front-proxy headers with their caches and audit identifiers. The pod's service account is a tmpfs
at the in-cluster path and KUBERNETES_SERVICE_HOST points at the fake on 127.0.0.1:443; all of it
in private network and mount namespaces."""
import http.client
import json
import os
import ssl
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import e2e_support  # noqa: E402

e2e_support.enter_namespace("PV_PROGRAM_NS")
BIN = os.path.join(os.environ["QM_BIN_DIR"], "portreeve")
run = e2e_support.Run("verdane-program-")
check, WORK = run.check, run.work
PKI = os.path.join(WORK, "pki")
SA = "/var/run/secrets/kubernetes.io/serviceaccount"
ADMIN_TOKEN = "fake-admin-token"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def front_proxy_pki():
    """A CA of the front proxy and its client certificate (CN front-proxy)."""
    d = os.path.join(WORK, "front")
    os.makedirs(d)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", "/CN=front-ca", "-keyout", d + "/ca.key", "-out", d + "/ca.crt")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=front-proxy",
            "-keyout", d + "/proxy.key", "-out", d + "/proxy.csr")
    with open(d + "/ext", "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    openssl("x509", "-req", "-in", d + "/proxy.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", d + "/ext", "-out", d + "/proxy.crt")
    return d


class Fake:
    def __init__(self):
        self.ctx = ssl.create_default_context(cafile=os.path.join(PKI, "ca.crt"))
        self.ctx.load_verify_locations(os.path.join(PKI, "oauth-ca.crt"))

    def call(self, method, url, body=None, headers=None):
        u = urllib.parse.urlsplit(url if url.startswith("https://") else "https://127.0.0.1" + url)
        c = http.client.HTTPSConnection(u.hostname, u.port or 443, context=self.ctx, timeout=10)
        c.request(method, u.path + ("?" + u.query if u.query else ""), body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, r.headers, data

    def control(self, path, obj):
        return json.loads(self.call("POST", path, json.dumps(obj))[2])

    def log(self, suffix=""):
        return [e for e in json.loads(self.call("GET", "/__log")[2]) if e["path"].endswith(suffix)]

    def clear(self):
        self.call("POST", "/__log/clear")

    def approve(self, authorize_url, user):
        """Submits the approval form for the authorization request; returns the redirect target."""
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(authorize_url).query))
        form = {k: q.get(k, "") for k in ("client_id", "redirect_uri", "state", "scope")}
        status, _, page = self.call("GET", authorize_url)
        assert status == 200 and b'id="approve"' in page, page
        form.update(username=user, action="approve")
        status, headers, _ = self.call("POST", "https://127.0.0.1:8444/oauth/authorize", urllib.parse.urlencode(form),
                                       {"Content-Type": "application/x-www-form-urlencoded"})
        return headers["Location"]


def proxy(method, path, headers=None, host=None, tls=None):
    """One request to the proxy (HTTP on 4180, or HTTPS on 8443 with tls=(cert, key) or tls=())."""
    if tls is None:
        c = http.client.HTTPConnection("127.0.0.1", 4180, timeout=15)
    else:
        ctx = ssl.create_default_context(cafile=os.path.join(PKI, "ca.crt"))
        if tls:
            ctx.load_cert_chain(*tls)
        c = http.client.HTTPSConnection("127.0.0.1", 8443, context=ctx, timeout=15)
    h = dict(headers or {})
    if host:
        h["Host"] = host
    c.request(method, path, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.headers, data


def cookies_of(headers):
    out = {}
    for v in headers.get_all("Set-Cookie") or []:
        name, _, rest = v.partition("=")
        out[name] = rest.split(";", 1)[0]
    return out


def login(fake, user, host="127.0.0.1:4180", target="/deep/link"):
    """The browser's way through start, approval and callback; returns (status, headers, body) of
    the callback and the session cookie value (or None)."""
    s, h, _ = proxy("GET", "/oauth/start?rd=" + urllib.parse.quote(target), host=host)
    if s != 302:
        return s, h, b"start failed", None
    csrf = cookies_of(h)["_portreeve_csrf"]
    back = urllib.parse.urlsplit(fake.approve(h["Location"], user))
    s, h, body = proxy("GET", back.path + "?" + back.query, {"Cookie": "_portreeve_csrf=" + csrf}, host=host)
    return s, h, body, cookies_of(h).get("_portreeve")


def echoed(body):
    doc = json.loads(body)
    return {k.lower(): v for k, v in doc["headers"]}


def main():
    fake_p = run.start(["/usr/bin/python3", os.path.join(HERE, "fake_platform.py"), "--dir", PKI, "--listen",
                        "127.0.0.1:443", "--oauth-listen", "127.0.0.1:8444"], "fake")
    if not run.wait_line(fake_p, "fake-verdane listening"):
        raise RuntimeError("the fake platform did not start")
    fake = Fake()
    echo = run.start(["/usr/bin/python3", os.path.join(HERE, "..", "portreeve", "echo_upstream.py"), "--port", "8081"], "echo")
    if not run.wait_line(echo, "listening on"):
        raise RuntimeError("the echo upstream did not start")
    front = front_proxy_pki()

    # the pod's service account: the API's CA, a namespace and a token the cluster API accepts
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    os.makedirs(SA)
    with open(os.path.join(PKI, "ca.crt")) as f, open(SA + "/ca.crt", "w") as g:
        g.write(f.read())
    with open(SA + "/namespace", "w") as f:
        f.write("proxy-ns\n")
    with open(SA + "/token", "w") as f:
        f.write(ADMIN_TOKEN + "\n")

    fake.control("/__config", {
        "deny": [{"user": "system:anonymous"}, {"user": "mallory"}, {"user": "bob", "resource": "secrets"}],
        "nonBool": [{"user": "weird"}],
        "faults": [{"path": "/apis/authentication.k8s.io/", "status": 503, "count": 2}]})
    args = [BIN, "-http-address=127.0.0.1:4180", "-https-address=127.0.0.1:8443",
            "-tls-cert=" + os.path.join(PKI, "server.crt"), "-tls-key=" + os.path.join(PKI, "server.key"),
            "-tls-client-ca=" + os.path.join(PKI, "ca.crt"),
            "-upstream=http://127.0.0.1:8081/", "-cookie-secret=0123456789abcdef", "-cookie-secure=false",
            "-redirect-url=/oauth/callback", "-email-domain=*", "-verdane-service-account=proxy",
            '-verdane-sar={"verb":"get","resource":"pods","namespace":"default"}',
            '-verdane-sar-by-host={"proxy.test": {"verb":"get","resource":"secrets","namespace":"default"}}',
            '-verdane-delegate-urls={"/api/": {"resource":"pods","namespace":"default"}}',
            "-authorization-webhook-cache-authorized-ttl=2s",
            "-requestheader-client-ca-file=" + os.path.join(front, "ca.crt"),
            "-requestheader-username-headers=X-Remote-User", "-requestheader-allowed-names=front-proxy"]
    began = time.time()
    p = run.start(args, "proxy", env={"KUBERNETES_SERVICE_HOST": "127.0.0.1", "KUBERNETES_SERVICE_PORT": "443"})
    ready = False
    while time.time() - began < 30 and p.poll() is None and not ready:
        try:
            ready = proxy("GET", "/oauth/healthz")[0] == 200
        except OSError:
            time.sleep(0.1)
    took = time.time() - began
    check(ready, "the proxy starts against the fake platform", run.text_of(p.errfile))
    if not ready:
        return
    probes = fake.log("/tokenreviews")
    check(len(probes) == 3 and all(json.loads(e["body"])["spec"]["token"] == "TEST" for e in probes) and took >= 4,
          "the token-review probe retries every 2 seconds until the cluster answers, before serving",
          f"{took:.1f}s {[e['time'] for e in probes]}")
    err = run.text_of(p.errfile)
    check("Defaulting client-id to system:serviceaccount:proxy-ns:proxy" in err
          and f"Defaulting client-secret to service account token {SA}/token" in err
          and "unable to retrieve authentication information for tokens: " in err,
          "service-account defaults and probe failures are logged", err)

    # the browser login
    fake.clear()
    s, h, _ = proxy("GET", "/oauth/start?rd=/x")
    loc = h.get("Location", "")
    check(s == 302 and loc.startswith("https://127.0.0.1:8444/oauth/authorize?")
          and "client_id=system%3Aserviceaccount%3Aproxy-ns%3Aproxy" in loc,
          "OAuth discovery at the API server gives the login URL", loc)
    status, headers, body, session = login(fake, "alice")
    check(status == 302 and headers.get("Location") == "/deep/link" and session, "alice logs in through the approval form",
          f"{status} {headers} {body[:300]}")
    token_calls = fake.log("/oauth/token")
    form = dict(urllib.parse.parse_qsl(token_calls[-1]["body"])) if token_calls else {}
    check(form.get("client_id") == "system:serviceaccount:proxy-ns:proxy" and form.get("client_secret") == ADMIN_TOKEN,
          "the code is redeemed at the discovered token endpoint with the service account's identity", form)
    reviews = [json.loads(e["body"]) for e in fake.log("/apis/authorization.verdane.io/v1/subjectaccessreviews")]
    check(reviews == [{"namespace": "default", "resource": "pods", "scopes": [], "verb": "get"}],
          "one login review, the general one, with its scopes", reviews)
    s, _, b = proxy("GET", "/deep/link", {"Cookie": "_portreeve=" + session})
    seen = echoed(b) if s == 200 else {}
    check(s == 200 and seen.get("x-forwarded-user") == "alice" and seen.get("x-forwarded-email") == "alice@cluster.local",
          "the upstream sees the user the platform named", f"{s} {b[:300]}")

    for user, host, want, what in (("mallory", "127.0.0.1:4180", 403, "a denied review refuses the login"),
                                   ("bob", "Proxy.TEST:80", 403, "a variant spelling of the Host still gets the host's reviews"),
                                   ("bob", "proxy.test.", 403, "a trailing dot still gets the host's reviews"),
                                   ("bob", "other.test", 302, "another host skips them"),
                                   ("weird", "127.0.0.1:4180", 500, "a non-boolean answer is an internal error")):
        status, _, body, _ = login(fake, user, host=host)
        check(status == want and (want != 403 or b"Invalid Account" in body), f"{what} ({user} on {host}: {status})",
              body[:400])

    # a new CA bundle in the watched map makes a new client; without the OAuth CA no login works
    fake.control("/__configmap", {"data": {"ca-bundle.crt": "not a certificate"}})
    status = 302
    for _ in range(50):
        status = login(fake, "alice")[0]
        if status == 500:
            break
        time.sleep(0.1)
    check(status == 500, "a configuration map without the OAuth CA breaks the code exchange", status)
    with open(os.path.join(PKI, "oauth-ca.crt")) as f:
        fake.control("/__configmap", {"data": {"ca-bundle.crt": f.read()}})
    for _ in range(50):
        status = login(fake, "alice")[0]
        if status == 302:
            break
        time.sleep(0.1)
    check(status == 302, "restoring the OAuth CA in the map restores the login", status)
    err = run.text_of(p.errfile)
    check("failed to add the oauth-server certificate to the Verdane client CA bundle" in err, "the bad bundle is logged")

    # delegation
    alice = fake.control("/__token", {"user": "alice"})["token"]
    fake.clear()
    got = [proxy("GET", "/api/v1/pods", {"Authorization": "Bearer " + alice}) for _ in range(3)]
    seen = echoed(got[0][2]) if got[0][0] == 200 else {}
    check(all(g[0] == 200 for g in got) and seen.get("x-forwarded-user") == "alice" and alice not in json.dumps(seen),
          "a bearer token on a delegated path reaches the upstream as its user, and the token stays behind",
          f"{[g[0] for g in got]} {seen}")
    check(len(fake.log("/tokenreviews")) == 1, "three requests within the TTL make one token review",
          len(fake.log("/tokenreviews")))
    check(len(fake.log("/apis/authorization.k8s.io/v1/subjectaccessreviews")) == 1,
          "and one subject access review", len(fake.log("/apis/authorization.k8s.io/v1/subjectaccessreviews")))
    time.sleep(2.2)
    proxy("GET", "/api/v1/pods", {"Authorization": "Bearer " + alice})
    check(len(fake.log("/apis/authorization.k8s.io/v1/subjectaccessreviews")) == 2,
          "after the allowed TTL the access is reviewed again")
    s, _, _ = proxy("GET", "/api/v1/pods", {"Authorization": "Bearer not-a-token"})
    check(s == 403, "a token the cluster rejects gets 403", s)
    s, _, _ = proxy("GET", "/api/v1/pods")
    check(s == 403, "the anonymous user may not proxy pods", s)
    s, _, b = proxy("GET", "/api/v1/pods", tls=(os.path.join(PKI, "client.crt"), os.path.join(PKI, "client.key")))
    check(s == 200 and echoed(b).get("x-forwarded-user") == "portreeve-client",
          "a client certificate signed by tls-client-ca is the user of its common name", f"{s} {b[:200]}")
    s, _, b = proxy("GET", "/api/v1/pods", {"X-Remote-User": "dave"},
                    tls=(os.path.join(front, "proxy.crt"), os.path.join(front, "proxy.key")))
    check(s == 200 and echoed(b).get("x-forwarded-user") == "dave" and "x-remote-user" not in echoed(b),
          "a front proxy's user header with its certificate names the user", f"{s} {b[:200]}")
    s, _, b = proxy("GET", "/api/v1/pods", {"X-Remote-User": "dave"})
    check(s == 403, "the same header without the front proxy's certificate counts for nothing", s)
    calls = fake.log("reviews")
    ids = [next((v for k, v in e["headers"].items() if k.lower() == "audit-id"), "") for e in calls
           if "/apis/authentication.k8s.io/" in e["path"] or "/apis/authorization.k8s.io/" in e["path"]]
    check(ids and all(len(i) == 36 and i[14] == "4" for i in ids) and len(set(ids)) == len(ids),
          "every token review and subject access review carries its own UUID Audit-ID", ids)

    run.stop(p)
    err = run.text_of(p.errfile)
    check(alice not in err and ADMIN_TOKEN not in err, "no token in the log")


try:
    main()
except Exception as e:  # noqa: BLE001
    run.failures.append(repr(e))
    print("FAIL:", repr(e), flush=True)
finally:
    run.close(show_output=bool(run.failures))
    subprocess.run(["umount", "/run"], capture_output=True)
print("FAILED: " + ", ".join(run.failures) if run.failures else "all passed")
sys.exit(1 if run.failures else 0)
