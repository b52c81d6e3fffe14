#!/usr/bin/python3
"""A fake Kubernetes API server for end-to-end tests of the manager.

It serves, over HTTPS with a test CA, the parts of the API the manager uses: /version, legacy
discovery (/api, /apis, /api/v1, /apis/<group>/<version>), whole lists (optionally by label
selector), single namespaces, pods and nodes, container logs (timestamps, previous), DaemonSets
(create, get, delete) and Status objects for errors. Faults are injected from the cluster file.

The cluster file (JSON):
  version     the /version record
  token       when set, requests must carry "Authorization: Bearer <token>" (the file named by
              tokenFile is read on every request instead, when given)
  groups      [{"name": "" | group, "versions": [...], "preferred": version}]
  resources   {"v1": [{"name", "kind", "namespaced", "verbs"}], "apps/v1": [...]}
  objects     {"<group-version>/<resource>": [object, ...]}; namespaced objects carry
              metadata.namespace
  logs        {"<ns>/<pod>/<container>": {"lines": [...], "previous": [...]} or
               {"generate": bytes, "previousGenerate": bytes}}
  faults      {"groupVersions": {"<gv>": status}, "lists": {"<path>": {"status": code} |
               {"nonjson": true}}, "logs": {"<ns>/<pod>/<container>": status},
               "paths": {"<path>": status}, "rotateTokenAfter": n (the token file gets a new
               token after n requests, as the kubelet rotates projected tokens)}

  prometheus  {"port": 9090, "alerts": [...]}: also serve /api/v1/alerts of the Prometheus HTTP
              API over plain HTTP on 127.0.0.1:port

The server is one class with a route table and a state object so that later tests can add
controllers (a DaemonSet controller that makes agent pods, say) by subclassing and adding routes.
"""

import argparse
import copy
import datetime
import json
import os
import re
import ssl
import sys
import threading
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATUS_REASONS = {
    400: "BadRequest", 401: "Unauthorized", 403: "Forbidden", 404: "NotFound", 405: "MethodNotAllowed",
    409: "AlreadyExists", 422: "Invalid", 500: "InternalError", 503: "ServiceUnavailable", 504: "Timeout",
}

TIMESTAMP = "2024-05-01T09:30:00.000000000Z"


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


class HTTPError(Exception):
    def __init__(self, code, message, reason=None, details=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.reason = reason or STATUS_REASONS.get(code, "Unknown")
        self.details = details

    def status(self):
        s = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
             "message": self.message, "reason": self.reason, "code": self.code}
        if self.details:
            s["details"] = self.details
        return s


class Response:
    def __init__(self, code=200, body=b"", content_type="application/json", chunks=None, length=None):
        self.code = code
        self.body = body
        self.content_type = content_type
        self.chunks = chunks  # an iterator of bytes, sent with Content-Length `length`
        self.length = length


def json_response(obj, code=200):
    return Response(code, compact(obj))


class State:
    """Objects by "<group-version>/<resource>" with a lock; handlers and controllers share it."""

    def __init__(self, cluster):
        self.lock = threading.RLock()
        self.cluster = cluster
        self.objects = {k: list(v) for k, v in cluster.get("objects", {}).items()}

    def list(self, key, namespace=None):
        with self.lock:
            items = self.objects.get(key, [])
            if namespace is not None:
                items = [o for o in items if o.get("metadata", {}).get("namespace") == namespace]
            return copy.deepcopy(items)

    def get(self, key, namespace, name):
        for o in self.list(key, namespace):
            if o.get("metadata", {}).get("name") == name:
                return o
        return None

    def create(self, key, obj):
        with self.lock:
            self.objects.setdefault(key, []).append(obj)

    def delete(self, key, namespace, name):
        with self.lock:
            items = self.objects.get(key, [])
            for i, o in enumerate(items):
                md = o.get("metadata", {})
                if md.get("name") == name and md.get("namespace") == namespace:
                    return items.pop(i)
        return None


def matches_selector(obj, selector):
    if not selector:
        return True
    labels = obj.get("metadata", {}).get("labels") or {}
    for term in selector.split(","):
        if "!=" in term:
            k, v = term.split("!=", 1)
            if labels.get(k) == v:
                return False
        elif "=" in term:
            k, v = term.split("=", 1)
            k = k.rstrip("=")
            v = v.lstrip("=")
            if labels.get(k) != v:
                return False
        elif labels.get(term) is None:
            return False
    return True


class FakeKube:
    def __init__(self, cluster):
        self.cluster = cluster
        self.state = State(cluster)
        self.faults = cluster.get("faults", {})
        self.requests = []  # (method, path) of every request, for tests that look at the traffic
        self.routes = [
            ("GET", r"/version", self.version),
            ("GET", r"/api", self.core_versions),
            ("GET", r"/apis", self.groups),
            ("GET", r"/api/v1", self.resource_list_core),
            ("GET", r"/apis/(?P<group>[^/]+)/(?P<version>[^/]+)", self.resource_list),
            ("GET", r"/api/v1/namespaces/(?P<ns>[^/]+)/pods/(?P<name>[^/]+)/log", self.pod_log),
            ("POST", r"/apis/apps/v1/namespaces/(?P<ns>[^/]+)/daemonsets", self.create_daemonset),
            ("DELETE", r"/apis/apps/v1/namespaces/(?P<ns>[^/]+)/daemonsets/(?P<name>[^/]+)", self.delete_daemonset),
            ("GET", r"/api/v1/namespaces/(?P<name>[^/]+)", self.get_namespace),
            ("GET", r"/(?P<prefix>api|apis)/(?P<gv>v1|[^/]+/[^/]+)/namespaces/(?P<ns>[^/]+)/(?P<res>[^/]+)/(?P<name>[^/]+)", self.get_object),
            ("GET", r"/(?P<prefix>api|apis)/(?P<gv>v1|[^/]+/[^/]+)/namespaces/(?P<ns>[^/]+)/(?P<res>[^/]+)", self.list_objects),
            ("GET", r"/(?P<prefix>api|apis)/(?P<gv>v1|[^/]+/[^/]+)/(?P<res>[^/]+)/(?P<name>[^/]+)", self.get_object),
            ("GET", r"/(?P<prefix>api|apis)/(?P<gv>v1|[^/]+/[^/]+)/(?P<res>[^/]+)", self.list_objects),
        ]

    # ---- helpers ----

    def resources_of(self, gv):
        return self.cluster.get("resources", {}).get(gv, [])

    def resource(self, gv, name):
        for r in self.resources_of(gv):
            if r["name"] == name:
                return r
        return None

    def check_gv_fault(self, gv):
        code = self.faults.get("groupVersions", {}).get(gv)
        if code:
            raise HTTPError(code, "the server is currently unable to handle the request")

    # ---- discovery ----

    def version(self, req):
        return json_response(self.cluster.get("version", {"major": "1", "minor": "29", "gitVersion": "v1.29.3"}))

    def core_versions(self, req):
        return json_response({"kind": "APIVersions", "versions": ["v1"],
                              "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1:6443"}]})

    def groups(self, req):
        out = []
        for g in self.cluster.get("groups", []):
            if not g["name"]:
                continue
            versions = [{"groupVersion": g["name"] + "/" + v, "version": v} for v in g["versions"]]
            pref = g.get("preferred", g["versions"][0])
            out.append({"name": g["name"], "versions": versions,
                        "preferredVersion": {"groupVersion": g["name"] + "/" + pref, "version": pref}})
        return json_response({"kind": "APIGroupList", "apiVersion": "v1", "groups": out})

    def resource_list_for(self, gv):
        self.check_gv_fault(gv)
        known = gv == "v1" or any(g["name"] + "/" + v == gv for g in self.cluster.get("groups", []) for v in g["versions"])
        if not known:
            raise HTTPError(404, "the server could not find the requested resource")
        res = []
        for r in self.resources_of(gv):
            res.append({"name": r["name"], "singularName": r.get("singularName", ""), "namespaced": r.get("namespaced", False),
                        "kind": r["kind"], "verbs": r.get("verbs", ["get", "list"])})
        return json_response({"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": gv, "resources": res})

    def resource_list_core(self, req):
        return self.resource_list_for("v1")

    def resource_list(self, req, group, version):
        return self.resource_list_for(group + "/" + version)

    # ---- objects ----

    def list_faults(self, path):
        f = self.faults.get("lists", {}).get(path)
        if not f:
            return None
        if f.get("nonjson"):
            return Response(200, b"<html><body>this is not a list</body></html>", "application/json")
        if f.get("deep"):
            # Built as text: the value nests deeper than any JSON library here would write it.
            nested = b"[" * f["deep"] + b"]" * f["deep"]
            code = f.get("status", 200)
            if code == 200:
                body = b'{"kind":"List","metadata":{},"items":[{"metadata":{"name":"deep"},"data":' + nested + b"}]}"
            else:
                body = b'{"kind":"Status","status":"Failure","message":"deep","code":%d,"details":%s}' % (code, nested)
            return Response(code, body, "application/json")
        code = f.get("status", 500)
        raise HTTPError(code, f.get("message", "%s is %s" % (path, STATUS_REASONS.get(code, "failing").lower())))

    def list_objects(self, req, prefix, gv, res, ns=None):
        r = self.resource(gv, res)
        if r is None:
            raise HTTPError(404, "the server could not find the requested resource")
        faulty = self.list_faults(req.path)
        if faulty:
            return faulty
        if "list" not in r.get("verbs", ["get", "list"]):
            raise HTTPError(405, "the server does not allow this method on the requested resource")
        items = self.state.list(gv + "/" + res, ns if r.get("namespaced") else None)
        selector = req.query.get("labelSelector", [""])[0]
        items = [o for o in items if matches_selector(o, selector)]
        for o in items:  # lists carry their items without kind and apiVersion, as the API server sends them
            o.pop("kind", None)
            o.pop("apiVersion", None)
        return json_response({"kind": r["kind"] + "List", "apiVersion": gv,
                              "metadata": {"resourceVersion": "12345"}, "items": items})

    def get_object(self, req, prefix, gv, res, name, ns=None):
        r = self.resource(gv, res)
        if r is None:
            raise HTTPError(404, "the server could not find the requested resource")
        obj = self.state.get(gv + "/" + res, ns if r.get("namespaced") else None, name)
        if obj is None:
            group = gv.split("/")[0] if "/" in gv else ""
            qualified = res + ("." + group if group else "")
            raise HTTPError(404, '%s "%s" not found' % (qualified, name),
                            details={"name": name, "group": group, "kind": res})
        obj.setdefault("kind", r["kind"])
        obj.setdefault("apiVersion", gv)
        return json_response(obj)

    def get_namespace(self, req, name):
        return self.get_object(req, "api", "v1", "namespaces", name)

    # ---- logs ----

    def pod_log(self, req, ns, name):
        pod = self.state.get("v1/pods", ns, name)
        if pod is None:
            raise HTTPError(404, 'pods "%s" not found' % name)
        container = req.query.get("container", [""])[0]
        names = [c["name"] for c in pod.get("spec", {}).get("containers", [])]
        if not container and len(names) == 1:
            container = names[0]
        if container not in names:
            raise HTTPError(400, 'container %s is not valid for pod %s' % (container, name))
        key = "%s/%s/%s" % (ns, name, container)
        code = self.faults.get("logs", {}).get(key)
        if code:
            raise HTTPError(code, "failed to get logs of %s: injected fault" % key)
        previous = req.query.get("previous", ["false"])[0] == "true"
        stamps = req.query.get("timestamps", ["false"])[0] == "true"
        spec = self.cluster.get("logs", {}).get(key, {})
        gen = spec.get("previousGenerate" if previous else "generate")
        if gen:
            return self.generated_log(int(gen), stamps)
        lines = spec.get("previous" if previous else "lines")
        if lines is None:
            if previous:
                raise HTTPError(400, 'previous terminated container "%s" in pod "%s" not found' % (container, name))
            lines = []
        body = "".join((TIMESTAMP + " " if stamps else "") + l + "\n" for l in lines)
        return Response(200, body.encode(), "text/plain")

    def generated_log(self, size, stamps):
        line = ((TIMESTAMP + " ") if stamps else "") + "x" * 100 + "\n"
        block = (line * (1024 * 1024 // len(line) + 1)).encode()

        def chunks():
            left = size
            while left > 0:
                piece = block[:min(left, len(block))]
                left -= len(piece)
                yield piece
        return Response(200, content_type="text/plain", chunks=chunks(), length=size)

    # ---- DaemonSets ----

    def create_daemonset(self, req, ns):
        obj = req.json()
        md = obj.setdefault("metadata", {})
        if self.state.get("apps/v1/daemonsets", ns, md.get("name")) is not None:
            raise HTTPError(409, 'daemonsets.apps "%s" already exists' % md.get("name"), reason="AlreadyExists")
        md["namespace"] = ns
        md["uid"] = str(uuid.uuid4())
        md["creationTimestamp"] = datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ")
        obj["kind"] = "DaemonSet"
        obj["apiVersion"] = "apps/v1"
        obj.setdefault("status", {"currentNumberScheduled": 0, "desiredNumberScheduled": 0, "numberReady": 0})
        self.state.create("apps/v1/daemonsets", obj)
        self.on_daemonset_created(obj)
        return json_response(obj, 201)

    def on_daemonset_created(self, obj):
        """A hook for tests that play the DaemonSet controller."""

    def delete_daemonset(self, req, ns, name):
        obj = self.state.delete("apps/v1/daemonsets", ns, name)
        if obj is None:
            raise HTTPError(404, 'daemonsets.apps "%s" not found' % name)
        return json_response({"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Success",
                              "details": {"name": name, "group": "apps", "kind": "daemonsets", "uid": obj["metadata"]["uid"]}})

    # ---- dispatch ----

    def expected_token(self):
        path = self.cluster.get("tokenFile")
        if path:
            with open(path) as f:
                return f.read().strip()
        return self.cluster.get("token")

    def rotate_token(self):
        after = self.faults.get("rotateTokenAfter")
        path = self.cluster.get("tokenFile")
        if after and path and len(self.requests) == after:
            with open(path + ".new", "w") as f:
                f.write("rotated-token-%d\n" % after)
            os.rename(path + ".new", path)

    def handle(self, req):
        self.requests.append((req.command, req.path))
        token = self.expected_token()
        self.rotate_token()
        if token and req.headers.get("Authorization") != "Bearer " + token:
            raise HTTPError(401, "Unauthorized")
        code = self.faults.get("paths", {}).get(req.path)
        if code:
            raise HTTPError(code, "injected fault for %s" % req.path)
        for method, pattern, fn in self.routes:
            m = re.fullmatch(pattern, req.path)
            if m and method == req.command:
                return fn(req, **{k: v for k, v in m.groupdict().items() if v is not None})
        raise HTTPError(404, "the server could not find the requested resource")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fakekube"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("fakekube: " + (fmt % args) + "\n")

    def json(self):
        return json.loads(self.body or b"{}")

    def serve(self):
        parsed = urllib.parse.urlsplit(self.raw_path)
        self.path = parsed.path
        self.query = urllib.parse.parse_qs(parsed.query)
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(length) if length else b""
        try:
            resp = self.server.kube.handle(self)
        except HTTPError as e:
            resp = json_response(e.status(), e.code)
        self.send_response(resp.code)
        self.send_header("Content-Type", resp.content_type)
        if resp.chunks is not None:
            self.send_header("Content-Length", str(resp.length))
            self.end_headers()
            try:
                for c in resp.chunks:
                    self.wfile.write(c)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True
            return
        self.send_header("Content-Length", str(len(resp.body)))
        self.end_headers()
        self.wfile.write(resp.body)

    def do_GET(self):
        self.raw_path = self.path
        self.serve()

    do_POST = do_GET
    do_DELETE = do_GET
    do_PUT = do_GET


class PrometheusHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.path.split("?")[0] == "/api/v1/alerts" and self.server.deep:
            nested = b"[" * self.server.deep + b"]" * self.server.deep
            code, body = 200, b'{"status":"success","data":{"alerts":[{"labels":%s}]}}' % nested
        elif self.path.split("?")[0] == "/api/v1/alerts":
            code, body = 200, compact({"status": "success", "data": {"alerts": self.server.alerts}})
        else:
            code, body = 404, compact({"status": "error", "errorType": "not_found", "error": "not found"})
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def start_prometheus(spec):
    srv = ThreadingHTTPServer(("127.0.0.1", spec.get("port", 9090)), PrometheusHandler)
    srv.daemon_threads = True
    srv.alerts = spec.get("alerts", [])
    srv.deep = spec.get("deep", 0)  # answer with alerts nested this deep
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def make_server(kube, host, port, cert, key, verbose=False):
    srv = ThreadingHTTPServer((host, port), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.kube = kube
    srv.verbose = verbose
    return srv


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cluster", required=True, help="the cluster file (JSON)")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=6443)
    ap.add_argument("--ready-file", help="written with the port once the server listens")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    with open(args.cluster) as f:
        cluster = json.load(f)
    if "prometheus" in cluster:
        start_prometheus(cluster["prometheus"])
    srv = make_server(FakeKube(cluster), args.host, args.port, args.cert, args.key, args.verbose)
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write(str(srv.server_address[1]))
        os.rename(args.ready_file + ".tmp", args.ready_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
