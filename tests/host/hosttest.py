"""Helpers of the host tests, which run inside the container of run_in_host.sh: run ferrowick, read
its fatal line and the fakes' argument logs, and set up NVMe-oF targets of the fake nvme."""
import ast
import json
import os
import re
import subprocess

FAKE = "/run/fakehost"
HOST = ["--host-proc", "/host/proc"]
_FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')


def _binary():
    """ferrowick itself once its entry lists the host commands, else the host commands alone."""
    bindir = os.environ.get("QM_BIN_DIR", "")
    main = os.path.join(bindir, "ferrowick")
    if os.path.exists(main):
        help_text = subprocess.run([main, "--help"], capture_output=True, text=True).stdout
        if re.search(r"^\s+nvmecli\b", help_text, re.M):
            return main
    return os.path.join(bindir, "ferrowick_hostcmds")


BIN = _binary()


class Result:
    def __init__(self, proc):
        self.rc, self.out, self.err = proc.returncode, proc.stdout, proc.stderr

    def fatal(self):
        lines = [parse_line(l) for l in self.err.splitlines()]
        fatal = [l for l in lines if l.get("level") == "fatal"]
        assert len(fatal) == 1, "want one fatal line: %r" % self
        return fatal[0]

    def __repr__(self):
        return "rc=%s out=%r err=%r" % (self.rc, self.out, self.err)


def parse_line(line):
    return {k: ast.literal_eval(v) if v.startswith('"') else v for k, v in _FIELD.findall(line)}


def run(*args, timeout=120, env=None):
    full = dict(os.environ)
    full.update(env or {})
    return Result(subprocess.run([BIN, *args], capture_output=True, text=True, timeout=timeout, env=full))


def log(program):
    """The argument vectors a fake has seen, one text per call."""
    try:
        with open("%s/log/%s.log" % (FAKE, program)) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def add_target(nqn, port, size_mb=16, addr="127.0.0.1"):
    """An NVMe-oF target of the fake nvme, backed by an image file."""
    image = "%s/images/%s.img" % (FAKE, port)
    with open(image, "wb") as f:
        f.truncate(size_mb << 20)
    path = FAKE + "/nvme/targets.json"
    targets = []
    if os.path.exists(path):
        with open(path) as f:
            targets = json.load(f)
    targets.append({"traddr": addr, "trsvcid": port, "subnqn": nqn, "image": image})
    with open(path, "w") as f:
        json.dump(targets, f)
