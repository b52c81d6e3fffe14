"""Helpers of the ferrowick black-box tests: run the program, read its fatal line."""
import ast
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

BIN = os.path.join(os.environ.get("QM_BIN_DIR", ""), "ferrowick")
SOCKET = "/var/tmp/spdk.sock"

_FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')


class Result:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    def lines(self):
        return [parse_line(l) for l in self.err.splitlines() if l.strip()]

    def fatal(self):
        """The fields of the one fatal line on standard error."""
        fatal = [l for l in self.lines() if l.get("level") == "fatal"]
        assert len(fatal) == 1, f"want one fatal line, stderr: {self.err!r}"
        return fatal[0]

    def __repr__(self):
        return f"rc={self.rc} out={self.out!r} err={self.err!r}"


def parse_line(line):
    """key=value fields of one log line; quoted values are Go-quoted texts."""
    fields = {}
    for key, value in _FIELD.findall(line):
        fields[key] = ast.literal_eval(value) if value.startswith('"') else value
    return fields


def run(*args, timeout=30):
    proc = subprocess.run([BIN, *args], capture_output=True, text=True, timeout=timeout)
    return Result(proc)


def in_private_var_tmp():
    """True when /var/tmp is this test's own tmpfs (the runner mounts it in a new namespace)."""
    with open("/proc/self/mountinfo") as f:
        return any(l.split()[4] == "/var/tmp" for l in f)


def decode_stream(text):
    """The JSON values of a stream of concatenated values."""
    dec = json.JSONDecoder()
    values, i = [], 0
    while True:
        while i < len(text) and text[i].isspace():
            i += 1
        if i >= len(text):
            return values
        v, i = dec.raw_decode(text, i)
        values.append(v)


def indented(value):
    """value as the program prints JSON: tab-indented, then a newline."""
    return json.dumps(value, indent="\t", ensure_ascii=False) + "\n"


class StandIn:
    """The stand-in SPDK target on the fixed socket, with its request record and control socket."""

    SCRIPT = os.path.join(os.environ.get("QM_SOURCE_DIR", "../.."), "tests", "spdk", "spdk_target.py")

    def __init__(self, malloc=()):
        self.dir = tempfile.mkdtemp(prefix="fwcli.")
        self.record = os.path.join(self.dir, "record")
        self.control_path = os.path.join(self.dir, "control")
        args = ["/usr/bin/python3", self.SCRIPT, "--socket", SOCKET, "--record", self.record,
                "--control", self.control_path]
        if malloc:
            state = os.path.join(self.dir, "state.json")
            with open(state, "w") as f:
                json.dump({"malloc": [{"name": m, "num_blocks": 2 * 1024 * 1024, "block_size": 512} for m in malloc]}, f)
            args += ["--state", state]
        self.proc = subprocess.Popen(args)
        deadline = time.monotonic() + 10
        while not os.path.exists(SOCKET):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("stand-in target did not start")
            time.sleep(0.01)
        self.offset = 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def requests(self):
        """(method, params) of every request recorded since the last call."""
        with open(self.record, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        return [(r["method"], r.get("params")) for r in decode_stream(data.decode())]

    def control(self, cmd):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.control_path)
            f = s.makefile("rwb")
            f.write(json.dumps(cmd).encode() + b"\n")
            f.flush()
            return json.loads(f.readline())

    def rpc(self, method, params=None):
        """One call made by the test itself; its request is left out of the next requests()."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(SOCKET)
            s.sendall(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}).encode())
            buf = ""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    raise RuntimeError("stand-in closed the connection")
                buf += chunk.decode()
                try:
                    resp = json.loads(buf)
                    break
                except ValueError:
                    continue
        self.requests()
        if "error" in resp:
            raise RuntimeError(f"{method}: {resp['error']}")
        return resp["result"]
