#!/usr/bin/python3
"""End-to-end checks of portreeve's upstream routes through the real program and real peers:
routing and its redirects, raw request targets, the Host header, hop-by-hop headers and
X-Forwarded-For, request signatures recomputed here with Python's hmac, a truncated body while
signing, the response-header time-out, streaming, WebSocket (proxy and 101 pass-through), file
routes confined to their folder, a TLS upstream speaking HTTP/2 (nginx), and sessions served
while every worker is held. Runs in its own
network and mount namespaces so fixed ports and paths are private."""
import asyncio
import base64
import hashlib
import hmac
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

if os.environ.get("PR_UP_NS") != "1":
    env = dict(os.environ, PR_UP_NS="1")
    os.execvpe("unshare", ["unshare", "-m", "-n", "--", "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:], env)

import websockets  # noqa: E402  (Debian's module, present for /usr/bin/python3)

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from e2e_support import text_of, wait_port  # noqa: E402

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
BIN = os.path.join(os.environ["QM_BIN_DIR"], "portreeve")
ECHO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "echo_upstream.py")
WORK = tempfile.mkdtemp(prefix="portreeve-upstream-")
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", WORK], check=True)
failures = []
procs = []

# The platform provider builds its cluster client at start-up; this cluster never answers.
UNREACHABLE_CLUSTER = os.path.join(os.environ["QM_SOURCE_DIR"], "tests", "verdane", "unreachable.kubeconfig")
BASE = ["-https-address=", "-cookie-secret=S3CRETs3cretS3CR", "-client-id=cid", "-client-secret=csecret",
        "-email-domain=*", "-skip-auth-regex=^/", "-kubeconfig=" + UNREACHABLE_CLUSTER]
KEY = "k3y-for-signing"
SIGNED = ["Content-Length", "Content-Md5", "Content-Type", "Date", "Authorization", "X-Forwarded-User",
          "X-Forwarded-Email", "X-Forwarded-Access-Token", "Cookie", "Sarrow-Auth"]


def check(cond, what, detail=""):
    if not cond:
        failures.append(what)
        print(f"FAIL: {what}\n{detail}", flush=True)
    else:
        print(f"ok: {what}", flush=True)


def start(args, name, env=None):
    out = open(os.path.join(WORK, name + ".out"), "w+")
    err = open(os.path.join(WORK, name + ".err"), "w+")
    p = subprocess.Popen(args, stdout=out, stderr=err, cwd=WORK, env=dict(os.environ, **(env or {})))
    p.outfile, p.errfile = out, err
    procs.append(p)
    return p


def proxy(port, extra, name, env=None, base=BASE):
    p = start([BIN, f"-http-address=127.0.0.1:{port}"] + base + extra, name, env)
    if not wait_port(port):
        print(text_of(p.errfile))
        raise SystemExit(f"proxy {name} did not start")
    return p


def request(port, method, target, headers=None, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
    hs = dict(headers or {})
    hs.setdefault("Host", f"127.0.0.1:{port}")
    for k, v in hs.items():
        c.putheader(k, v)
    if body is not None and "Transfer-Encoding" not in hs:
        c.putheader("Content-Length", str(len(body)))
    c.endheaders()
    if body is not None:
        c.send(body)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.headers, data


def echoed(data):
    return json.loads(data)


def header_values(echo, name):
    return [v for k, v in echo["headers"] if k.lower() == name.lower()]


def raw(port, data, shut=False, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    if shut:
        s.shutdown(socket.SHUT_WR)
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
            if b"\r\n\r\n" in out and not shut:
                head, _, rest = out.partition(b"\r\n\r\n")
                n = [int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
                if n and len(rest) >= n[0]:
                    break
    except socket.timeout:
        pass
    s.close()
    return out


def expected_signature(echo):
    path, _, query = echo["target"].partition("?")
    lines = [echo["method"]] + [",".join(header_values(echo, h)) for h in SIGNED]
    lines.append(urllib.parse.unquote(path) + ("?" + query if query else ""))
    mac = hmac.new(KEY.encode(), ("\n".join(lines) + "\n").encode(), hashlib.sha256)
    mac.update(base64.b64decode(echo["body"]))
    return "sha256 " + base64.b64encode(mac.digest()).decode()


def startup_failures():
    cases = [
        (["-upstream=ftp://127.0.0.1/"], "unknown upstream protocol ftp"),
        (["-upstream=https://127.0.0.1:9/", "-upstream-ca=" + os.path.join(WORK, "none.pem")],
         "Failed to initialize Reverse Proxy: certificate authority file ("),
        (["-upstream=http://127.0.0.1:9/a/", "-upstream=http://127.0.0.1:8/a/"], "multiple registrations for /a/"),
    ]
    for extra, want in cases:
        r = subprocess.run([BIN, "-http-address=127.0.0.1:4199"] + BASE + extra, capture_output=True, text=True, timeout=20)
        check(r.returncode == 1 and want in r.stderr, f"start-up ends with status 1: {want}", r.stderr[-500:])


def routing(a, b):
    cases = [("/api/x", 200, "127.0.0.1:9002"), ("/apix", 200, "127.0.0.1:9001"), ("/", 200, "127.0.0.1:9001"),
             ("/api/", 200, "127.0.0.1:9002")]
    for target, status, upstream in cases:
        st, h, _ = request(4180, "GET", target)
        check(st == status and h.get("Sarrow-Upstream-Address") == upstream, f"{target} goes to {upstream}", f"{st} {dict(h)}")
    redirects = [("/api", "/api/"), ("/api?q=1", "/api/?q=1"), ("/x/./y/../z", "/x/z"), ("//twice//over", "/twice/over"),
                 ("/static", "/static/")]
    for target, loc in redirects:
        st, h, _ = request(4180, "GET", target)
        check(st == 301 and h.get("Location") == loc, f"{target} is redirected to {loc}", f"{st} {dict(h)}")
    st, h, body = request(4181, "GET", "/nowhere")
    check(st == 404 and body == b"404 page not found\n", "a path no route covers is 404 page not found", f"{st} {body!r}")


def forwarding(a, b):
    target = b"/raw/a%2Fb%3f%7e?x=%2F&y=a+b&z"
    out = raw(4180, b"GET " + target + b" HTTP/1.1\r\nHost: front.test\r\n\r\n")
    body = out.partition(b"\r\n\r\n")[2]
    try:
        echo = echoed(body)
    except ValueError:
        echo = {"target": None, "headers": []}
    check(echo["target"] == target.decode(), "the raw request target arrives byte-exact", out.decode(errors="replace")[:600])
    check(header_values(echo, "Host") == ["front.test"], "pass-host-header keeps the client's Host", str(echo["headers"]))

    st, _, data = request(4181, "GET", "/only/h", {"Host": "front.test"})
    echo = echoed(data)
    check(header_values(echo, "Host") == ["127.0.0.1:9001"], "without pass-host-header the upstream's host is sent", str(echo["headers"]))

    st, h, data = request(4180, "GET", "/hop", {"Connection": "keep-alive, X-Drop", "X-Drop": "1", "Keep-Alive": "timeout=5",
                                               "Proxy-Authorization": "Basic eDp5", "X-Keep": "1", "X-Forwarded-For": "10.9.9.9"})
    echo = echoed(data)
    names = {k.lower() for k, _ in echo["headers"]}
    check(not names & {"x-drop", "keep-alive", "proxy-authorization", "connection"} and "x-keep" in names,
          "hop-by-hop headers and those named by Connection stay behind", str(echo["headers"]))
    check(header_values(echo, "X-Forwarded-For") == ["10.9.9.9, 127.0.0.1"], "the client's address is appended to X-Forwarded-For",
          str(echo["headers"]))
    check("Server" in h and h.get("Sarrow-Upstream-Address") == "127.0.0.1:9001", "response headers come back with the upstream's address",
          str(dict(h)))


def signatures():
    def sig(echo):
        v = header_values(echo, "Sarrow-Signature")
        return v[0] if len(v) == 1 else None

    base = {"Content-Type": "text/plain", "Cookie": "a=1; b=2", "Date": "Thu, 17 Dec 2026 10:00:00 GMT"}
    _, _, d1 = request(4180, "POST", "/sig/p%20q?x=1&y=%2F", base, b"payload bytes")
    e1 = echoed(d1)
    check(sig(e1) is not None and sig(e1) == expected_signature(e1), "the upstream recomputes the same signature over headers, URL and body",
          json.dumps(e1)[:800])
    _, _, d2 = request(4180, "POST", "/sig/p%20q?x=1&y=%2F", dict(base, **{"X-Unsigned": "anything"}), b"payload bytes")
    check(sig(echoed(d2)) == sig(e1), "a header outside the ten leaves the signature unchanged")
    _, _, d3 = request(4180, "POST", "/sig/p%20q?x=1&y=%2F", dict(base, Cookie="a=2"), b"payload bytes")
    _, _, d4 = request(4180, "POST", "/sig/p%20q?x=2&y=%2F", base, b"payload bytes")
    _, _, d5 = request(4180, "POST", "/sig/p%20q?x=1&y=%2F", base, b"payload byteZ")
    check(len({sig(e1), sig(echoed(d3)), sig(echoed(d4)), sig(echoed(d5))}) == 4, "cookie, query and body each change the signature")
    _, _, d6 = request(4180, "GET", "/sig/none")
    e6 = echoed(d6)
    check(e6["body"] == "" and sig(e6) == expected_signature(e6), "a request without a body is signed over the string to sign alone")
    chunked = b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
    _, _, d7 = request(4180, "PUT", "/sig/chunked", {"Transfer-Encoding": "chunked"}, chunked)
    e7 = echoed(d7)
    check(base64.b64decode(e7["body"]) == b"hello world" and sig(e7) == expected_signature(e7),
          "a chunked body is signed whole and forwarded whole", json.dumps(e7)[:800])

    # A body that ends early must not be signed and forwarded as if it were whole.
    out = raw(4180, b"POST /trunc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten b", shut=True)
    seen = open(os.path.join(WORK, "echo1.log")).read()
    check(out.startswith(b"HTTP/1.1 400 ") and "/trunc" not in seen, "a truncated body while signing aborts the request",
          out.decode(errors="replace")[:300] + "\n" + seen[-300:])


def failures_and_streaming(a, b):
    t0 = time.time()
    st, h, body = request(4180, "GET", "/stall/here")
    took = time.time() - t0
    check(st == 502 and body == b"" and 0.9 <= took < 5 and h.get("Sarrow-Upstream-Address") == "127.0.0.1:9001",
          "a stalled upstream gives 502 after -upstream-timeout=1s", f"{st} {took:.2f}s {dict(h)}")
    check("http: proxy error: net/http: timeout awaiting response headers" in text_of(a.errfile), "the time-out is logged as a proxy error",
          text_of(a.errfile)[-500:])
    st, _, _ = request(4181, "GET", "/down/x")
    check(st == 502 and "http: proxy error: dial tcp 127.0.0.1:9: connect: connection refused" in text_of(b.errfile),
          "an unreachable upstream gives 502", text_of(b.errfile)[-500:])

    r = subprocess.run(["curl", "-sS", "http://127.0.0.1:4180/cut"], capture_output=True, text=True, timeout=20)
    # curl 18: transfer closed with data outstanding; 52: nothing sent. Never a complete answer.
    check(r.returncode in (18, 52), "an upstream answer cut short never reaches the client as a whole one",
          f"{r.returncode} {r.stdout!r} {r.stderr}")

    c = http.client.HTTPConnection("127.0.0.1", 4180, timeout=10)
    t0 = time.time()
    c.request("GET", "/stream?n=3&delay=0.5")
    r = c.getresponse()
    first = r.readline()
    t_first = time.time() - t0
    rest = r.read()
    t_all = time.time() - t0
    c.close()
    check(b'"line": 0' in first and t_first < 0.4 and t_all >= 0.9 and rest.count(b"line") == 2,
          "streamed response bytes reach the client before the upstream finishes", f"{first!r} {t_first:.2f} {t_all:.2f}")


def ws_echo(url):
    async def go():
        async with websockets.connect(url, open_timeout=10, close_timeout=2) as ws:
            await ws.send("hello through the proxy")
            a = await asyncio.wait_for(ws.recv(), 10)
            blob = os.urandom(200000)
            await ws.send(blob)
            b = await asyncio.wait_for(ws.recv(), 10)
            return a == "hello through the proxy" and b == blob
    try:
        return asyncio.run(go()), ""
    except Exception as e:  # noqa: BLE001  the failure is reported by the check
        return False, repr(e)


def websocket():
    ok, err = ws_echo("ws://127.0.0.1:4180/ws/chat?room=1")
    check(ok, "a WebSocket echo works through the WebSocket proxy", err)
    # Only a Connection header of exactly "Upgrade" picks the WebSocket proxy, which passes the
    # header on as it came; the reverse proxy rewrites it to "Upgrade".
    handshake = (b"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
                 b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    out = raw(4180, handshake, timeout=3)
    check(out.startswith(b"HTTP/1.1 101") and b"X-Echo-Connection: Upgrade\r\n" in out,
          "Connection: keep-alive, Upgrade goes through the reverse proxy's protocol switch", out.decode(errors="replace")[:400])
    ok, err = ws_echo("ws://127.0.0.1:4181/only/ws")
    check(ok, "with proxy-websockets off the upgrade passes through the reverse proxy on 101", err)
    ok, err = ws_echo("ws://127.0.0.1:4182/ws")
    check(not ok and "500" in err, "with request logging on a WebSocket upgrade answers 500", err)


def files():
    st, h, body = request(4180, "GET", "/static/css/a.css")
    check(st == 200 and body == b"body{}\n" and h.get("Content-Type") == "text/css; charset=utf-8" and
          h.get("Sarrow-Upstream-Address") == "/static/", "the fragment /static/ serves css/a.css below the folder", f"{st} {body!r} {dict(h)}")
    st, _, body = request(4180, "GET", "/static/")
    check(st == 200 and body == b"<h1>index</h1>\n", "a folder with index.html serves the index page", f"{st} {body!r}")
    st, h, body = request(4180, "GET", "/static/css/")
    check(st == 200 and b'<a href="a.css">a.css</a>' in body, "a folder without index lists its entries", f"{st} {body!r}")
    cases = [("/static/css", 301, "css/"), ("/static/index.html", 301, "./"), ("/static/css/a.css/", 301, "../a.css"),
             ("/static/out/s.txt", 404, None), ("/static/in/a.css", 200, None), ("/static/nope", 404, None)]
    for target, status, loc in cases:
        st, h, body = request(4180, "GET", target)
        check(st == status and (loc is None or h.get("Location") == loc) and b"top secret" not in body,
              f"file route: {target} answers {status}", f"{st} {dict(h)} {body[:200]!r}")
    out = raw(4180, b"GET /static/..%2fsecret%2fs.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    check(b"top secret" not in out and out.startswith(b"HTTP/1.1 301") and b"Location: /secret/s.txt" in out,
          "an encoded .. is cleaned by the mux and never reaches outside the folder", out.decode(errors="replace")[:300])
    st, h, body = request(4181, "GET", SITE + "/css/a.css")
    check(st == 200 and body == b"body{}\n" and h.get("Sarrow-Upstream-Address") == SITE + "/",
          "a file route without fragment lives at the folder's path", f"{st} {body!r}")
    st, h, body = request(4180, "GET", "/static/css/a.css", {"Range": "bytes=1-3"})
    check(st == 206 and body == b"ody", "a byte range of a file", f"{st} {body!r}")


def tls_http2():
    crt, key = os.path.join(WORK, "up.crt"), os.path.join(WORK, "up.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", crt],
                   check=True, capture_output=True)
    conf = os.path.join(WORK, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes 1; pid {WORK}/nginx.pid; error_log {WORK}/nginx.err;
events {{}}
http {{
  access_log off;
  client_body_temp_path {WORK}/t1; proxy_temp_path {WORK}/t2; fastcgi_temp_path {WORK}/t3;
  uwsgi_temp_path {WORK}/t4; scgi_temp_path {WORK}/t5;
  server {{
    listen 127.0.0.1:9443 ssl http2;
    ssl_certificate {crt}; ssl_certificate_key {key};
    location / {{ return 200 "proto=$server_protocol uri=$request_uri host=$http_host\\n"; }}
    location = /big {{ alias {WORK}/big.bin; }}
  }}
}}
""")
    big = os.urandom(3 << 20)
    with open(os.path.join(WORK, "big.bin"), "wb") as f:
        f.write(big)
    start(["nginx", "-c", conf, "-p", WORK], "nginx")
    check(wait_port(9443), "nginx listens with TLS and HTTP/2")
    proxy(4183, ["-upstream=https://127.0.0.1:9443/", "-upstream-ca=" + crt], "tls")
    for i in range(3):  # the second and third reuse the pooled HTTP/2 connection
        st, h, body = request(4183, "GET", f"/h2/a%2Fb?n={i}", {"Host": "front.test"})
        check(st == 200 and body == f"proto=HTTP/2.0 uri=/h2/a%2Fb?n={i} host=front.test\n".encode(),
              f"a TLS upstream answers over HTTP/2 through the proxy ({i})", f"{st} {body!r}")
    st, _, body = request(4183, "GET", "/big")
    check(st == 200 and body == big, "a 3 MiB answer arrives whole over HTTP/2 (flow control)", f"{st} {len(body)}")
    st, _, body = request(4183, "POST", "/h2/post", {}, b"x" * 100000)
    check(st == 200 and body.startswith(b"proto=HTTP/2.0 uri=/h2/post"), "a request body goes over HTTP/2", f"{st} {body!r}")
    p = proxy(4184, ["-upstream=https://127.0.0.1:9443/"], "untrusted")
    st, _, _ = request(4184, "GET", "/h2/x")
    check(st == 502 and "certificate" in text_of(p.errfile), "without -upstream-ca the self-signed upstream is refused", text_of(p.errfile)[-400:])
    return crt, key


def tls_http1_and_wss(crt, key):
    start(["/usr/bin/python3", ECHO, "--port", "9444", "--tls-cert", crt, "--tls-key", key], "echo-tls")
    check(wait_port(9444), "the TLS echo upstream listens")
    proxy(4186, ["-upstream=https://127.0.0.1:9444/", "-upstream-ca=" + crt, "-pass-host-header=false"], "tls-echo")
    st, _, data = request(4186, "POST", "/over/tls?q=1", {}, b"tls body")
    echo = echoed(data) if st == 200 else {"version": None, "body": "", "headers": []}
    check(echo["version"] == "HTTP/1.1" and base64.b64decode(echo["body"]) == b"tls body" and
          header_values(echo, "Host") == ["127.0.0.1:9444"], "a TLS upstream without HTTP/2 answers over HTTP/1.1", json.dumps(echo)[:400])
    ok, err = ws_echo("ws://127.0.0.1:4186/ws")
    check(ok, "a WebSocket echo works through the proxy to a wss upstream trusted by -upstream-ca", err)


def signed_with_login():
    users = os.path.join(WORK, "users")
    with open(users, "w") as f:
        f.write("alice:{SHA}" + base64.b64encode(hashlib.sha1(b"pw").digest()).decode() + "\n")
    proxy(4187, ["-upstream=http://127.0.0.1:9001/", "-htpasswd-file=" + users, f"-signature-key=sha256:{KEY}", "-cookie-secure=false"],
          "login", base=[f for f in BASE if not f.startswith("-skip-auth-regex")])
    auth = "Basic " + base64.b64encode(b"alice:pw").decode()
    st, _, data = request(4187, "POST", "/signed?by=alice", {"Authorization": auth, "Content-Type": "text/plain"}, b"signed body")
    echo = echoed(data) if st == 200 else {"headers": [], "method": "", "target": "", "body": ""}
    sig = header_values(echo, "Sarrow-Signature")
    check(st == 200 and header_values(echo, "Sarrow-Auth") not in ([], [""]) and sig == [expected_signature(echo)],
          "a logged-in request carries Sarrow-Auth, and the upstream recomputes the signature", f"{st} {json.dumps(echo)[:600]}")


def busy_workers():
    # One usable core gives the smallest worker pool (4 threads). Sign-in forms whose bodies never
    # arrive hold every worker; requests of a signed-in session and the health path still pass,
    # and once the forms are gone the workers serve again.
    users = os.path.join(WORK, "users-busy")
    with open(users, "w") as f:
        f.write("bob:{SHA}" + base64.b64encode(hashlib.sha1(b"pw").digest()).decode() + "\n")
    p = start(["taskset", "-c", "0", BIN, "-http-address=127.0.0.1:4188", "-upstream=http://127.0.0.1:9001/",
               "-htpasswd-file=" + users, "-cookie-secure=false"] + [f for f in BASE if not f.startswith("-skip-auth-regex")],
              "busy")
    check(wait_port(4188, 40), "the single-core proxy starts", text_of(p.errfile)[-400:])
    form = b"username=bob&password=pw&rd=%2F"
    st, h, _ = request(4188, "POST", "/oauth/sign_in", {"Content-Type": "application/x-www-form-urlencoded"}, form)
    cookie = (h.get("Set-Cookie") or "").split(";", 1)[0]
    check(st == 302 and cookie.startswith("_portreeve="), "signing in through the form gives a session cookie", f"{st} {dict(h)}")
    stalled = []
    for _ in range(8):
        s = socket.create_connection(("127.0.0.1", 4188), timeout=10)
        s.sendall(b"POST /oauth/sign_in HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: 1000\r\n\r\nusername=b")
        stalled.append(s)
    time.sleep(0.5)
    st, _, data = request(4188, "GET", "/while/busy", {"Cookie": cookie})
    echo = echoed(data) if st == 200 else {"target": None, "headers": []}
    check(echo["target"] == "/while/busy" and header_values(echo, "X-Forwarded-User") == ["bob"],
          "a session's request reaches the upstream while every worker waits for a form body", f"{st} {data[:300]!r}")
    st, _, data = request(4188, "GET", "/oauth/healthz")
    check(st == 200 and data == b"OK", "the health path answers while every worker is held", f"{st} {data!r}")
    for s in stalled:
        s.close()
    st, _, data = request(4188, "GET", "/oauth/sign_in")
    check(st == 200 and b"bob" not in data and b"<form" in data, "the sign-in page is served again once the forms are gone",
          f"{st} {data[:200]!r}")
    # The pooled upstream connections wait through the event loop; stopping must close them first.
    p.terminate()
    rc = p.wait(timeout=10)
    check(rc == 0 and "ERROR: AddressSanitizer" not in text_of(p.errfile), "the proxy stops cleanly with upstream connections pooled",
          f"{rc} {text_of(p.errfile)[-600:]}")


def forward_proxy():
    # The second echo upstream stands in for a forward proxy: it echoes the request line it got.
    proxy(4185, ["-upstream=http://upstream.test:9001/viaproxy/"], "fwd",
          {"HTTP_PROXY": "http://user:pw@127.0.0.1:9002", "NO_PROXY": "other.test,127.0.0.1"})
    st, _, data = request(4185, "GET", "/viaproxy/x?y=%2F")
    echo = echoed(data) if st == 200 else {"target": None, "headers": []}
    check(echo["target"] == "http://upstream.test:9001/viaproxy/x?y=%2F" and
          header_values(echo, "Proxy-Authorization") == ["Basic dXNlcjpwdw=="],
          "HTTP_PROXY from the environment carries upstream requests", json.dumps(echo)[:500])


SITE = os.path.join(WORK, "site")
try:
    os.makedirs(os.path.join(SITE, "css"))
    os.makedirs(os.path.join(WORK, "secret"))
    with open(os.path.join(SITE, "css", "a.css"), "w") as f:
        f.write("body{}\n")
    with open(os.path.join(SITE, "index.html"), "w") as f:
        f.write("<h1>index</h1>\n")
    with open(os.path.join(WORK, "secret", "s.txt"), "w") as f:
        f.write("top secret\n")
    os.symlink(os.path.join(WORK, "secret"), os.path.join(SITE, "out"))
    os.symlink("css", os.path.join(SITE, "in"))

    start(["/usr/bin/python3", ECHO, "--port", "9001", "--log", os.path.join(WORK, "echo1.log")], "echo1")
    start(["/usr/bin/python3", ECHO, "--port", "9002"], "echo2")
    if not (wait_port(9001) and wait_port(9002)):
        raise SystemExit("echo upstreams did not start")
    startup_failures()
    a = proxy(4180, ["-upstream=http://127.0.0.1:9001", "-upstream=http://127.0.0.1:9002/api/",
                     f"-upstream=file://{SITE}#/static/", "-upstream-timeout=1s", f"-signature-key=sha256:{KEY}"], "a")
    b = proxy(4181, ["-upstream=http://127.0.0.1:9001/only/", "-upstream=http://127.0.0.1:9/down/", f"-upstream=file://{SITE}/",
                     "-pass-host-header=false", "-proxy-websockets=false"], "b")
    proxy(4182, ["-upstream=http://127.0.0.1:9001/", "-request-logging"], "c")
    routing(a, b)
    forwarding(a, b)
    signatures()
    failures_and_streaming(a, b)
    websocket()
    files()
    crt, key = tls_http2()
    tls_http1_and_wss(crt, key)
    signed_with_login()
    busy_workers()
    forward_proxy()
finally:
    for p in procs:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        p.outfile.close()
        p.errfile.close()
    subprocess.run(["umount", "-l", WORK])
    os.rmdir(WORK)

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("all checks passed")
