#!/usr/bin/python3
"""End-to-end tests of the quillmere command line, the manager's phases, signals and HTTP API.

Runs inside its own mount and network namespace (unshare -m -n): port 8080 and the service
account folder are private to this test. The manager runs as quillmere_manager_stub, whose
cluster-facing phases are stand-ins steered by STUB_* variables.
"""
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ["QM_BIN_DIR"]
QUILLMERE = os.path.join(BIN, "quillmere")
STUB = os.path.join(BIN, "quillmere_manager_stub")
ARCHIVE = "fieldpack_0b5c2f7e_2024-05-01T09-30-00Z.zip"
FOLDER = ARCHIVE[:-4]


def setUpModule():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # The service account folder of a pod, private to this mount namespace.
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)


def run(args, env=None, home=None):
    e = {"PATH": os.environ["PATH"], "HOME": home or tempfile.gettempdir()}
    if "ASAN_OPTIONS" in os.environ:
        e["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
    e.update(env or {})
    return subprocess.run(args, env=e, capture_output=True, text=True, timeout=60)


def request(method, path, body=None, headers=None, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=timeout)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r, data


def status():
    r, data = request("GET", "/status")
    assert r.status == 200, (r.status, data)
    return json.loads(data)


def make_zip(path, size=16):
    d = tempfile.mkdtemp()
    with open(os.path.join(d, "f"), "wb") as f:
        f.write(os.urandom(size))
    subprocess.run(["zip", "-q", "-0", path, "f"], cwd=d, check=True)
    shutil.rmtree(d)


class Manager:
    """One stub manager process with its own output folder."""

    def __init__(self, env=None, args=None, preexec=None):
        self.dir = tempfile.mkdtemp(prefix="mcore-e2e-")
        self.out = os.path.join(self.dir, "out")
        e = {
            "PATH": os.environ["PATH"],
            "HOME": self.dir,
            "FIELDPACK_TARGET_NAMESPACES": "ns1",
            "FIELDPACK_NAME": "b",
            "FIELDPACK_MANAGER_POD_IP": "127.0.0.1",
            "FIELDPACK_IMAGE": "img",
            "FIELDPACK_IMAGE_PULL_POLICY": "IfNotPresent",
            "FIELDPACK_OUTPUT_DIR": self.out,
        }
        if "ASAN_OPTIONS" in os.environ:
            e["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
        e.update(env or {})
        self.stdout = open(os.path.join(self.dir, "stdout"), "w+")
        self.stderr = open(os.path.join(self.dir, "stderr"), "w+")
        self.proc = subprocess.Popen([STUB, "manager"] + (args or []), env=e, stdout=self.stdout, stderr=self.stderr,
                                     preexec_fn=preexec)
        deadline = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.time() > deadline:
                    raise AssertionError("manager did not start: " + self.output())
                time.sleep(0.05)

    def output(self):
        self.stdout.flush()
        with open(self.stdout.name) as f:
            return f.read()

    def wait_for(self, pred, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            s = status()
            if pred(s):
                return s
            time.sleep(0.05)
        raise AssertionError("status never matched; last: %r\n%s" % (status(), self.output()))

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # The port must be free again before the next manager starts.
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
                time.sleep(0.05)
            except OSError:
                break
        self.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class CommandLine(unittest.TestCase):
    def test_version(self):
        r = run([QUILLMERE, "version"])
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^[^\s()]+ \([^\s()]+\)\n$")
        self.assertEqual(r.stderr, "")

    def test_help(self):
        for args in ([], ["--help"], ["help"], ["-h"]):
            r = run([QUILLMERE] + args)
            self.assertEqual(r.returncode, 0, args)
            self.assertTrue(r.stdout.startswith("Fieldpack utilities\n\nUsage:\n  quillmere [command]\n"), r.stdout)
            self.assertIn("\n  manager     Quillmere manager\n", r.stdout)
            self.assertIn("\n  version     Get application version\n", r.stdout)
            self.assertIn("      --config string   config file (default is $HOME/.fieldpack-utils.yaml)\n", r.stdout)
        r = run([QUILLMERE, "manager", "--help"])
        self.assertIn("- Logs of each node.\n\nUsage:\n  quillmere manager [flags]\n", r.stdout)
        self.assertIn("--node-timeout duration", r.stdout)
        self.assertIn("Global Flags:", r.stdout)

    def test_bad_command_lines(self):
        cases = [
            (["foo"], 'Error: unknown command "foo" for "quillmere"'),
            (["manager", "--node-timeout=5x"], 'Error: invalid argument "5x" for "--node-timeout" flag: '),
            (["manager", "--node-timeout"], "Error: flag needs an argument: --node-timeout"),
            (["manager", "--bogus"], "Error: unknown flag: --bogus"),
            (["version", "--debug=maybe"], 'Error: invalid argument "maybe" for "--debug" flag'),
            (["manager", "--namespaces", 'a"b'], "Error: invalid argument"),
        ]
        for args, want in cases:
            r = run([QUILLMERE] + args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(r.stdout, "", args)
            # The parser's report, then the program's own line.
            self.assertEqual(r.stderr.count(want), 2, (args, r.stderr))
            self.assertTrue(r.stderr.splitlines()[-1].startswith(want), (args, r.stderr))

    def test_manager_without_namespace(self):
        for env in ({}, {"FIELDPACK_TARGET_NAMESPACES": ""}):
            r = run([QUILLMERE, "manager"], env=env)
            self.assertEqual(r.returncode, 1)
            self.assertIn('level=error msg="Failed to run phase init: namespace is not specified"', r.stdout)
            self.assertEqual(r.stderr, "namespace is not specified\n")
        # The first check wins over the name check; a given namespace moves on to the next check.
        r = run([QUILLMERE, "manager", "--namespaces", "a"])
        self.assertEqual(r.stderr, "fieldpack name is not specified\n")
        r = run([QUILLMERE, "manager", "--namespaces", "a", "--bundlename", "b", "--manager-pod-ip", "1.2.3.4",
                 "--image-name", "i"], env={"FIELDPACK_TARGET_NAMESPACES": "", "FIELDPACK_IMAGE_PULL_POLICY": ""})
        self.assertEqual(r.stderr, "image pull policy is not specified\n")

    def test_config_file(self):
        home = tempfile.mkdtemp()
        try:
            r = run([QUILLMERE, "version"], home=home)
            self.assertEqual(r.stderr, "")
            path = os.path.join(home, ".fieldpack-utils.yaml")
            with open(path, "w") as f:
                f.write("debug: true\nnamespaces: [x]\n")
            r = run([QUILLMERE, "version"], home=home)
            self.assertEqual(r.stderr, "Using config file: %s\n" % path)
            # Help output runs no command; nothing is taken from the file.
            r = run([QUILLMERE, "--help"], home=home)
            self.assertEqual(r.stderr, "")
            r = run([QUILLMERE, "manager"], home=home)
            self.assertEqual(r.stderr, "Using config file: %s\nnamespace is not specified\n" % path)
            with open(path, "w") as f:
                f.write("a: [unclosed\n")
            r = run([QUILLMERE, "version"], home=home)
            self.assertEqual(r.stderr, "")
            other = os.path.join(home, "cfg.json")
            with open(other, "w") as f:
                f.write('{"a": 1}')
            r = run([QUILLMERE, "version", "--config", other], home=home)
            self.assertEqual(r.stderr, "Using config file: %s\n" % other)
            r = run([QUILLMERE, "version", "--config", os.path.join(home, "missing.yaml")], home=home)
            self.assertEqual(r.stderr, "")
        finally:
            shutil.rmtree(home)

    def test_log_threshold(self):
        # The state store's debug line shows whether the threshold is debug or lower.
        cases = [([], {}, False), (["--debug"], {}, True), (["--trace"], {}, True), ([], {"FIELDPACK_DEBUG": "T"}, True),
                 ([], {"FIELDPACK_DEBUG": "yes"}, False), (["--debug=false"], {"FIELDPACK_DEBUG": "1"}, False)]
        for args, env, want in cases:
            m = Manager(env=env, args=args)
            try:
                m.wait_for(lambda s: s["Phase"] == "done")
                out = m.output()
                self.assertEqual("Create a local state store. (default/b)" in out, want, (args, env, out))
                self.assertIn('level=info msg="Running phase init"', out)
            finally:
                m.stop()

    def test_pod_namespace(self):
        sa = "/var/run/secrets/kubernetes.io/serviceaccount"
        os.makedirs(sa, exist_ok=True)
        try:
            with open(sa + "/namespace", "w") as f:
                f.write("  from-file\n")
            for env, want in (({}, "from-file"), ({"POD_NAMESPACE": "from-env"}, "from-env"),
                              ({"POD_NAMESPACE": ""}, "from-file")):
                m = Manager(env=env, args=["--debug"])
                try:
                    m.wait_for(lambda s: s["Phase"] == "done")
                    self.assertIn("Create a local state store. (%s/b)" % want, m.output())
                finally:
                    m.stop()
        finally:
            shutil.rmtree("/var/run/secrets")


class Run(unittest.TestCase):
    def test_full_run(self):
        m = Manager(env={"STUB_CLUSTER_SLEEP": "2", "STUB_NODES": "node-1", "STUB_PROM_FAIL": "failed to get alerts"})
        try:
            s = m.wait_for(lambda s: s["Phase"] == "cluster bundle")
            self.assertEqual(s, {"Phase": "cluster bundle", "Error": False, "ErrorMessage": "", "Progress": 16,
                                 "FileName": "", "FileSize": 0})
            r, body = request("GET", "/bundle")
            self.assertEqual(r.status, 404)
            self.assertTrue(json.loads(body)["errors"][0].startswith("fail to open bundle file: "), body)

            m.wait_for(lambda s: s["Phase"] == "node bundle")
            # Before packing the name is known but the archive is not there yet.
            r, body = request("GET", "/bundle")
            self.assertEqual(r.status, 404)
            self.assertTrue(json.loads(body)["errors"][0].startswith("fail to open bundle file: open "), body)

            r, body = request("POST", "/nodes/node-1", body=b"this is not a zip archive")
            self.assertEqual(r.status, 400)
            node_file = os.path.join(m.out, "bundle", "nodes", "node-1.zip")
            self.assertEqual(body.decode(), json.dumps(
                {"errors": ["fail to verify file %s: zip: not a valid zip file" % node_file]}, separators=(",", ":")))
            self.assertTrue(os.path.exists(node_file))
            time.sleep(0.3)
            self.assertEqual(status()["Phase"], "node bundle")

            z = os.path.join(m.dir, "node.zip")
            make_zip(z)
            with open(z, "rb") as f:
                r, body = request("POST", "/nodes/node-1", body=f.read())
            self.assertEqual((r.status, body), (201, b""))

            s = m.wait_for(lambda s: s["Phase"] == "done")
            path = os.path.join(m.out, ARCHIVE)
            size = os.path.getsize(path)
            r, raw = request("GET", "/status")
            self.assertEqual(r.getheader("Content-Type"), "application/json")
            self.assertEqual(raw.decode(), '{"Phase":"done","Error":false,"ErrorMessage":"","Progress":100,'
                                           '"FileName":"%s","FileSize":%d}\n' % (ARCHIVE, size))

            r, body = request("GET", "/bundle")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.getheader("Content-Type"), "application/zip")
            self.assertEqual(r.getheader("Content-Length"), str(size))
            self.assertEqual(r.getheader("Content-Disposition"), "attachment; filename=" + ARCHIVE)
            with open(path, "rb") as f:
                self.assertEqual(body, f.read())
            names = subprocess.run(["unzip", "-Z1", path], capture_output=True, text=True, check=True).stdout.split()
            self.assertIn(FOLDER + "/metadata.yaml", names)
            self.assertIn(FOLDER + "/nodes/node-1.zip", names)
            self.assertFalse(os.path.exists(os.path.join(m.out, "bundle")))

            out = m.output()
            self.assertIn("Failed to run optionalPhases prometheus bundle: failed to get alerts, but error is skiped", out)
            self.assertIn("Succeed to run phase package. Progress (83).", out)
            self.assertNotIn("Succeed to run phase prometheus bundle", out)
            self.assertIn("Fieldpack %s ready to download" % path, out)

            m.signal(signal.SIGTERM)
            self.assertEqual(m.wait(), 0)
        finally:
            m.stop()

    def test_missing_zip(self):
        m = Manager(env={"PATH": "/nonexistent", "STUB_NODES": "n1", "STUB_NODE_TIMEOUT": "0"})
        try:
            s = m.wait_for(lambda s: s["Error"])
            self.assertEqual(s["Phase"], "package")
            self.assertEqual(s["Progress"], 66)
            self.assertEqual(s["ErrorMessage"],
                             'fail to compress bundle: exec: "zip": executable file not found in $PATH')
            self.assertTrue(os.path.isdir(os.path.join(m.out, FOLDER)))
            self.assertFalse(os.path.exists(os.path.join(m.out, "bundle")))
            self.assertIn("Failed to run postPhases package: fail to compress bundle: ", m.output())
            # The API keeps serving after a failed phase.
            r, body = request("GET", "/bundle")
            self.assertEqual(r.status, 404)
            m.signal(signal.SIGINT)
            self.assertEqual(m.wait(), 0)
        finally:
            m.stop()

    def test_required_phase_fails(self):
        m = Manager(env={"STUB_CLUSTER_FAIL": "cannot get deployed namespace: boom"})
        try:
            s = m.wait_for(lambda s: s["Error"])
            self.assertEqual(s, {"Phase": "cluster bundle", "Error": True, "Progress": 16, "FileName": "", "FileSize": 0,
                                 "ErrorMessage": "fail to generate cluster bundle: cannot get deployed namespace: boom"})
            m.signal(signal.SIGTERM)
            self.assertEqual(m.wait(), 0)
            self.assertIn('msg="Failed to run requiredPhases cluster bundle: fail to generate cluster bundle: ', m.output())
        finally:
            m.stop()

    def test_two_signals_during_a_phase(self):
        m = Manager(env={"STUB_CLUSTER_SLEEP": "60"})
        try:
            m.wait_for(lambda s: s["Phase"] == "cluster bundle")
            m.signal(signal.SIGINT)
            time.sleep(0.3)
            self.assertIsNone(m.proc.poll())
            m.signal(signal.SIGTERM)
            self.assertEqual(m.wait(timeout=5), 1)
        finally:
            m.stop()

    def test_one_signal_during_the_phases(self):
        # The phases run to their end, then the manager ends with 0 without another signal.
        m = Manager(env={"STUB_CLUSTER_SLEEP": "2"})
        try:
            m.wait_for(lambda s: s["Phase"] == "cluster bundle")
            m.signal(signal.SIGTERM)
            self.assertEqual(m.wait(timeout=30), 0)
            out = m.output()
            self.assertIn('level=error msg="Failed to collect node bundles" error="no nodes are found"', out)
            self.assertIn("ready to download", out)
        finally:
            m.stop()

    def test_status_while_nodes_lock_is_held(self):
        m = Manager(env={"STUB_NODES": "n1", "STUB_HOLD_LOCK": "4"})
        try:
            m.wait_for(lambda s: s["Phase"] == "node bundle")
            z = os.path.join(m.dir, "n1.zip")
            make_zip(z)
            up = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + z,
                                   "http://127.0.0.1:8080/nodes/n1"], stdout=subprocess.PIPE, text=True)
            t0 = time.time()
            for _ in range(5):
                r, _ = request("GET", "/status", timeout=2)
                self.assertEqual(r.status, 200)
            self.assertLess(time.time() - t0, 2)
            self.assertIsNone(up.poll())  # the upload waits for the node lock
            self.assertEqual(up.communicate(timeout=30)[0], "201")
            m.wait_for(lambda s: s["Phase"] == "done")
            self.assertIn("All node bundles are received.", m.output())
        finally:
            m.stop()


class Router(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.m = Manager(env={"STUB_NODES": "node-1", "STUB_NODE_TIMEOUT": "600"})
        cls.m.wait_for(lambda s: s["Phase"] == "node bundle")
        cls.nodes = os.path.join(cls.m.out, "bundle", "nodes")

    @classmethod
    def tearDownClass(cls):
        cls.m.stop()

    def curl(self, *args):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url} %{size_download}",
                            "--path-as-is"] + list(args), capture_output=True, text=True, timeout=120)
        return r.stdout

    def test_routes(self):
        u = "http://127.0.0.1:8080"
        cases = [
            (["%s//status" % u], "301 %s/status 0" % u),
            (["%s/./status?x=1" % u], "301 %s/status?x=1 0" % u),
            (["%s/nodes/../status" % u], "301 %s/status 0" % u),
            (["%s/status/" % u], "404  19"),
            (["%s/other" % u], "404  19"),
            (["%s/nodes/x" % u], "405  0"),
            (["-X", "POST", "%s/status" % u], "405  0"),
            (["-X", "POST", "%s/nodes/" % u], "404  19"),
            (["-X", "POST", "%s/nodes/a/b" % u], "404  19"),
            (["-X", "POST", "%s/nodes/%%zz" % u], "400  15"),
            (["-X", "HEAD", "%s/status" % u], "405  0"),
        ]
        for args, want in cases:
            self.assertEqual(self.curl(*args), want, args)
        r, body = request("GET", "/other")
        self.assertEqual(body, b"404 page not found\n")
        self.assertEqual(r.getheader("Content-Type"), "text/plain; charset=utf-8")
        r, body = request("GET", "/nodes/x")
        self.assertEqual((r.status, body), (405, b""))

    def test_encoded_node_name(self):
        z = os.path.join(self.m.dir, "enc.zip")
        make_zip(z)
        self.assertEqual(self.curl("--data-binary", "@" + z, "http://127.0.0.1:8080/nodes/a%2Fb"), "201  0")
        self.assertTrue(os.path.exists(os.path.join(self.nodes, "a%2Fb.zip")))
        self.assertIn('msg="Complete an unknown node a%2Fb"', self.m.output())
        # Bytes that are not valid in a path are used in their encoded form.
        self.assertEqual(self.curl("--data-binary", "@" + z, 'http://127.0.0.1:8080/nodes/q"x'), "201  0")
        self.assertTrue(os.path.exists(os.path.join(self.nodes, "q%22x.zip")))

    def test_large_chunked_upload(self):
        src = os.path.join(self.m.dir, "big.zip")
        make_zip(src, size=300 << 20)
        want = hashlib.sha256(open(src, "rb").read()).hexdigest()
        got = self.curl("-H", "Transfer-Encoding: chunked", "--data-binary", "@" + src,
                        "http://127.0.0.1:8080/nodes/big")
        self.assertEqual(got, "201  0")
        stored = os.path.join(self.nodes, "big.zip")
        self.assertEqual(hashlib.sha256(open(stored, "rb").read()).hexdigest(), want)
        os.unlink(src)
        os.unlink(stored)

    def test_memory_stays_flat_for_a_1gib_upload(self):
        pid = self.m.proc.pid

        def hwm():
            for line in open("/proc/%d/status" % pid):
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        before = hwm()
        feed = subprocess.Popen(["head", "-c", str(1 << 30), "/dev/zero"], stdout=subprocess.PIPE)
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-T", "-",
                            "-X", "POST", "http://127.0.0.1:8080/nodes/huge"],
                           stdin=feed.stdout, capture_output=True, text=True, timeout=240)
        feed.wait()
        self.assertEqual(r.stdout, "400")  # zeros are no zip archive
        stored = os.path.join(self.nodes, "huge.zip")
        self.assertEqual(os.path.getsize(stored), 1 << 30)
        os.unlink(stored)
        self.assertLess(hwm() - before, 64 << 20)

    def test_header_limit(self):
        r, _ = request("GET", "/status", headers={"X-Big": "a" * (900 << 10)})
        self.assertEqual(r.status, 200)
        r, body = request("GET", "/status", headers={"X-Big": "a" * (2 << 20)})
        self.assertEqual(r.status, 431)

    def test_keep_alive_and_bad_request(self):
        c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
        for _ in range(3):
            c.request("GET", "/status")
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            r.read()
        # A body left unread by the handler does not spoil the next request.
        c.request("POST", "/status", body=b"x" * 1000)
        r = c.getresponse()
        self.assertEqual(r.status, 405)
        r.read()
        c.request("GET", "/status")
        self.assertEqual(c.getresponse().status, 200)
        c.close()
        s = socket.create_connection(("127.0.0.1", 8080))
        s.sendall(b"NOT HTTP\r\n\r\n")
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 400 Bad Request"))
        s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
