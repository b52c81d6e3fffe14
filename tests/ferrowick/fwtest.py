"""Helpers of the ferrowick black-box tests: run the program, read its fatal line."""
import ast
import os
import re
import subprocess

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
