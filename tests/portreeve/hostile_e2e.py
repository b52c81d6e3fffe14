#!/usr/bin/python3
"""End-to-end checks of portreeve against hostile requests and upstreams, through the real program
with raw sockets: paths that decode to a NUL byte on file and proxy routes that skip
authentication by suffix, request framings other than one Content-Length or a final chunked
coding, chunk extensions without end both ways, upstream answers framed the same wrong ways,
byte ranges whose numbers overflow, and files named by options that are FIFOs or folders. Runs in
its own network and mount namespaces."""
import base64
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import e2e_support  # noqa: E402

e2e_support.enter_namespace("PR_E2E_NS")
BIN = os.path.join(os.environ["QM_BIN_DIR"], "portreeve")
HERE = os.path.dirname(os.path.abspath(__file__))
run = e2e_support.Run("portreeve-hostile-")
check, write, start, text_of, wait_line = run.check, run.write, run.start, run.text_of, run.wait_line
WORK = run.work

PORT, ECHO_PORT, BAD_PORT = 4180, 8081, 8082
# alice's password is "secret"
AUTH = "Authorization: Basic " + base64.b64encode(b"alice:secret").decode() + "\r\n"
SECRET = "top secret page\n"
BASE = ["-http-address=127.0.0.1:%d" % PORT, "-https-address=", "-cookie-secret=0123456789abcdef", "-client-id=cid",
        "-client-secret=csecret", "-cookie-secure=false", "-redirect-url=/oauth/callback",
        "-login-url=http://127.0.0.1:9/authorize", "-redeem-url=http://127.0.0.1:9/token",
        "-kubeconfig=" + os.path.join(HERE, "..", "verdane", "unreachable.kubeconfig"),
        "-verdane-ca=/etc/ssl/certs/ca-certificates.crt"]


def exchange(raw, timeout=5.0):
    """Sends raw request bytes, reads until the proxy closes the connection or goes quiet.
    Returns (status, head text, body bytes, closed)."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    data, closed = b"", False
    try:
        s.sendall(raw)
    except (BrokenPipeError, ConnectionResetError):
        closed = True
    end = time.time() + timeout
    while time.time() < end:
        try:
            piece = s.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            closed = True
            break
        if not piece:
            closed = True
            break
        data += piece
        head, sep, body = data.partition(b"\r\n\r\n")
        # A complete answer on a connection kept open: stop waiting after a short grace period.
        if sep and b"content-length:" in head.lower():
            n = int([ln.split(b":", 1)[1] for ln in head.split(b"\r\n") if ln.lower().startswith(b"content-length:")][0])
            if len(body) >= n:
                s.settimeout(0.5)
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    first = head.split(b"\r\n", 1)[0].split()
    status = int(first[1]) if len(first) > 1 and first[1].isdigit() else 0
    return status, head.decode("latin-1"), body, closed


def get(path, extra=""):
    return exchange(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}Connection: close\r\n\r\n".encode("latin-1"))


def upstream_targets():
    try:
        with open(os.path.join(WORK, "echo.log")) as f:
            return [json.loads(line)["target"] for line in f if line.strip()]
    except FileNotFoundError:
        return []


# Answers of the misbehaving upstream by request path.
BAD_ANSWERS = {
    "/bad/chunked": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "/bad/gzip": "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello",
    "/bad/chunked-gzip": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nhello",
    "/bad/gzip-chunked": "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "/bad/xchunked": "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\nhello",
    "/bad/empty": "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\n\r\nhello",
    "/bad/twice": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "/bad/http10-chunked": "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    # a chunk extension without end, on a connection the upstream then keeps open
    "/bad/endless-extension": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + "a" * (4 << 20),
}


def bad_upstream(listener):
    """Answers each request with the scripted answer of its path, then closes the connection
    (after a while for an answer that never ends)."""
    while True:
        try:
            c, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=bad_answer, args=(c,), daemon=True).start()


def bad_answer(c):
    with c:
        c.settimeout(5)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                piece = c.recv(65536)
                if not piece:
                    break
                data += piece
            path = data.split(b" ", 2)[1].decode() if data.count(b" ") >= 2 else ""
            c.sendall(BAD_ANSWERS.get(path, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n").encode())
            if path == "/bad/endless-extension":
                time.sleep(15)
        except OSError:
            pass


def nul_paths():
    """A path that decodes to a NUL is refused before routing and authentication."""
    cases = [
        # path, credentials, what must not show
        ("/static/secret.html%00.css", "", SECRET),
        ("/static/index.html%00.txt", "", "index page"),
        ("/static/secret.html%00", AUTH, SECRET),
        ("/api/secret%00.css", "", None),
        ("/api/x%00", AUTH, None),
        ("/robots.txt%00", "", "Disallow"),
        ("/oauth/sign_in%00", "", "Log In"),
    ]
    for path, auth, hidden in cases:
        before = len(upstream_targets())
        status, _, body, _ = get(path, auth)
        check(status == 400, f"{path} ({'with' if auth else 'without'} credentials) is 400", f"{status} {body[:200]!r}")
        if hidden:
            check(hidden.encode() not in body, f"{path} serves nothing", repr(body[:200]))
        time.sleep(0.1)
        check(len(upstream_targets()) == before, f"{path} is not forwarded", repr(upstream_targets()[before:]))
    # Well-formed requests on the same routes keep their answers.
    status, _, body, _ = get("/static/a.css")
    check(status == 200 and body == b"a{}\n", "a stylesheet is served without credentials", f"{status} {body!r}")
    status, _, body, _ = get("/static/secret.html")
    check(status == 403 and SECRET.encode() not in body, "the page itself still needs credentials", f"{status}")
    status, _, body, _ = get("/static/secret.html", AUTH)
    check(status == 200 and body == SECRET.encode(), "the page is served with credentials", f"{status} {body!r}")
    status, _, body, _ = get("/api/a%2Fb.css?q=1")
    check(status == 200 and json.loads(body)["target"] == "/api/a%2Fb.css?q=1",
          "an encoded slash still reaches the upstream as written", f"{status} {body[:200]!r}")


def request_framing():
    """Request Transfer-Encodings other than a final chunked: 400 or 501, closed, nothing forwarded."""
    smuggled = "GET /api/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    chunked_body = "5\r\nhello\r\n0\r\n\r\n"
    cases = [
        # header lines, version, body, status
        ("Transfer-Encoding: xchunked\r\n", "1.1", chunked_body, 400),
        ("Transfer-Encoding:\r\n", "1.1", chunked_body, 400),
        ("Transfer-Encoding: chunked, identity\r\n", "1.1", chunked_body, 400),
        ("Transfer-Encoding: identity\r\n", "1.1", chunked_body, 400),
        ("Transfer-Encoding: chunked, chunked\r\n", "1.1", chunked_body, 400),
        ("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "1.1", chunked_body, 400),
        ("Transfer-Encoding: chunked\r\n", "1.0", chunked_body, 400),
        ("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "1.1", chunked_body, 400),
        ("Transfer-Encoding: gzip, chunked\r\n", "1.1", chunked_body, 501),
        ("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "1.1", chunked_body, 501),
    ]
    for te, version, body, want in cases:
        before = len(upstream_targets())
        raw = f"POST /api/te HTTP/{version}\r\nHost: 127.0.0.1\r\n{AUTH}{te}\r\n{body}{smuggled}"
        status, head, _, closed = exchange(raw.encode())
        what = f"{te.strip()!r} over HTTP/{version}"
        check(status == want, f"{what} is {want}", head)
        check(closed, f"{what} closes the connection")
        time.sleep(0.1)
        check(len(upstream_targets()) == before, f"{what} forwards nothing", repr(upstream_targets()[before:]))
    # A chunk extension without end ends the request instead of filling the proxy's memory.
    before = len(upstream_targets())
    _, head, _, closed = exchange(("POST /api/ext HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AUTH +
                                   "Transfer-Encoding: chunked\r\n\r\n1;" + "a" * (4 << 20)).encode())
    check(closed, "a request chunk extension without end closes the connection", head)
    # A plain chunked body still goes through, decoded.
    before = len(upstream_targets())
    status, _, body, _ = exchange(("POST /api/te HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AUTH +
                                   "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked_body).encode())
    ok = status == 200 and base64.b64decode(json.loads(body)["body"]) == b"hello"
    # The request before may reach the upstream's log late, when its head was forwarded before the
    # proxy gave up on its body.
    later = [t for t in upstream_targets()[before:] if t != "/api/ext"]
    check(ok and later == ["/api/te"], "a chunked body is forwarded", f"{status} {body[:300]!r}")


def response_framing():
    """An upstream answer framed otherwise than by exactly chunked or a length is a 502."""
    status, _, body, _ = get("/bad/chunked", AUTH)
    check(status == 200 and body == b"hello", "a chunked upstream answer is passed on", f"{status} {body!r}")
    for path in ["/bad/gzip", "/bad/chunked-gzip", "/bad/gzip-chunked", "/bad/xchunked", "/bad/empty", "/bad/twice",
                 "/bad/http10-chunked"]:
        status, head, body, _ = get(path, AUTH)
        check(status == 502 and b"hello" not in body, f"the upstream answer {path} is 502", f"{head}\n{body!r}")
    _, head, _, closed = get("/bad/endless-extension", AUTH)
    check(closed, "an upstream chunk extension without end aborts the answer", head)


def ranges():
    """Single byte ranges, with numbers past any offset."""
    cases = [
        ("bytes=2-4", 206, "bytes 2-4/26", b"cde"),
        ("bytes=99999999999999999999-", 416, "bytes */26", None),
        ("bytes=9223372036854775807-", 416, "bytes */26", None),
        ("bytes=26-", 416, "bytes */26", None),
        ("bytes=20-99999999999999999999", 206, "bytes 20-25/26", b"uvwxyz"),
        ("bytes=-99999999999999999999", 206, "bytes 0-25/26", b"abcdefghijklmnopqrstuvwxyz"),
    ]
    for rng, want, content_range, body_want in cases:
        status, head, body, _ = get("/static/letters.txt", f"Range: {rng}\r\n")
        ok = status == want and f"Content-Range: {content_range}" in head
        if body_want is not None:
            ok = ok and body == body_want
        check(ok, f"Range {rng} is {want} with {content_range}", f"{head}\n{body!r}")


def non_regular_files():
    """Files named by options that are not regular files stop the start with the path named, or
    (the e-mail list) are read as malformed; nothing hangs on a FIFO. A file route's FIFO is 404."""
    fifo = os.path.join(WORK, "fifo")
    os.mkfifo(fifo)
    folder = os.path.join(WORK, "folder")
    os.mkdir(folder)
    tmpl = os.path.join(WORK, "tmpl")
    os.mkdir(tmpl)
    write("tmpl/error.html", "<h1>{{Title}}</h1>")
    os.mkfifo(os.path.join(tmpl, "sign_in.html"))
    base = BASE + ["-http-address=127.0.0.1:4190", "-upstream=http://127.0.0.1:%d/" % ECHO_PORT]
    cases = [
        # what, extra flags, text the standard error must hold
        ("an htpasswd file that is a FIFO", ["-htpasswd-file=" + fifo],
         f"FATAL: unable to open {fifo} read {fifo}: not a regular file"),
        ("an htpasswd file that is a folder", ["-htpasswd-file=" + folder], f"read {folder}: not a regular file"),
        ("a configuration file that is a FIFO", ["-config=" + fifo],
         f"ERROR: failed to load config file {fifo} - read {fifo}: not a regular file"),
        ("a cookie-secret file that is a FIFO", ["-cookie-secret-file=" + fifo],
         f"cannot read cookie-secret-file: read {fifo}: not a regular file"),
        ("a sign-in template that is a FIFO", ["-custom-templates-dir=" + tmpl],
         f"read {tmpl}/sign_in.html: not a regular file"),
    ]
    for what, extra, want in cases:
        try:
            r = subprocess.run([BIN] + base + extra, capture_output=True, text=True, timeout=20, cwd=WORK)
            ok, detail = r.returncode == 1 and want in r.stderr, r.stderr[-600:]
        except subprocess.TimeoutExpired:
            ok, detail = False, "still running after 20 s"
        check(ok, f"{what} stops the start with its path", detail)

    p = start([BIN] + base + ["-authenticated-emails-file=" + fifo], "proxy-emails")
    end = time.time() + 20
    ok = False
    while time.time() < end and p.poll() is None and not ok:
        ok = "error reading authenticated-emails-file=" in text_of(p.errfile) and "HTTP: listening" in text_of(p.errfile)
        time.sleep(0.1)
    check(ok and f"read {fifo}: not a regular file" in text_of(p.errfile),
          "an e-mail list that is a FIFO is read as malformed and the proxy serves", text_of(p.errfile)[-600:])
    run.stop(p)

    os.mkfifo(os.path.join(WORK, "files", "pipe.css"))
    status, _, _, _ = get("/static/pipe.css")
    check(status == 404, "a FIFO below a file route is 404", str(status))
    os.makedirs(os.path.join(WORK, "files", "pipes"))
    os.mkfifo(os.path.join(WORK, "files", "pipes", "index.html"))
    status, _, body, _ = get("/static/pipes/", AUTH)
    check(status == 200 and b'<a href="index.html">index.html</a>' in body,
          "a FIFO named index.html is not an index page: the folder is listed", f"{status} {body!r}")


def main():
    files = os.path.join(WORK, "files")
    os.makedirs(os.path.join(files, "sub"))
    write("files/secret.html", SECRET)
    write("files/a.css", "a{}\n")
    write("files/letters.txt", "abcdefghijklmnopqrstuvwxyz")
    write("files/index.html", "index page\n")
    htpasswd = write("htpasswd", "alice:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n")

    echo = start(["/usr/bin/python3", os.path.join(HERE, "echo_upstream.py"), "--port", str(ECHO_PORT),
                  "--log", os.path.join(WORK, "echo.log")], "echo")
    check(wait_line(echo, "listening on"), "the echo upstream starts", text_of(echo.errfile))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", BAD_PORT))
    listener.listen(64)
    threading.Thread(target=bad_upstream, args=(listener,), daemon=True).start()

    p = start([BIN] + BASE + ["-htpasswd-file=" + htpasswd, "-upstream=file://" + files + "#/static/",
                              "-upstream=http://127.0.0.1:%d/api/" % ECHO_PORT,
                              "-upstream=http://127.0.0.1:%d/bad/" % BAD_PORT,
                              "-skip-auth-regex=\\.css$", "-skip-auth-regex=\\.txt$"], "proxy")
    ready = False
    end = time.time() + 20
    while time.time() < end and p.poll() is None and not ready:
        try:
            ready = get("/oauth/healthz")[0] == 200
        except OSError:
            time.sleep(0.1)
    check(ready, "the proxy starts", text_of(p.errfile))
    if ready:
        nul_paths()
        request_framing()
        response_framing()
        ranges()
        non_regular_files()
        check(p.poll() is None, "the proxy is still running")
    listener.close()


run.run_steps(main)
