#!/usr/bin/python3
"""Node uploads and request framing of the manager's HTTP API under hostile clients.

Runs inside its own mount and network namespace (unshare -m -n) like manager_e2e.py, whose stub
manager and helpers it uses. An accepted node archive must survive every later upload that is cut
short, refused or raced; nothing half-written may stay in the nodes folder; bodies of absurd size
and requests whose framing is not exactly one Content-Length or a final chunked coding are refused
before any body byte is read.
"""
import hashlib
import os
import re
import resource
import socket
import subprocess
import threading
import time
import unittest

from manager_e2e import ARCHIVE, FOLDER, Manager, make_zip, request, status  # noqa: F401

# "absent" never uploads, so the node phase lasts for the whole class.
NODES = ("node-1", "node-2", "absent")


def setUpModule():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def connect():
    s = socket.create_connection(("127.0.0.1", 8080), timeout=30)
    return s


def post_head(node, length=None, extra=b""):
    head = b"POST /nodes/%s HTTP/1.1\r\nHost: x\r\n" % node.encode()
    if length is not None:
        head += b"Content-Length: %d\r\n" % length
    return head + extra + b"\r\n"


def read_all(s):
    """Everything the server sends until it closes the connection (or 30 s pass)."""
    out = b""
    while True:
        try:
            b = s.recv(65536)
        except socket.timeout:
            return out, False
        if not b:
            return out, True
        out += b


def status_code(answer):
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    return int(m.group(1)) if m else None


class Uploads(unittest.TestCase):
    """One manager that waits for two nodes for the whole class; node-1 gets a good archive first."""

    @classmethod
    def setUpClass(cls):
        cls.m = Manager(env={"STUB_NODES": ",".join(NODES), "STUB_NODE_TIMEOUT": "600"}, args=["--debug"])
        cls.m.wait_for(lambda s: s["Phase"] == "node bundle")
        cls.nodes = os.path.join(cls.m.out, "bundle", "nodes")

    @classmethod
    def tearDownClass(cls):
        cls.m.stop()

    def zip_body(self, name, size=16):
        path = os.path.join(self.m.dir, name)
        if os.path.exists(path):
            os.unlink(path)
        make_zip(path, size=size)
        with open(path, "rb") as f:
            return f.read()

    def upload(self, node, body):
        r, data = request("POST", "/nodes/" + node, body=body)
        return r.status, data

    def files(self):
        return sorted(os.listdir(self.nodes))

    def archive(self, node):
        with open(os.path.join(self.nodes, node + ".zip"), "rb") as f:
            return f.read()

    def errors_logged(self, text):
        return self.m.output().count(text)

    def wait_logged(self, text, count):
        deadline = time.time() + 120
        while self.errors_logged(text) < count:
            self.assertLess(time.time(), deadline, "never logged %d x %r" % (count, text))
            time.sleep(0.05)

    def test_uploads_never_spoil_an_accepted_archive(self):
        good = self.zip_body("good.zip")
        self.assertEqual(self.upload("node-1", good), (201, b""))
        self.assertIn('msg="Complete node node-1"', self.m.output())
        kept = self.files()

        def cut_short():
            # Announces 1 MiB, sends 100 bytes and disconnects.
            before = self.errors_logged("unexpected EOF")
            s = connect()
            s.sendall(post_head("node-1", 1 << 20) + b"P" * 100)
            s.close()
            self.wait_logged("unexpected EOF", before + 1)
            return None

        def not_a_zip():
            return self.upload("node-1", b"this is not a zip archive")

        def empty():
            return self.upload("node-1", b"")

        def truncated_zip():
            return self.upload("node-1", good[: len(good) // 2])

        cases = [
            ("cut short", cut_short, None),
            ("not a zip", not_a_zip, 400),
            ("empty body", empty, 400),
            ("truncated zip", truncated_zip, 400),
        ]
        for name, send, want in cases:
            got = send()
            if want is not None:
                self.assertEqual(got[0], want, name)
            self.assertTrue(self.archive("node-1") == good, name)
            self.assertEqual(self.files(), kept, name)
        # The refusal names the archive, as it does for a first upload.
        status_, body = not_a_zip()
        self.assertEqual(body.decode(), '{"errors":["fail to verify file %s: zip: not a valid zip file"]}'
                         % os.path.join(self.nodes, "node-1.zip"))
        self.assertEqual(status()["Phase"], "node bundle")

    def test_concurrent_uploads_leave_one_whole_archive(self):
        bodies = [self.zip_body("c%d.zip" % i, size=4 << 20) for i in range(2)]
        kept = sorted(set(self.files()) | {"node-2.zip"})
        socks = [connect() for _ in bodies]
        for s, b in zip(socks, bodies):
            s.sendall(post_head("node-2", len(b), b"Connection: close\r\n"))
        # Interleave the two bodies so both are being written at the same time.
        step = 256 << 10
        for off in range(0, len(bodies[0]), step):
            for s, b in zip(socks, bodies):
                s.sendall(b[off:off + step])
            time.sleep(0.01)
        answers = [read_all(s)[0] for s in socks]
        for s in socks:
            s.close()
        self.assertEqual([status_code(a) for a in answers], [201, 201], answers)
        self.assertIn(hashlib.sha256(self.archive("node-2")).hexdigest(),
                      [hashlib.sha256(b).hexdigest() for b in bodies])
        self.assertEqual(self.files(), kept)

    def test_stalled_uploads_that_break_off_leave_nothing(self):
        good = self.zip_body("keep.zip")
        self.assertEqual(self.upload("node-1", good), (201, b""))
        kept = self.files()
        before = self.errors_logged("unexpected EOF")
        count = 3000
        socks = []
        for i in range(count):
            s = connect()
            # Half of them aim at the node that holds an archive, half at fresh names.
            node = "node-1" if i % 2 == 0 else "stalled-%d" % i
            s.sendall(post_head(node, 1 << 20) + b"Z" * 1000)
            socks.append(s)
        # While they stall no archive appears for any of them.
        self.assertEqual([f for f in self.files() if f.endswith(".zip")], kept)
        for s in socks:
            s.close()
        self.wait_logged("unexpected EOF", before + count)
        self.assertEqual(self.archive("node-1"), good)
        self.assertEqual(self.files(), kept)
        self.assertEqual(status()["Phase"], "node bundle")

    def test_absurd_sizes_are_refused(self):
        huge = (1 << 64) - 1
        cases = [
            ("Content-Length 2^64-1", post_head("size-1", huge) + b"PK", (413,)),
            ("Content-Length 2^64", post_head("size-2", 1 << 64) + b"PK", (400,)),
            ("chunk size 2^64-1", post_head("size-3", extra=b"Transfer-Encoding: chunked\r\n")
             + b"ffffffffffffffff\r\nPK", (400, 413)),
            ("chunk size over 2^64", post_head("size-4", extra=b"Transfer-Encoding: chunked\r\n")
             + b"10000000000000000\r\nPK", (400,)),
            ("second chunk past the limit", post_head("size-5", extra=b"Transfer-Encoding: chunked\r\n")
             + b"2\r\nPK\r\nfffffffffffffff0\r\nPK", (400, 413)),
        ]
        for name, raw, want in cases:
            s = connect()
            s.sendall(raw)
            answer, closed = read_all(s)
            s.close()
            self.assertIn(status_code(answer), want, (name, answer))
            self.assertTrue(closed, name)
        self.assertEqual([f for f in self.files() if f.startswith("size-")], [])

    def test_endless_chunk_header_is_cut_off(self):
        # A chunk header that never ends may not grow the server's buffer without bound. The
        # server stops reading long before the client stops sending, so the answer may be lost
        # to the reset that closing an unread connection causes: the log shows the refusal.
        before = self.errors_logged('msg="buffer overflow"')
        s = connect()
        s.sendall(post_head("endless", extra=b"Transfer-Encoding: chunked\r\n") + b"2;x=")

        def feed():
            try:
                for _ in range(64):
                    s.sendall(b"y" * (64 << 10))
            except OSError:
                pass
        t = threading.Thread(target=feed)
        t.start()
        try:
            answer, _ = read_all(s)
        except ConnectionResetError:
            answer = b""
        t.join()
        s.close()
        self.assertIn(status_code(answer), (None, 400), answer)
        self.wait_logged('msg="buffer overflow"', before + 1)
        self.assertNotIn("endless.zip", self.files())

    def test_transfer_encoding_variants(self):
        # Each body carries a complete second request: it must never be answered.
        smuggled = b"0\r\n\r\nGET /status HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("xchunked", b"Transfer-Encoding: xchunked\r\n", 400),
            ("empty", b"Transfer-Encoding:\r\n", 400),
            ("chunked, identity", b"Transfer-Encoding: chunked, identity\r\n", 400),
            ("chunked twice", b"Transfer-Encoding: chunked, chunked\r\n", 400),
            ("gzip, chunked", b"Transfer-Encoding: gzip, chunked\r\n", 501),
            ("two fields", b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501),
            ("with Content-Length", b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400),
            ("two lengths", b"Content-Length: 5\r\nContent-Length: 6\r\n", 400),
        ]
        for i, (name, headers, want) in enumerate(cases):
            node = "te-%d" % i
            s = connect()
            s.sendall(post_head(node, extra=headers) + smuggled)
            answer, closed = read_all(s)
            s.close()
            self.assertEqual(status_code(answer), want, (name, answer))
            self.assertEqual(answer.count(b"HTTP/1.1 "), 1, (name, answer))
            self.assertTrue(closed, name)
            self.assertNotIn(node + ".zip", self.files(), name)
        # HTTP/1.0 knows no transfer codings.
        s = connect()
        s.sendall(b"POST /nodes/te-old HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled)
        answer, closed = read_all(s)
        s.close()
        self.assertEqual((status_code(answer), closed), (400, True), answer)
        self.assertNotIn("te-old.zip", self.files())
        # A well-framed chunked upload still goes through.
        good = self.zip_body("te.zip")
        s = connect()
        s.sendall(post_head("te-ok", extra=b"Transfer-Encoding: chunked\r\nConnection: close\r\n")
                  + b"%x\r\n" % len(good) + good + b"\r\n0\r\n\r\n")
        answer, _ = read_all(s)
        s.close()
        self.assertEqual(status_code(answer), 201, answer)
        self.assertEqual(self.archive("te-ok"), good)


class Resources(unittest.TestCase):
    def test_running_out_of_descriptors_is_logged_and_survived(self):
        m = Manager(env={"STUB_NODES": "node-1,absent", "STUB_NODE_TIMEOUT": "600"},
                    preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (96, 96)))
        try:
            m.wait_for(lambda s: s["Phase"] == "node bundle")
            # Idle connections take every descriptor the manager may open.
            socks = [connect() for _ in range(200)]
            deadline = time.time() + 120
            while "http: accept failed, retrying: too many open files" not in m.output():
                self.assertLess(time.time(), deadline, m.output()[-2000:])
                time.sleep(0.05)
            for s in socks:
                s.close()
            z = os.path.join(m.dir, "n.zip")
            make_zip(z)
            with open(z, "rb") as f:
                self.assertEqual(request("POST", "/nodes/node-1", body=f.read())[0].status, 201)
            self.assertEqual(status()["Phase"], "node bundle")
        finally:
            m.stop()


class Packing(unittest.TestCase):
    def test_bundle_holds_the_accepted_archive(self):
        # A refused upload after the good one: the bundle still packs the good archive.
        m = Manager(env={"STUB_NODES": "node-1,node-2", "STUB_NODE_TIMEOUT": "600"})
        try:
            m.wait_for(lambda s: s["Phase"] == "node bundle")
            z = os.path.join(m.dir, "n.zip")
            make_zip(z)
            with open(z, "rb") as f:
                good = f.read()
            self.assertEqual(request("POST", "/nodes/node-1", body=good)[0].status, 201)
            self.assertEqual(request("POST", "/nodes/node-1", body=b"junk")[0].status, 400)
            self.assertEqual(request("POST", "/nodes/node-2", body=good)[0].status, 201)
            m.wait_for(lambda s: s["Phase"] == "done")
            packed = subprocess.run(["unzip", "-p", os.path.join(m.out, ARCHIVE), FOLDER + "/nodes/node-1.zip"],
                                    capture_output=True, check=True).stdout
            self.assertTrue(packed == good)
            names = subprocess.run(["unzip", "-Z1", os.path.join(m.out, ARCHIVE)], capture_output=True, text=True,
                                   check=True).stdout.split()
            self.assertEqual(sorted(n for n in names if "/nodes/" in n and not n.endswith("/")),
                             [FOLDER + "/nodes/node-1.zip", FOLDER + "/nodes/node-2.zip"])
        finally:
            m.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
