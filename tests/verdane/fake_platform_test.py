#!/usr/bin/python3
"""Checks of the fake Verdane platform itself, so that tests built on it can trust what it
answers: the OAuth flow through the approval form, the user and review APIs with their policy,
the cluster API's credentials, list and watch of the configuration map, faults and the request
log. Runs in private network and mount namespaces (the API listens on port 443)."""
import http.client
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

if os.environ.get("PV_NS") != "1":
    os.execvpe("unshare", ["unshare", "-m", "-n", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
               dict(os.environ, PV_NS="1"))

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
WORK = tempfile.mkdtemp(prefix="fake-verdane-")
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", WORK], check=True)
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_platform.py")
PKI = os.path.join(WORK, "pki")
failures = []


def check(cond, what, detail=""):
    print(("ok: " if cond else "FAIL: ") + what + ("" if cond else "\n" + str(detail)), flush=True)
    if not cond:
        failures.append(what)


class Client:
    def __init__(self, port, ca, cert=None):
        self.port = port
        self.ctx = ssl.create_default_context(cafile=ca)
        if cert:
            self.ctx.load_cert_chain(*cert)

    def call(self, method, path, body=None, headers=None):
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=10)
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        try:
            doc = json.loads(data)
        except ValueError:
            doc = data.decode()
        return r.status, r.headers, doc


def main():
    fake = subprocess.Popen([sys.executable, FAKE, "--dir", PKI, "--listen", "127.0.0.1:443", "--oauth-listen",
                             "127.0.0.1:8444", "--ready-file", os.path.join(WORK, "ready")])
    try:
        end = time.time() + 30
        while not os.path.exists(os.path.join(WORK, "ready")) and time.time() < end:
            time.sleep(0.05)
        api = Client(443, os.path.join(PKI, "ca.crt"))
        oauth = Client(8444, os.path.join(PKI, "oauth-ca.crt"))
        admin = {"Authorization": "Bearer fake-admin-token"}
        flows(api, oauth)
        reviews(api, admin)
        configmap(api, admin)
        faults_and_log(api, admin)
    finally:
        fake.terminate()
        fake.wait(10)
        subprocess.run(["umount", "-l", WORK])


def flows(api, oauth):
    s, _, doc = api.call("GET", "/.well-known/oauth-authorization-server")
    check(s == 200 and doc["authorization_endpoint"] == "https://127.0.0.1:8444/oauth/authorize"
          and doc["token_endpoint"] == "https://127.0.0.1:8444/oauth/token", "discovery names the OAuth listener", doc)
    q = urllib.parse.urlencode({"client_id": "cid", "redirect_uri": "https://proxy.test/oauth/callback?x=1",
                                "response_type": "code", "scope": "user:info", "state": "abc<>"})
    s, _, page = oauth.call("GET", "/oauth/authorize?" + q)
    check(s == 200 and 'id="approve"' in page and 'id="deny"' in page and "abc&lt;&gt;" in page,
          "the approval form escapes what it echoes", page)
    form = {"client_id": "cid", "redirect_uri": "https://proxy.test/oauth/callback?x=1", "state": "abc<>",
            "scope": "user:info", "username": "bob"}
    s, h, _ = oauth.call("POST", "/oauth/authorize", urllib.parse.urlencode(dict(form, action="deny")),
                         {"Content-Type": "application/x-www-form-urlencoded"})
    loc = urllib.parse.urlsplit(h["Location"])
    check(s == 302 and urllib.parse.parse_qs(loc.query) == {"x": ["1"], "error": ["access_denied"], "state": ["abc<>"]},
          "Deny redirects with access_denied and the state", h["Location"])
    s, h, _ = oauth.call("POST", "/oauth/authorize", urllib.parse.urlencode(dict(form, action="approve")))
    lq = urllib.parse.parse_qs(urllib.parse.urlsplit(h["Location"]).query)
    check(s == 302 and lq["state"] == ["abc<>"] and lq["code"][0], "Approve redirects with a code and the state", h)
    code = lq["code"][0]
    tok = {"grant_type": "authorization_code", "code": code, "client_id": "cid", "client_secret": "x",
           "redirect_uri": "https://proxy.test/oauth/callback?x=1"}
    s, _, bad = oauth.call("POST", "/oauth/token", urllib.parse.urlencode(dict(tok, redirect_uri="https://evil/")))
    check(s == 400 and bad["error"] == "invalid_grant", "a code with another redirect_uri is refused and used up", bad)
    s, h, _ = oauth.call("POST", "/oauth/authorize", urllib.parse.urlencode(dict(form, action="approve")))
    tok["code"] = urllib.parse.parse_qs(urllib.parse.urlsplit(h["Location"]).query)["code"][0]
    s, _, doc = oauth.call("POST", "/oauth/token", urllib.parse.urlencode(tok))
    check(s == 200 and doc["access_token"].startswith("vt-"), "the token endpoint exchanges the code", doc)
    s, _, again = oauth.call("POST", "/oauth/token", urllib.parse.urlencode(tok))
    check(s == 400, "a code works once", again)
    token = doc["access_token"]
    s, _, user = api.call("GET", "/apis/user.verdane.io/v1/users/~", headers={"Authorization": "Bearer " + token})
    check(s == 200 and user["metadata"]["name"] == "bob", "the current user is the approving user", user)
    s, _, _ = api.call("GET", "/apis/user.verdane.io/v1/users/~", headers={"Authorization": "Bearer nope"})
    check(s == 401, "an unknown token gets 401")
    api.call("POST", "/__config", {"clients": {"cid": "right"}})
    s, h, _ = oauth.call("POST", "/oauth/authorize", urllib.parse.urlencode(dict(form, action="approve")))
    tok["code"] = urllib.parse.parse_qs(urllib.parse.urlsplit(h["Location"]).query)["code"][0]
    s, _, _ = oauth.call("POST", "/oauth/token", urllib.parse.urlencode(tok))
    check(s == 400, "a wrong client secret is refused once clients are configured")
    api.call("POST", "/__config", {"clients": {}})


def reviews(api, admin):
    api.call("POST", "/__config", {"deny": [{"user": "system:anonymous"}, {"user": "mallory"},
                                            {"user": "*", "resource": "secrets"}],
                                   "nonBool": [{"user": "weird"}], "tokens": {"static-1": "carol"}})
    tokens = {u: api.call("POST", "/__token", {"user": u})[2]["token"] for u in ("alice", "mallory", "weird")}
    cases = [("alice", {"verb": "get", "resource": "pods"}, True), ("mallory", {"verb": "get", "resource": "pods"}, False),
             ("alice", {"verb": "get", "resource": "secrets"}, False), ("weird", {"verb": "get"}, "yes")]
    for user, review, want in cases:
        s, _, doc = api.call("POST", "/apis/authorization.verdane.io/v1/subjectaccessreviews", review,
                             {"Authorization": "Bearer " + tokens[user], "Content-Type": "application/json"})
        check(s == 201 and doc["allowed"] == want, f"login review {user} {review} -> {want}", doc)
    s, _, _ = api.call("POST", "/apis/authentication.k8s.io/v1/tokenreviews", {"spec": {"token": "static-1"}})
    check(s == 401, "token reviews need admin credentials")
    for token, want in (("static-1", "carol"), (tokens["alice"], "alice"), ("unknown", None)):
        s, _, doc = api.call("POST", "/apis/authentication.k8s.io/v1/tokenreviews",
                             {"apiVersion": "authentication.k8s.io/v1", "kind": "TokenReview", "spec": {"token": token}}, admin)
        got = doc["status"].get("user", {}).get("username") if doc["status"]["authenticated"] else None
        check(s == 201 and got == want, f"token review of {token[:8]} -> {want}", doc)
    client = Client(443, os.path.join(PKI, "ca.crt"), (os.path.join(PKI, "client.crt"), os.path.join(PKI, "client.key")))
    for user, attrs, want in (("alice", {"verb": "proxy", "resource": "pods", "namespace": "default"}, True),
                              ("system:anonymous", {"verb": "proxy", "resource": "pods"}, False)):
        s, _, doc = client.call("POST", "/apis/authorization.k8s.io/v1/subjectaccessreviews",
                                {"kind": "SubjectAccessReview", "spec": {"user": user, "resourceAttributes": attrs}})
        check(s == 201 and doc["status"]["allowed"] is want, f"cluster review with a client certificate: {user} -> {want}", doc)


def configmap(api, admin):
    path = "/api/v1/namespaces/verdane-config-managed/configmaps?fieldSelector=metadata.name%3Doauth-serving-cert"
    s, _, lst = api.call("GET", path, headers=admin)
    with open(os.path.join(PKI, "oauth-ca.crt")) as f:
        pem = f.read()
    check(s == 200 and len(lst["items"]) == 1 and lst["items"][0]["data"]["ca-bundle.crt"] == pem,
          "the configuration map starts with the OAuth CA", lst)
    rv = lst["metadata"]["resourceVersion"]
    events = []

    def watch():
        c = http.client.HTTPSConnection("127.0.0.1", 443, context=api.ctx, timeout=10)
        c.request("GET", path + "&watch=true&timeoutSeconds=3&resourceVersion=" + rv, headers=admin)
        r = c.getresponse()
        for line in r.read().decode().splitlines():
            events.append(json.loads(line))

    t = threading.Thread(target=watch)
    t.start()
    time.sleep(0.5)
    api.call("POST", "/__configmap", {"data": {"ca-bundle.crt": "changed"}})
    api.call("POST", "/__configmap", {"name": "other", "data": {}})
    api.call("POST", "/__configmap", {"delete": True})
    t.join()
    check([(e["type"], e["object"]["data"].get("ca-bundle.crt")) for e in events] == [("MODIFIED", "changed"), ("DELETED", "changed")],
          "a watch sees the change and the removal of the selected map only", events)
    api.call("POST", "/__configmap", {"data": {"ca-bundle.crt": pem}})


def faults_and_log(api, admin):
    api.call("POST", "/__log/clear")
    api.call("POST", "/__config", {"faults": [{"path": "/apis/authentication.k8s.io/", "status": 503, "count": 2}]})
    got = [api.call("POST", "/apis/authentication.k8s.io/v1/tokenreviews", {"spec": {"token": "x"}},
                    dict(admin, **{"Audit-ID": f"id-{i}"}))[0] for i in range(3)]
    check(got == [503, 503, 201], "a fault answers the next n matching calls", got)
    s, _, log = api.call("GET", "/__log")
    check([e["headers"].get("Audit-ID") for e in log] == ["id-0", "id-1", "id-2"] and all(e["path"].endswith("tokenreviews") for e in log),
          "the request log keeps every call with its headers, and no control calls", log)


main()
print("FAILED: " + ", ".join(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
