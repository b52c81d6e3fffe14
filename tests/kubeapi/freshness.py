#!/usr/bin/python3
"""Reads the API server answers from its cache against the writes before them: a client reads
what it (or anyone) wrote before the read, whole namespaces and custom resources deleted with
their definition are gone at once, and an explicit resourceVersion is honoured: one etcd has
reached is answered, a newer one refused as the platform refuses it."""
import http.client
import json
import ssl
import sys

home = sys.argv[1]
failures = []


def context():
    ctx = ssl.create_default_context(cafile=home + "/ca/ca-cert.pem")
    ctx.load_cert_chain(home + "/kubernetes/admin-cert.pem", home + "/kubernetes/admin-key.pem")
    return ctx


CTX = context()


class Client:
    """One keep-alive connection."""

    def __init__(self):
        self.conn = http.client.HTTPSConnection("localhost", 6443, context=CTX, timeout=60)

    def call(self, method, path, body=None):
        self.conn.request(method, path, None if body is None else json.dumps(body),
                          {"Content-Type": "application/json", "Accept": "application/json"})
        r = self.conn.getresponse()
        data = r.read()
        return r.status, json.loads(data) if data else None, r


def check(name, ok, detail=""):
    if not ok:
        failures.append(name)
        print("FAIL: %s %s" % (name, str(detail)[:400]), file=sys.stderr)


def cm(name, ns="default", data="x"):
    return {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": name, "namespace": ns}, "data": {"k": data}}


def names(lst):
    return sorted(o["metadata"]["name"] for o in lst["items"])


a, b = Client(), Client()
CMS = "/api/v1/namespaces/default/configmaps"
# Fill the caches first, so that every read below is one the cache could answer stale.
a.call("GET", CMS)
a.call("GET", "/api/v1/configmaps")

# Every write is seen by the next read, on the writer's connection and on another one.
for i in range(150):
    name = "fresh-%d" % i
    status, created, _ = a.call("POST", CMS, cm(name))
    check("create " + name, status == 201, created)
    rv = int(created["metadata"]["resourceVersion"])
    reader = a if i % 2 else b
    status, got, _ = reader.call("GET", CMS + "/" + name)
    check("get after create " + name, status == 200 and got["metadata"]["resourceVersion"] == str(rv), got)
    status, lst, _ = reader.call("GET", CMS)
    check("list after create " + name, status == 200 and name in names(lst) and int(lst["metadata"]["resourceVersion"]) >= rv, status)
    status, lst, _ = reader.call("GET", "/api/v1/configmaps?labelSelector=")
    check("list of all namespaces after create " + name, status == 200 and name in names(lst), status)
    got["data"] = {"k": "changed-%d" % i}
    status, updated, _ = a.call("PUT", CMS + "/" + name, got)
    check("update " + name, status == 200, updated)
    status, got, _ = reader.call("GET", CMS + "/" + name)
    check("get after update " + name, status == 200 and got["data"]["k"] == "changed-%d" % i, got)
    status, _, _ = a.call("DELETE", CMS + "/" + name)
    check("delete " + name, status == 200, status)
    status, _, _ = reader.call("GET", CMS + "/" + name)
    check("get after delete " + name, status == 404, status)
    status, lst, _ = reader.call("GET", CMS)
    check("list after delete " + name, status == 200 and name not in names(lst), status)
    if failures:
        break

# A namespace deleted with everything in it: its objects are gone from the next list.
a.call("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "doomed"}})
for n in ("one", "two"):
    status, body, _ = a.call("POST", "/api/v1/namespaces/doomed/configmaps", cm(n, "doomed"))
    check("create in doomed", status == 201, body)
check("listed in doomed", names(a.call("GET", "/api/v1/configmaps")[1]).count("one") == 1)
status, _, _ = a.call("DELETE", "/api/v1/namespaces/doomed")
check("delete namespace", status == 200, status)
status, lst, _ = b.call("GET", "/api/v1/configmaps")
check("namespace's objects gone", status == 200 and "one" not in names(lst) and "two" not in names(lst), lst)

# Custom resources go with their definition: a definition made again under the same name starts empty.
CRD = {"apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
       "metadata": {"name": "gadgets.example.com"},
       "spec": {"group": "example.com", "scope": "Namespaced",
                "names": {"plural": "gadgets", "singular": "gadget", "kind": "Gadget"},
                "versions": [{"name": "v1", "served": True, "storage": True,
                              "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": True}}}]}}
GADGETS = "/apis/example.com/v1/namespaces/default/gadgets"
CRDS = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions"
status, body, _ = a.call("POST", CRDS, CRD)
check("create definition", status == 201, body)
status, body, _ = a.call("POST", GADGETS, {"apiVersion": "example.com/v1", "kind": "Gadget", "metadata": {"name": "g1"}})
check("create gadget", status == 201, body)
check("gadget listed", names(a.call("GET", GADGETS)[1]) == ["g1"])
status, _, _ = a.call("DELETE", CRDS + "/gadgets.example.com")
check("delete definition", status == 200, status)
status, body, _ = a.call("POST", CRDS, CRD)
check("create definition again", status == 201, body)
status, lst, _ = b.call("GET", GADGETS)
check("gadgets gone with their definition", status == 200 and lst["items"] == [], lst)

# An explicit resourceVersion: one etcd has reached is answered, even when it was written to
# another resource; a newer one is refused once the wait is over.
status, secret, _ = a.call("POST", "/api/v1/namespaces/default/secrets",
                           {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "s1"}, "data": {}})
check("create secret", status == 201, secret)
rv = int(secret["metadata"]["resourceVersion"])
status, lst, _ = b.call("GET", CMS + "?resourceVersion=%d" % rv)
check("list at a reached revision", status == 200 and int(lst["metadata"]["resourceVersion"]) >= rv, lst)
status, got, _ = b.call("GET", "/api/v1/namespaces/default/secrets/s1?resourceVersion=%d" % rv)
check("get at a reached revision", status == 200 and got["metadata"]["name"] == "s1", got)
for rv0 in ("0", ""):
    status, lst, _ = b.call("GET", CMS + "?resourceVersion=" + rv0)
    check("list at resourceVersion %r" % rv0, status == 200, status)
future = rv + 100000
for path in (CMS, "/api/v1/namespaces/default/secrets/s1"):
    status, body, resp = b.call("GET", path + "?resourceVersion=%d" % future)
    want = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
            "message": "Timeout: Too large resource version: %d, current: " % future, "reason": "Timeout",
            "details": {"causes": [{"reason": "ResourceVersionTooLarge", "message": "Too large resource version"}],
                        "retryAfterSeconds": 1}, "code": 504}
    got = dict(body or {})
    current = got.get("message", "").rpartition(" ")[2]
    got["message"] = got.get("message", "")[:-len(current)] if current else got.get("message")
    check("future revision refused on " + path, status == 504 and got == want and current.isdigit()
          and int(current) < future and resp.getheader("Retry-After") == "1", (status, body))

if failures:
    sys.exit("%d failed" % len(failures))
print("freshness: all cases passed")
