"""ferrowick against a target that writes malformed bytes on its socket: the reader skips them and
still reads the answer that follows, and a target that never stops writing junk leaves the client's
memory bounded and its call failing by its time-out. Run in a mount namespace of its own with a
private /var/tmp (the socket path is fixed)."""
import json
import os
import socket
import subprocess
import threading
import time
import unittest

import fwtest
from fwtest import BIN, SOCKET


class MisbehavingTarget:
    """Answers every request on the fixed socket through reply(request) -> bytes to write."""

    def __init__(self, reply):
        self.reply = reply
        self.sent = 0
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(SOCKET):
            os.unlink(SOCKET)
        self.sock.bind(SOCKET)
        self.sock.listen(4)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve_conn, args=(conn,), daemon=True).start()

    def serve_conn(self, conn):
        dec = json.JSONDecoder()
        text = ""
        with conn:
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    text += chunk.decode()
                    try:
                        req, end = dec.raw_decode(text.lstrip())
                    except ValueError:
                        continue
                    text = text.lstrip()[end:]
                    for data in self.reply(req):
                        conn.sendall(data)
                        self.sent += len(data)
            except OSError:
                return

    def stop(self):
        self.sock.close()
        os.unlink(SOCKET)


def answer(req, result):
    return json.dumps({"jsonrpc": "2.0", "id": req["id"], "result": result}, indent=2).encode()


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class HostileTarget(unittest.TestCase):
    def setUp(self):
        self.assertTrue(fwtest.in_private_var_tmp(), "run inside a mount namespace with a private /var/tmp")

    def test_malformed_prefix_then_the_answer(self):
        # Each prefix arrives in the same write as the answer that follows it.
        cases = {
            "stray closing bracket": b"]",
            "stray closing brace": b"}\n",
            "closing brackets and blanks": b" ] } ]\n\t}",
            "garbage": b"\x01garbage}{ not json ]\n",
            "truncated literal": b"tru\n",
            "truncated string": b'{"jsonrpc": "2.0", "id": 1, "resu\n',
            "truncated number in a nested object": b'[{"id": 12\n',
            "truncated object after a comma": b'{"id": 1,\n',
            "a value that is not a response": b"[1, 2]",
            "a bare number": b"42",
            "a run of opening brackets deeper than the nesting limit": b"[" * (1 << 20),
            "an object that does not close before the next": b'{"a": [1, 2\n',
        }
        for name, prefix in cases.items():
            with self.subTest(name):
                target = MisbehavingTarget(lambda req, prefix=prefix: [prefix + answer(req, "NOTICE")])
                try:
                    r = fwtest.run("log", "get-level", timeout=30)
                except subprocess.TimeoutExpired:
                    self.fail("the answer after the malformed prefix was never read")
                finally:
                    target.stop()
                self.assertEqual((r.rc, r.out), (0, '"NOTICE"\n'), r)
                self.assertIn("Failed to decoding response during read", r.err, r)

    def test_endless_opening_brackets_keep_memory_bounded(self):
        chunk = b"[" * 65536

        def endless(req):
            while True:
                yield chunk

        target = MisbehavingTarget(endless)
        self.addCleanup(target.stop)
        proc = subprocess.Popen([BIN, "log", "get-level"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # Memory the program needs before the junk arrives, then its peak while it reads junk.
            while target.sent == 0 and proc.poll() is None:
                time.sleep(0.01)
            start = peak_memory_kib(proc.pid)
            peak = start
            while proc.poll() is None:
                try:
                    peak = max(peak, peak_memory_kib(proc.pid))
                except (FileNotFoundError, ProcessLookupError):
                    break
                time.sleep(0.2)
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        r = fwtest.Result(subprocess.CompletedProcess(proc.args, proc.returncode, out, err))
        self.assertEqual((r.rc, r.out), (1, ""), r)
        fatal = r.fatal()
        self.assertEqual(fatal["msg"], "Failed to run get log level command")
        self.assertRegex(fatal["error"], r"^error sending message, id \d+, method log_get_level, params <nil>: "
                         r"timeout 1m0s waiting for response during async message send, method log_get_level, "
                         r"params <nil>$")
        # The junk is read and dropped as it comes: far more of it passes than the program holds.
        figures = f"peak {peak} KiB, {start} KiB at the start, {target.sent >> 20} MiB sent"
        self.assertGreater(target.sent, 64 << 20, figures)
        self.assertLess(peak - start, 16 << 10, figures)


if __name__ == "__main__":
    unittest.main(verbosity=2)
