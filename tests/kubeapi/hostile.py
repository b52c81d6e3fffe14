#!/usr/bin/python3
"""Hostile requests against the simulator's API server (phase "api") and its fake kubelet (phase
"kubelet"), each a table of cases: bodies nested too deep, patches that would build too deep or
too much, numeric query parameters out of range, and bodies framed otherwise than by one
Content-Length or a final chunked. After every case the server must still answer."""
import http.client
import json
import socket
import ssl
import sys

phase, home = sys.argv[1], sys.argv[2]
API = ("localhost", 6443)
KUBELET = ("127.0.0.1", 10250)
MAX_DEPTH = 512  # the deepest object the API server keeps
failures = []


def client_context():
    ctx = ssl.create_default_context(cafile=home + "/ca/ca-cert.pem")
    ctx.load_cert_chain(home + "/kubernetes/admin-cert.pem", home + "/kubernetes/admin-key.pem")
    return ctx


CTX = client_context()


def check(name, ok, detail=""):
    if not ok:
        failures.append(name)
        print("FAIL: %s %s" % (name, detail[:400]), file=sys.stderr)


def request(method, path, body=None, ctype="application/json", timeout=60):
    conn = http.client.HTTPSConnection(*API, context=CTX, timeout=timeout)
    try:
        data = body.encode() if isinstance(body, str) else body
        conn.request(method, path, body=data, headers={"Content-Type": ctype} if body is not None else {})
        resp = conn.getresponse()
        return resp.status, resp.read().decode(errors="replace")
    except (OSError, http.client.HTTPException) as e:
        return 0, "no answer: %r" % e
    finally:
        conn.close()


def alive(name):
    status, _ = request("GET", "/api/v1/namespaces/default/configmaps")
    check(name + ": server still answers", status == 200, "status %d" % status)


def status_body(text, code):
    try:
        doc = json.loads(text)
    except ValueError:
        return False
    return doc.get("kind") == "Status" and doc.get("code") == code


def nested(n, inner="[]"):
    return "[" * (n - 1) + inner + "]" * (n - 1) if n > 0 else "0"


def deep_object(n):
    return "{\"a\":" * n + "1" + "}" * n


def expect(name, got, want_status, want_text=None):
    status, text = got
    check(name, status == want_status, "status %d, want %d: %s" % (status, want_status, text))
    if want_status >= 400:
        check(name + ": Status body", status_body(text, want_status), text)
    if want_text is not None:
        check(name + ": text", want_text in text, text)
    alive(name)


CM = "/api/v1/namespaces/default/configmaps"
GADGETS = "/apis/example.com/v1/namespaces/default/gadgets"


def configmap(name, x):
    return '{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"%s"},"data":{"x":%s}}' % (name, x)


def gadget(name, x):
    return '{"apiVersion":"example.com/v1","kind":"Gadget","metadata":{"name":"%s"},"spec":{"x":%s}}' % (name, x)


def api_phase():
    crd = {"apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
           "metadata": {"name": "gadgets.example.com"},
           "spec": {"group": "example.com", "scope": "Namespaced",
                    "names": {"plural": "gadgets", "singular": "gadget", "kind": "Gadget"},
                    "versions": [{"name": "v1", "served": True, "storage": True,
                                  "schema": {"openAPIV3Schema": {"type": "object",
                                                                 "x-kubernetes-preserve-unknown-fields": True}}}]}}
    expect("gadget CRD", request("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", json.dumps(crd)), 201)
    expect("settings", request("POST", CM, configmap("settings", '"plain"')), 201)
    pod = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "app-0"},
           "spec": {"containers": [{"name": n, "image": "busybox"} for n in ("main", "te-gzip", "te-x", "te-cl", "te-twice")]}}
    expect("pod", request("POST", "/api/v1/namespaces/default/pods", json.dumps(pod)), 201)

    # Bodies nested too deep: refused while parsing, whatever reads them afterwards.
    deep = "the body of the request nests deeper than %d levels" % MAX_DEPTH
    for name, method, path, body, ctype in [
        ("create, arrays x5000", "POST", CM, configmap("deep", nested(5000)), "application/json"),
        ("create, arrays x100000", "POST", CM, configmap("deep", nested(100000)), "application/json"),
        ("create, objects x5000", "POST", CM, configmap("deep", deep_object(5000)), "application/json"),
        ("create, unclosed x100000", "POST", CM, "[" * 100000, "application/json"),
        ("create, YAML flow x5000", "POST", CM, configmap("deep", nested(5000)), "application/yaml"),
        ("create, YAML flow x100000", "POST", CM, configmap("deep", nested(100000)), "application/yaml"),
        ("update, arrays x5000", "PUT", CM + "/settings", configmap("settings", nested(5000)), "application/json"),
        ("merge patch x5000", "PATCH", CM + "/settings", '{"data":{"x":%s}}' % deep_object(5000), "application/merge-patch+json"),
        ("merge patch x100000", "PATCH", CM + "/settings", '{"data":%s}' % deep_object(100000), "application/merge-patch+json"),
        ("strategic merge patch x5000", "PATCH", CM + "/settings", '{"data":%s}' % deep_object(5000),
         "application/strategic-merge-patch+json"),
        ("JSON patch x5000", "PATCH", CM + "/settings", '[{"op":"add","path":"/data/x","value":%s}]' % nested(5000),
         "application/json-patch+json"),
        ("JSON patch x100000", "PATCH", CM + "/settings", '[{"op":"add","path":"/data/x","value":%s}]' % nested(100000),
         "application/json-patch+json"),
        ("delete options x5000", "DELETE", CM + "/settings", nested(5000), "application/json"),
        ("token review x5000", "POST", "/apis/authentication.k8s.io/v1/tokenreviews", nested(5000), "application/json"),
    ]:
        expect(name, request(method, path, body, ctype), 400, deep)
    # YAML in block form is no JSON: refused as a body of unknown format, never parsed as YAML.
    for n in (5000, 100000):
        expect("create, YAML block x%d" % n, request("POST", CM, "- " * n + "x\n", "application/yaml"), 400)

    # An object exactly as deep as allowed is kept and served in every form; one level more is not.
    edge = gadget("edge", nested(MAX_DEPTH - 2))
    expect("gadget at the limit", request("POST", GADGETS, edge), 201)
    expect("gadget one past the limit", request("POST", GADGETS, gadget("over", nested(MAX_DEPTH - 1))), 400, deep)
    for name, path in [("get", GADGETS + "/edge"), ("list", GADGETS),
                       ("list as table", GADGETS + "?includeObject=Object"),
                       ("watch", GADGETS + "?watch=1&timeoutSeconds=1")]:
        conn = http.client.HTTPSConnection(*API, context=CTX, timeout=30)
        conn.request("GET", path, headers={"Accept": "application/json;as=Table;v=v1;g=meta.k8s.io"} if "table" in name else {})
        resp = conn.getresponse()
        text = resp.read().decode()
        conn.close()
        check("gadget at the limit, " + name, resp.status == 200 and nested(MAX_DEPTH - 2) in text, "status %d" % resp.status)
    alive("gadget at the limit served")

    # Patches that would build an object deeper than allowed, or copy too much.
    expect("merge patch keeps within the limit", request("PATCH", GADGETS + "/edge", '{"spec":{"y":%s}}' % nested(MAX_DEPTH - 2),
                                                       "application/merge-patch+json"), 200)
    expect("JSON patch copy at the same depth", request("PATCH", GADGETS + "/edge", '[{"op":"copy","from":"/spec/x","path":"/spec/z"}]',
                                                       "application/json-patch+json"), 200)
    expect("JSON patch copy one level deeper", request("PATCH", GADGETS + "/edge", '[{"op":"copy","from":"/spec/x","path":"/spec/x/0"}]',
                                                       "application/json-patch+json"), 422, "nest deeper than %d levels" % MAX_DEPTH)
    expect("gadget grow", request("POST", GADGETS, gadget("grow", nested(300))), 201)
    ops, depth = [], 300
    for _ in range(5):  # each copy puts the whole list inside its own innermost list: the depth doubles
        ops.append({"op": "copy", "from": "/spec/x", "path": "/spec/x" + "/0" * depth})
        depth *= 2
    expect("JSON patch doubling the depth", request("PATCH", GADGETS + "/grow", json.dumps(ops), "application/json-patch+json"),
           422, "nest deeper than %d levels" % MAX_DEPTH)
    blob = [{"op": "add", "path": "/spec/blob", "value": "b" * (1 << 20)}]
    blob += [{"op": "copy", "from": "/spec/blob", "path": "/spec/c%d" % i} for i in range(4)]
    expect("JSON patch copying 4 MiB", request("PATCH", GADGETS + "/grow", json.dumps(blob), "application/json-patch+json"),
           422, "copies add up to more than")
    many = [{"op": "test", "path": "/metadata/name", "value": "grow"}] * 10001
    expect("JSON patch of 10001 operations", request("PATCH", GADGETS + "/grow", json.dumps(many), "application/json-patch+json"),
           413, "The allowed number of operations in a JSON patch is 10000")
    expect("gadget unchanged", request("GET", GADGETS + "/grow"), 200, nested(300))

    # Numbers in query parameters: non-negative 64-bit decimals below the largest revision.
    for rv in ("9223372036854775807", "9999999999999999999", "-1", "abc", "1e3", "+5", " 1"):
        q = rv.replace("+", "%2B").replace(" ", "%20")
        expect("list resourceVersion=" + rv, request("GET", CM + "?resourceVersion=" + q), 400, "invalid resourceVersion")
        expect("watch resourceVersion=" + rv, request("GET", CM + "?watch=1&resourceVersion=" + q), 400, "invalid resourceVersion")
        expect("get resourceVersion=" + rv, request("GET", CM + "/settings?resourceVersion=" + q), 400, "invalid resourceVersion")
    for name, path in [("list limit=-1", CM + "?limit=-1"), ("list limit=abc", CM + "?limit=abc"),
                       ("list limit=2^64", CM + "?limit=18446744073709551616"),
                       ("watch timeoutSeconds=-5", CM + "?watch=1&timeoutSeconds=-5"),
                       ("watch timeoutSeconds=2^63", CM + "?watch=1&timeoutSeconds=9223372036854775808"),
                       ("log tailLines=-1", "/api/v1/namespaces/default/pods/app-0/log?container=main&tailLines=-1"),
                       ("log limitBytes=abc", "/api/v1/namespaces/default/pods/app-0/log?container=main&limitBytes=abc")]:
        expect(name, request("GET", path), 400, "must be a non-negative integer")
    status, text = request("GET", CM)
    rv = json.loads(text)["metadata"]["resourceVersion"]
    for name, path in [("list resourceVersion=0", CM + "?resourceVersion=0"), ("list at the current version", CM + "?resourceVersion=" + rv),
                       ("list limit=500", CM + "?limit=500"),
                       ("watch from the current version", CM + "?watch=1&timeoutSeconds=1&resourceVersion=" + rv),
                       ("watch from 9223372036854775806", CM + "?watch=1&timeoutSeconds=1&resourceVersion=9223372036854775806")]:
        expect(name, request("GET", path), 200)
    expect("update with resourceVersion 9999999999999999999",
           request("PUT", CM + "/settings", '{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"settings","resourceVersion":"9999999999999999999"}}'),
           422, "metadata.resourceVersion: Invalid value")

    # A kubelet answer framed wrongly is an error, never passed on.
    expect("log, well framed", request("GET", "/api/v1/namespaces/default/pods/app-0/log?container=main"), 200, "log line for")
    for c in ("te-gzip", "te-x", "te-cl", "te-twice"):
        status, text = request("GET", "/api/v1/namespaces/default/pods/app-0/log?container=" + c)
        check("log, kubelet answer " + c, status == 500 and status_body(text, 500) and "log line" not in text,
              "status %d: %s" % (status, text))
    alive("misframed kubelet answers")
    framing_table(API, CM, CTX)


def tls_socket(addr, ctx):
    raw = socket.create_connection(addr, timeout=10)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def exchange(addr, ctx, data):
    """Sends data and reads until the server closes (or 10 s of silence)."""
    s = tls_socket(addr, ctx)
    got, closed = b"", False
    try:
        s.sendall(data)
        while True:
            part = s.recv(65536)
            if not part:
                closed = True
                break
            got += part
    except (socket.timeout, ssl.SSLError, ConnectionResetError):
        closed = isinstance(sys.exc_info()[1], (ConnectionResetError, ssl.SSLError))
    finally:
        s.close()
    return got.decode(errors="replace"), closed


def framing_table(addr, path, ctx, unread=()):
    """unread: statuses the route answers without reading a body (a well-framed body whose chunk
    size is absurd is then never read, and refusing the request is as good as refusing the body)."""
    smuggled = b"GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n"
    head = b"POST " + path.encode() + b" HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    for name, framing, body, want in [
        ("xchunked", b"Transfer-Encoding: xchunked\r\n", smuggled, (400,)),
        ("empty Transfer-Encoding", b"Transfer-Encoding:\r\n", smuggled, (400,)),
        ("chunked, identity", b"Transfer-Encoding: chunked, identity\r\n", smuggled, (400,)),
        ("gzip, chunked", b"Transfer-Encoding: gzip, chunked\r\n", b"0\r\n\r\n" + smuggled, (501,)),
        ("chunked twice in one field", b"Transfer-Encoding: chunked, chunked\r\n", b"0\r\n\r\n" + smuggled, (400,)),
        ("chunked in two fields", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n" + smuggled, (400,)),
        ("chunked with Content-Length", b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n" + smuggled, (400,)),
        ("Content-Length 2^64-1", b"Content-Length: 18446744073709551615\r\n", b"{}", (400, 413)),
        ("chunk size 2^64-1", b"Transfer-Encoding: chunked\r\n", b"ffffffffffffffff\r\n{}", (400, 413) + tuple(unread)),
    ]:
        text, closed = exchange(addr, ctx, head + framing + b"\r\n" + body)
        answers = [int(line.split()[1]) for line in text.split("\r\n") if line.startswith("HTTP/1.")]
        check("framing, " + name, answers[:1] and answers[0] in want and len(answers) == 1 and closed,
              "answers %r, closed %r: %s" % (answers, closed, text))
    # HTTP/1.0 knows no transfer codings.
    text, closed = exchange(addr, ctx, head.replace(b"HTTP/1.1", b"HTTP/1.0") + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled)
    check("framing, HTTP/1.0 chunked", text.startswith("HTTP/1.1 400") and text.count("HTTP/1.") == 1 and closed, text)


def kubelet_phase():
    # The kubelet's certificate carries only the client-auth usage, as a real kubelet's may.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    # The kubelet serves no POST: it answers 405 before any body byte is read, and closes.
    framing_table(KUBELET, "/containerLogs/default/app-0/main", ctx, unread=(405,))
    conn = http.client.HTTPSConnection(*KUBELET, context=ctx, timeout=30)
    conn.request("GET", "/containerLogs/default/app-0/main")
    resp = conn.getresponse()
    text = resp.read().decode()
    check("kubelet still serves logs", resp.status == 200 and text == "hello from app-0\n", "%d %s" % (resp.status, text))
    status, text = request("GET", "/api/v1/namespaces/default/pods/app-0/log?container=main")
    check("log through the API server", status == 200 and text == "hello from app-0\n", "%d %s" % (status, text))


if phase == "api":
    api_phase()
else:
    kubelet_phase()
if failures:
    print("%d failed: %s" % (len(failures), ", ".join(failures)), file=sys.stderr)
    sys.exit(1)
print("PASS " + phase)
