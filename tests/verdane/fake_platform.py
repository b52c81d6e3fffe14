#!/usr/bin/python3
"""A fake Verdane platform for tests of portreeve: the platform's OAuth server, its current-user
API and login access reviews, and the Kubernetes API calls that delegation and the platform
client make (token reviews, subject access reviews, one configuration map with list and watch).
Standard library only; HTTPS on loopback with test certificates it makes itself.

Command line:
  fake_platform.py --dir DIR [--listen HOST:PORT ...] [--oauth-listen HOST:PORT]
                   [--policy FILE] [--san NAME ...] [--ready-file FILE] [--verbose]

  --dir DIR            folder of the test PKI. Missing files are made with the openssl program:
                         ca.crt, ca.key            CA of the API listeners and of client certificates
                         server.crt, server.key    API serving certificate (127.0.0.1, ::1,
                                                   localhost, kubernetes.default.svc, --san names)
                         oauth-ca.crt, oauth-ca.key, oauth-server.crt, oauth-server.key
                                                   a second CA and the OAuth listener's certificate;
                                                   the configuration map's "ca-bundle.crt" starts
                                                   with oauth-ca.crt
                         client.crt, client.key    client certificate (CN "portreeve-client") that
                                                   the API accepts in place of the admin token
                       and, rewritten at every start for the first --listen address:
                         kubeconfig                admin token credentials
                         kubeconfig-cert           client certificate credentials
  --listen HOST:PORT   API listener (repeatable; default 127.0.0.1:6443; "[::1]:443" for IPv6).
                       Every listener serves every route below.
  --oauth-listen H:P   an extra listener with the OAuth certificate; discovery then names it as
                       the OAuth server. Without it discovery names the first API listener.
  --policy FILE        initial policy (JSON, see below)
  --ready-file FILE    written ("ready") once every listener accepts connections
  --verbose            request lines on standard error

Routes (the platform's groups are "user.verdane.io" and "authorization.verdane.io"):
  GET  /.well-known/oauth-authorization-server   discovery document (policy "discovery" merges
                                                 over it; a null member is removed)
  GET  /oauth/authorize      HTML approval form: user name field (id "username", default
                             "alice"), buttons "Approve" (id "approve") and "Deny" (id "deny")
  POST /oauth/authorize      the form's answer: 302 to redirect_uri with code and state, or with
                             error=access_denied and state
  POST /oauth/token          authorization_code grant -> {"access_token": ...}; 400 invalid_grant
  GET  /apis/user.verdane.io/v1/users/~                 the bearer token's user
  POST /apis/authorization.verdane.io/v1/subjectaccessreviews
                             a login review with the user's bearer token -> {"allowed": bool}
  POST /apis/authentication.k8s.io/v1/tokenreviews      admin credentials
  POST /apis/authorization.k8s.io/v1/subjectaccessreviews  admin credentials
  GET  /api/v1/namespaces/NS/configmaps[?fieldSelector=metadata.name=X][&watch=true
       &resourceVersion=RV&timeoutSeconds=N]            list or watch (chunked events)
  GET  /api/v1/namespaces/NS/configmaps/NAME
Control routes (never logged, no credentials):
  GET  /__log                the request log: [{"time", "listener", "method", "path", "query",
                             "headers": {name: value}, "body"}] in arrival order
  POST /__log/clear
  GET  /__config             the policy;  POST /__config merges the posted object's members
  POST /__token              {"user": name, "groups": [...]} -> {"token": t}: a valid bearer token
  POST /__configmap          {"namespace"?, "name"?, "data": {...}} creates or replaces the map
                             (new resourceVersion, watch event); {"delete": true} removes it

Policy (JSON object; every member optional):
  adminToken   bearer token of the cluster API (default "fake-admin-token")
  clients      {client_id: secret}; when not empty the token endpoint checks both
  tokens       {token: user name or {"user", "groups"}}: static bearer tokens besides issued ones
  deny         [rule]: reviews matching a rule are denied (default: the anonymous user)
  nonBool      [rule]: login reviews matching a rule answer "allowed": "yes"
  discovery    members merged over the discovery document
  faults       [{"path": prefix, "method"?, "status"?, "count"? (default 1, -1 forever),
                 "delayMs"?}]: the next matching requests are delayed and/or answered with that
               status (a Status object)
A rule is an object of attribute -> value ("*" matches any value). Login review attributes: the
review's top-level text members plus "user"; cluster review attributes: "user", the members of
spec.resourceAttributes or spec.nonResourceAttributes.
"""

import argparse
import copy
import datetime
import html
import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER_GROUP = "user.verdane.io"
AUTHZ_GROUP = "authorization.verdane.io"
MAX_BODY = 1 << 20

REASONS = {400: "BadRequest", 401: "Unauthorized", 403: "Forbidden", 404: "NotFound", 405: "MethodNotAllowed",
           410: "Gone", 500: "InternalError", 503: "ServiceUnavailable", 504: "Timeout"}


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def status_object(code, message):
    return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure", "message": message,
            "reason": REASONS.get(code, "Unknown"), "code": code}


class HTTPError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


# ---------------------------------------------------------------------------------------------
# Test PKI

def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_ca(d, name, cn):
    key, crt = os.path.join(d, name + ".key"), os.path.join(d, name + ".crt")
    if not os.path.exists(crt):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3",
                "-subj", "/CN=" + cn, "-keyout", key, "-out", crt)
    return crt, key


def make_leaf(d, name, ca, cn, ext):
    key, crt = os.path.join(d, name + ".key"), os.path.join(d, name + ".crt")
    if os.path.exists(crt):
        return crt, key
    csr, extfile = os.path.join(d, name + ".csr"), os.path.join(d, name + ".ext")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + cn,
            "-keyout", key, "-out", csr)
    with open(extfile, "w") as f:
        f.write(ext)
    openssl("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial", "-days", "3",
            "-extfile", extfile, "-out", crt)
    os.remove(csr)
    os.remove(extfile)
    return crt, key


def make_pki(d, sans):
    os.makedirs(d, exist_ok=True)
    names = ["IP:127.0.0.1", "IP:::1", "DNS:localhost", "DNS:kubernetes.default.svc"] + [
        ("IP:" + s if s.replace(".", "").isdigit() or ":" in s else "DNS:" + s) for s in sans]
    server_ext = "subjectAltName=" + ",".join(names) + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
    ca = make_ca(d, "ca", "fake-verdane-ca")
    make_leaf(d, "server", ca, "fake-verdane-api", server_ext)
    make_leaf(d, "client", ca, "portreeve-client", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n")
    oca = make_ca(d, "oauth-ca", "fake-verdane-oauth-ca")
    make_leaf(d, "oauth-server", oca, "fake-verdane-oauth", server_ext)


def write_kubeconfigs(d, server):
    ca = os.path.join(d, "ca.crt")

    def kubeconfig(user):
        return json.dumps({"apiVersion": "v1", "kind": "Config", "current-context": "fake",
                           "clusters": [{"name": "fake", "cluster": {"server": server, "certificate-authority": ca}}],
                           "contexts": [{"name": "fake", "context": {"cluster": "fake", "user": "admin"}}],
                           "users": [{"name": "admin", "user": user}]}, indent=2)

    with open(os.path.join(d, "kubeconfig"), "w") as f:
        f.write(kubeconfig({"token": "fake-admin-token"}))
    with open(os.path.join(d, "kubeconfig-cert"), "w") as f:
        f.write(kubeconfig({"client-certificate": os.path.join(d, "client.crt"),
                            "client-key": os.path.join(d, "client.key")}))


# ---------------------------------------------------------------------------------------------
# State

class State:
    def __init__(self, policy, oauth_ca_pem):
        self.lock = threading.Condition()
        self.policy = {"adminToken": "fake-admin-token", "clients": {}, "tokens": {},
                       "deny": [{"user": "system:anonymous"}], "nonBool": [], "discovery": {}, "faults": []}
        self.policy.update(policy)
        self.log = []
        self.codes = {}    # code -> grant
        self.issued = {}   # token -> {"user", "groups"}
        self.rv = 100
        self.configmaps = {}  # (ns, name) -> object
        self.events = []      # (rv, type, object)
        self.put_configmap("verdane-config-managed", "oauth-serving-cert", {"ca-bundle.crt": oauth_ca_pem})

    def put_configmap(self, ns, name, data):
        with self.lock:
            self.rv += 1
            old = self.configmaps.get((ns, name))
            obj = {"kind": "ConfigMap", "apiVersion": "v1",
                   "metadata": {"name": name, "namespace": ns, "resourceVersion": str(self.rv),
                                "uid": old["metadata"]["uid"] if old else secrets.token_hex(8),
                                "creationTimestamp": old["metadata"]["creationTimestamp"] if old else now()},
                   "data": data}
            self.configmaps[(ns, name)] = obj
            self.events.append((self.rv, "MODIFIED" if old else "ADDED", copy.deepcopy(obj)))
            self.lock.notify_all()
            return obj

    def delete_configmap(self, ns, name):
        with self.lock:
            old = self.configmaps.pop((ns, name), None)
            if old is None:
                return False
            self.rv += 1
            gone = copy.deepcopy(old)
            gone["metadata"]["resourceVersion"] = str(self.rv)
            self.events.append((self.rv, "DELETED", gone))
            self.lock.notify_all()
            return True

    def user_of(self, token):
        with self.lock:
            if token in self.issued:
                return self.issued[token]
            t = self.policy.get("tokens", {}).get(token)
        if t is None:
            return None
        if isinstance(t, str):
            return {"user": t, "groups": ["system:authenticated"]}
        return {"user": t.get("user", ""), "groups": t.get("groups", ["system:authenticated"])}

    def issue(self, user, groups=None):
        token = "vt-" + secrets.token_urlsafe(24)
        with self.lock:
            self.issued[token] = {"user": user, "groups": groups or ["system:authenticated"]}
        return token

    def matches(self, kind, attrs):
        with self.lock:
            rules = list(self.policy.get(kind, []))
        for rule in rules:
            if all(v == "*" and k in attrs or attrs.get(k) == v for k, v in rule.items()):
                return True
        return False

    def take_fault(self, method, path):
        with self.lock:
            for f in self.policy.get("faults", []):
                if not path.startswith(f.get("path", "\0")) or f.get("method", method) != method:
                    continue
                count = f.get("count", 1)
                if count == 0:
                    continue
                if count > 0:
                    f["count"] = count - 1
                return dict(f)
        return None


# ---------------------------------------------------------------------------------------------
# HTTP

def approval_page(q):
    def hidden(name):
        return f'<input type="hidden" name="{name}" value="{html.escape(q.get(name, ""))}">'

    return f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Verdane: authorize access</title></head>
<body>
<h1>Authorize access</h1>
<p>The client <b id="client">{html.escape(q.get("client_id", ""))}</b> asks for the scopes
<code id="scope">{html.escape(q.get("scope", ""))}</code>.</p>
<form method="post" action="/oauth/authorize">
<label>User name <input type="text" name="username" id="username" value="alice"></label>
{hidden("client_id")}{hidden("redirect_uri")}{hidden("state")}{hidden("scope")}
<button type="submit" name="action" value="approve" id="approve">Approve</button>
<button type="submit" name="action" value="deny" id="deny">Deny</button>
</form>
</body></html>
"""


def with_query(uri, params):
    u = urllib.parse.urlsplit(uri)
    q = urllib.parse.parse_qsl(u.query, keep_blank_values=True) + list(params.items())
    return urllib.parse.urlunsplit((u.scheme, u.netloc, u.path, urllib.parse.urlencode(q), u.fragment))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-verdane"
    sys_version = ""

    # -- plumbing --------------------------------------------------------------------------
    def log_message(self, fmt, *args):
        if self.server.app.verbose:
            sys.stderr.write("fake-verdane: " + (fmt % args) + "\n")

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > MAX_BODY:
            raise HTTPError(413, "request body too large")
        return self.rfile.read(n) if n > 0 else b""

    def send(self, code, body, ctype="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def peer_cert(self):
        try:
            return self.connection.getpeercert()
        except (AttributeError, ValueError):
            return None

    def bearer(self):
        h = self.headers.get("Authorization", "")
        return h[7:] if h.startswith("Bearer ") else None

    def require_admin(self):
        if self.peer_cert():
            return
        if self.bearer() is not None and self.bearer() == self.server.app.state.policy.get("adminToken"):
            return
        raise HTTPError(401, "Unauthorized")

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def dispatch(self):
        app = self.server.app
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query, keep_blank_values=True)
        q = {k: v[0] for k, v in query.items()}
        try:
            body = self.read_body()
        except HTTPError as e:
            self.close_connection = True
            return self.send(e.code, status_object(e.code, str(e)))
        if path.startswith("/__"):
            return self.control(path, body)
        app.record(self, path, url.query, body)
        fault = app.state.take_fault(self.command, path)
        if fault:
            if fault.get("delayMs"):
                time.sleep(fault["delayMs"] / 1000.0)
            if fault.get("status"):
                return self.send(fault["status"], status_object(fault["status"], "injected fault"))
        try:
            for method, prefix, exact, fn in ROUTES:
                if method == self.command and (path == prefix if exact else path.startswith(prefix)):
                    return fn(self, path, q, body)
            raise HTTPError(404, f"the server could not find the requested resource ({path})")
        except HTTPError as e:
            return self.send(e.code, status_object(e.code, str(e)))
        except (ValueError, KeyError, TypeError, AttributeError) as e:
            return self.send(400, status_object(400, f"bad request: {e}"))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = dispatch

    # -- control ---------------------------------------------------------------------------
    def control(self, path, body):
        app, st = self.server.app, self.server.app.state
        if path == "/__log" and self.command == "GET":
            with st.lock:
                return self.send(200, list(st.log))
        if path == "/__log/clear" and self.command == "POST":
            with st.lock:
                st.log.clear()
            return self.send(200, {})
        if path == "/__config":
            if self.command == "POST":
                with st.lock:
                    st.policy.update(json.loads(body or b"{}"))
            with st.lock:
                return self.send(200, st.policy)
        if path == "/__token" and self.command == "POST":
            req = json.loads(body or b"{}")
            return self.send(200, {"token": st.issue(req["user"], req.get("groups"))})
        if path == "/__configmap" and self.command == "POST":
            req = json.loads(body or b"{}")
            ns, name = req.get("namespace", "verdane-config-managed"), req.get("name", "oauth-serving-cert")
            if req.get("delete"):
                return self.send(200, {"deleted": st.delete_configmap(ns, name)})
            return self.send(200, st.put_configmap(ns, name, req.get("data", {})))
        del app
        return self.send(404, status_object(404, "no such control route"))

    # -- OAuth -----------------------------------------------------------------------------
    def discovery(self, path, q, body):
        base = self.server.app.oauth_base
        doc = {"issuer": base, "authorization_endpoint": base + "/oauth/authorize",
               "token_endpoint": base + "/oauth/token", "scopes_supported": ["user:info", "user:check-access"],
               "response_types_supported": ["code", "token"], "grant_types_supported": ["authorization_code"],
               "code_challenge_methods_supported": ["plain", "S256"]}
        with self.server.app.state.lock:
            for k, v in self.server.app.state.policy.get("discovery", {}).items():
                if v is None:
                    doc.pop(k, None)
                else:
                    doc[k] = v
        return self.send(200, doc)

    def authorize_form(self, path, q, body):
        if q.get("response_type") != "code" or not q.get("redirect_uri"):
            raise HTTPError(400, "response_type must be code and redirect_uri is required")
        return self.send(200, approval_page(q), "text/html; charset=utf-8")

    def authorize_answer(self, path, q, body):
        f = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}
        redirect = f.get("redirect_uri", "")
        if not redirect:
            raise HTTPError(400, "redirect_uri is required")
        if f.get("action") != "approve":
            return self.send(302, "", "text/plain",
                             {"Location": with_query(redirect, {"error": "access_denied", "state": f.get("state", "")})})
        code = "vc-" + secrets.token_urlsafe(16)
        st = self.server.app.state
        with st.lock:
            st.codes[code] = {"user": f.get("username") or "alice", "client_id": f.get("client_id", ""),
                              "redirect_uri": redirect, "scope": f.get("scope", "")}
        return self.send(302, "", "text/plain",
                         {"Location": with_query(redirect, {"code": code, "state": f.get("state", "")})})

    def token(self, path, q, body):
        f = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}
        st = self.server.app.state
        with st.lock:
            grant = st.codes.pop(f.get("code", ""), None)
            clients = dict(st.policy.get("clients", {}))
        bad = (grant is None or f.get("grant_type") != "authorization_code" or f.get("client_id") != grant["client_id"]
               or f.get("redirect_uri") != grant["redirect_uri"]
               or (clients and clients.get(f.get("client_id")) != f.get("client_secret")))
        if bad:
            return self.send(400, {"error": "invalid_grant", "error_description": "the code is not valid"})
        token = st.issue(grant["user"])
        return self.send(200, {"access_token": token, "token_type": "Bearer", "expires_in": 86400,
                               "scope": grant["scope"]})

    # -- platform APIs ---------------------------------------------------------------------
    def user_for_bearer(self):
        u = self.server.app.state.user_of(self.bearer() or "")
        if u is None:
            raise HTTPError(401, "Unauthorized")
        return u

    def current_user(self, path, q, body):
        u = self.user_for_bearer()
        return self.send(200, {"kind": "User", "apiVersion": USER_GROUP + "/v1",
                               "metadata": {"name": u["user"], "uid": "uid-" + u["user"]},
                               "identities": [], "groups": u["groups"]})

    def login_review(self, path, q, body):
        u = self.user_for_bearer()
        review = json.loads(body)
        if not isinstance(review, dict):
            raise HTTPError(400, "a review must be an object")
        attrs = {k: v for k, v in review.items() if isinstance(v, str)}
        attrs["user"] = u["user"]
        st = self.server.app.state
        if st.matches("nonBool", attrs):
            allowed = "yes"
        else:
            allowed = not st.matches("deny", attrs)
        return self.send(201, {"kind": "SubjectAccessReviewResponse", "apiVersion": AUTHZ_GROUP + "/v1",
                               "namespace": review.get("namespace", ""), "allowed": allowed,
                               "reason": "" if allowed is True else "denied by the fake policy"})

    def token_review(self, path, q, body):
        self.require_admin()
        review = json.loads(body)
        u = self.server.app.state.user_of(review.get("spec", {}).get("token", ""))
        status = {"authenticated": False, "error": "token not recognised"} if u is None else {
            "authenticated": True, "user": {"username": u["user"], "uid": "uid-" + u["user"], "groups": u["groups"]},
            "audiences": review.get("spec", {}).get("audiences") or []}
        review["status"] = status
        review.setdefault("metadata", {})["creationTimestamp"] = None
        return self.send(201, review)

    def cluster_review(self, path, q, body):
        self.require_admin()
        review = json.loads(body)
        spec = review.get("spec", {})
        attrs = dict(spec.get("resourceAttributes") or spec.get("nonResourceAttributes") or {})
        attrs["user"] = spec.get("user", "")
        allowed = not self.server.app.state.matches("deny", attrs)
        review["status"] = {"allowed": allowed} if allowed else {"allowed": False, "reason": "denied by the fake policy"}
        return self.send(201, review)

    # -- configuration maps ----------------------------------------------------------------
    def configmaps(self, path, q, body):
        self.require_admin()
        parts = path.split("/")  # "", api, v1, namespaces, NS, configmaps[, NAME]
        if len(parts) < 6 or parts[5] != "configmaps" or len(parts) > 7:
            raise HTTPError(404, "the server could not find the requested resource")
        ns = parts[4]
        st = self.server.app.state
        if len(parts) == 7:
            with st.lock:
                obj = st.configmaps.get((ns, parts[6]))
            if obj is None:
                raise HTTPError(404, f'configmaps "{parts[6]}" not found')
            return self.send(200, obj)
        want = None
        sel = q.get("fieldSelector", "")
        if sel:
            if not sel.startswith("metadata.name="):
                raise HTTPError(400, "only metadata.name field selectors are supported")
            want = sel[len("metadata.name="):]

        def selected(obj):
            m = obj["metadata"]
            return m["namespace"] == ns and (want is None or m["name"] == want)

        if q.get("watch") in ("true", "1"):
            return self.watch(selected, int(q.get("resourceVersion") or 0), float(q.get("timeoutSeconds") or 300))
        with st.lock:
            items = [copy.deepcopy(o) for o in st.configmaps.values() if selected(o)]
            rv = st.rv
        return self.send(200, {"kind": "ConfigMapList", "apiVersion": "v1",
                               "metadata": {"resourceVersion": str(rv)}, "items": items})

    def watch(self, selected, since, timeout):
        st = self.server.app.state
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        deadline = time.time() + timeout
        try:
            while True:
                with st.lock:
                    pending = [(rv, t, o) for rv, t, o in st.events if rv > since and selected(o)]
                    if not pending:
                        left = deadline - time.time()
                        if left <= 0 or self.server.app.stopping:
                            break
                        st.lock.wait(min(left, 0.5))
                        continue
                for rv, t, o in pending:
                    line = json.dumps({"type": t, "object": o}).encode() + b"\n"
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
                    since = rv
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (ConnectionError, ssl.SSLError, OSError):
            self.close_connection = True


ROUTES = [
    ("GET", "/.well-known/oauth-authorization-server", True, Handler.discovery),
    ("GET", "/oauth/authorize", True, Handler.authorize_form),
    ("POST", "/oauth/authorize", True, Handler.authorize_answer),
    ("POST", "/oauth/token", True, Handler.token),
    ("GET", f"/apis/{USER_GROUP}/v1/users/~", True, Handler.current_user),
    ("POST", f"/apis/{AUTHZ_GROUP}/v1/subjectaccessreviews", True, Handler.login_review),
    ("POST", "/apis/authentication.k8s.io/v1/tokenreviews", True, Handler.token_review),
    ("POST", "/apis/authorization.k8s.io/v1/subjectaccessreviews", True, Handler.cluster_review),
    ("GET", "/api/v1/namespaces/", False, Handler.configmaps),
]


class App:
    def __init__(self, state, oauth_base, verbose):
        self.state = state
        self.oauth_base = oauth_base
        self.verbose = verbose
        self.stopping = False

    def record(self, handler, path, query, body):
        entry = {"time": time.time(), "listener": handler.server.name, "method": handler.command, "path": path,
                 "query": query, "headers": {k: v for k, v in handler.headers.items()},
                 "body": body[:65536].decode("utf-8", "replace")}
        with self.state.lock:
            self.state.log.append(entry)


def split_hostport(s):
    if s.startswith("["):
        host, _, port = s[1:].partition("]:")
    else:
        host, _, port = s.rpartition(":")
    return host, int(port)


def base_url(hostport):
    host, port = split_hostport(hostport)
    h = f"[{host}]" if ":" in host else host
    return f"https://{h}" + ("" if port == 443 else f":{port}")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, addr, app, ctx, name):
        host, port = addr
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        super().__init__(addr, Handler)
        self.app, self.ctx, self.name = app, ctx, name

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.settimeout(30)
        return self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr


def tls_context(d, prefix):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, prefix + ".crt"), os.path.join(d, prefix + ".key"))
    ctx.load_verify_locations(os.path.join(d, "ca.crt"))
    ctx.verify_mode = ssl.CERT_OPTIONAL
    return ctx


def main():
    ap = argparse.ArgumentParser(description="fake Verdane platform")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--listen", action="append", default=[])
    ap.add_argument("--oauth-listen")
    ap.add_argument("--policy")
    ap.add_argument("--san", action="append", default=[])
    ap.add_argument("--ready-file")
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    listens = a.listen or ["127.0.0.1:6443"]
    make_pki(a.dir, a.san)
    write_kubeconfigs(a.dir, base_url(listens[0]))
    policy = {}
    if a.policy:
        with open(a.policy) as f:
            policy = json.load(f)
    with open(os.path.join(a.dir, "oauth-ca.crt")) as f:
        state = State(policy, f.read())
    app = App(state, base_url(a.oauth_listen or listens[0]), a.verbose)
    servers = [Server(split_hostport(l), app, tls_context(a.dir, "server"), l) for l in listens]
    if a.oauth_listen:
        servers.append(Server(split_hostport(a.oauth_listen), app, tls_context(a.dir, "oauth-server"), a.oauth_listen))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    if a.ready_file:
        with open(a.ready_file, "w") as f:
            f.write("ready\n")
    print("fake-verdane listening on " + " ".join(s.name for s in servers), flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.5):
        pass
    app.stopping = True
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    main()
