#!/usr/bin/python3
"""The host commands on the test host: dmsetup, spdk-setup, spdk-tgt and the plain nvmecli
sub-commands, with the exact command lines the fakes saw."""
import json
import os
import signal
import time
import unittest

from hosttest import FAKE, HOST, add_target, log, run

NQN = "nqn.2023-01.io.quenby:vol2"


def images_loop():
    """A loop device on an image, made in the host through the fake nvme."""
    r = run("nvmecli", *HOST, "connect", "--traddr", "127.0.0.1", "--trsvcid", "4421", "--nqn", NQN)
    assert r.rc == 0, r
    with open(FAKE + "/nvme/controllers.json") as f:
        return json.load(f)[-1]["dev"]


class Dmsetup(unittest.TestCase):
    def test_commands(self):
        add_target(NQN, "4421", size_mb=8)
        loop = images_loop()
        table = "0 16384 linear %s 0" % loop
        for args in (["create", "--table", table, "lin1"], ["suspend", "--noflush", "--nolockfs", "lin1"],
                     ["resume", "lin1"], ["reload", "lin1", "--table", table], ["suspend", "lin1"],
                     ["remove", "--force", "--deferred", "lin1"]):
            r = run("dmsetup", *HOST, *args)
            self.assertEqual((r.rc, r.out), (0, ""), r)
        self.assertEqual(log("dmsetup"), [
            "create lin1 --table " + table,
            "suspend lin1 --noflush --nolockfs",
            "resume lin1",
            "reload lin1 --table " + table,
            "suspend lin1",
            "remove lin1 --force --deferred",
        ])
        r = run("dmsetup", *HOST, "create", "--table", table, "lin2")
        self.assertEqual(r.rc, 0, r)
        self.assertIn('msg="Creating device lin2 with table 0 16384 linear', r.err)
        r = run("dmsetup", *HOST, "deps", "lin2")
        self.assertEqual((r.rc, r.out), (0, "Dependent devices: [%s]" % os.path.basename(loop)), r)
        self.assertEqual(run("dmsetup", *HOST, "remove", "lin2").rc, 0)

    def test_failures(self):
        r = run("dmsetup", *HOST, "resume")
        self.assertEqual((r.rc, r.fatal()["msg"], r.fatal()["error"]), (1, "Failed to resume device ", "device name is required"))
        r = run("dmsetup", *HOST, "reload", "--table", "0 1 linear /dev/x 0", "missing")
        f = r.fatal()
        self.assertEqual(f["msg"], "Failed to reload device missing with table 0 1 linear /dev/x 0")
        self.assertIn("Device missing not found", f["error"])
        self.assertRegex(f["error"], r"^failed to execute: \S+nsenter \[nsenter --mount=/host/proc/\d+/ns/mnt "
                                     r"--ipc=/host/proc/\d+/ns/ipc --net=/host/proc/\d+/ns/net dmsetup reload missing")
        r = run("dmsetup", *HOST, "remove", "missing")
        self.assertEqual(r.fatal()["msg"], "Failed to remove device missing")
        # Without nsenter the executor's error comes before the name check.
        r = run("dmsetup", "resume", env={"PATH": "/nonexistent"})
        self.assertTrue(r.fatal()["error"].startswith("cannot find nsenter for namespace switching"), r)
        r = run("dmsetup", *HOST, "create", "lin3")
        self.assertEqual(r.rc, 1, r)
        self.assertNotIn("create lin3", " ".join(log("dmsetup")))


class SpdkSetup(unittest.TestCase):
    def test_bind_unbind_and_status(self):
        addr = "0000:00:04.0"
        self.assertEqual(run("spdk-setup", *HOST, "bind", "--device-driver", "vfio-pci", addr).out, "")
        self.assertEqual(run("setup", *HOST, "bind", "--device-driver", "", addr).rc, 0)
        self.assertEqual(run("setup", *HOST, "unbind", addr).rc, 0)
        refused = run("setup", *HOST, "bind", addr)
        self.assertEqual(refused.rc, 1, refused)
        self.assertEqual(log("setup"), [
            "PCI_ALLOWED=%s DRIVER_OVERRIDE=vfio-pci ARGS=" % addr,
            "PCI_ALLOWED=%s DRIVER_OVERRIDE=<unset> ARGS=" % addr,
            "PCI_ALLOWED=<unset> DRIVER_OVERRIDE=<unset> ARGS=unbind " + addr,
        ])
        r = run("setup", *HOST, "disk-driver", addr)
        self.assertEqual((r.rc, r.out), (0, '{"driver": "nvme"}\n'), r)
        r = run("setup", *HOST, "disk-status", addr)
        self.assertEqual(r.out, '{"Bdf":"%s","Type":"NVMe","Driver":"nvme","Vendor":"0x1b36","Numa":"0",'
                                '"Device":"0x0010","BlockDevices":"nvme0n1"}\n' % addr, r)
        r = run("setup", *HOST, "unbind")
        self.assertEqual((r.fatal()["msg"], r.fatal()["error"]), ("Failed to unbind device ", "device address is empty"))


class SpdkTgt(unittest.TestCase):
    def test_start_timeout_and_running_target(self):
        # Refused without the flag on the command line, whatever SPDK_DIR holds.
        r = run("tgt", env={"SPDK_DIR": "/usr/src/spdk/build/bin"})
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(log("spdk_tgt"), [])

        started = time.monotonic()
        r = run("spdk-tgt", "--spdk-dir", "/usr/src/spdk/build/bin", "--opts=-m", "--opts", "0x1", "--timeout", "2")
        self.assertGreaterEqual(time.monotonic() - started, 2)
        self.assertEqual(r.rc, 1, r)
        f = r.fatal()
        self.assertEqual(f["msg"], "Failed to run spdk-tgt start command")
        self.assertRegex(f["error"], r"^timeout executing: \S+nsenter \[nsenter --mount=/proc/\d+/ns/mnt --ipc=/proc/\d+/ns/ipc "
                                     r"--net=/proc/\d+/ns/net sh -c /usr/src/spdk/build/bin/spdk_tgt  -m 0x1\]$")
        # The target was left running and answers on its socket.
        for _ in range(200):
            if os.path.exists("/var/tmp/spdk.sock") and os.path.exists(FAKE + "/spdk_tgt.pid"):
                break
            time.sleep(0.05)
        with open(FAKE + "/spdk_tgt.pid") as f:
            pid = int(f.read())
        os.kill(pid, 0)
        self.assertEqual(log("spdk_tgt"), ["-m 0x1"])

        started = time.monotonic()
        r = run("tgt", "--spdk-dir", "/usr/src/spdk/build/bin", "--opts", "--other")
        self.assertEqual((r.rc, r.out), (0, ""), r)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(log("spdk_tgt"), ["-m 0x1"])
        os.kill(pid, signal.SIGKILL)


class NvmeCli(unittest.TestCase):
    def test_plain_commands(self):
        nqn = "nqn.2023-01.io.quenby:vol3"
        add_target(nqn, "4430", size_mb=4)
        r = run("nvmecli", *HOST, "discover", "--traddr", "127.0.0.1", "--trsvcid", "4430")
        self.assertEqual((r.rc, r.out), (0, '{\n\t"subnqn": "%s"\n}\n' % nqn), r)
        r = run("nvmecli", *HOST, "connect", "--traddr", "127.0.0.1", "--trsvcid", "4430", "--nqn", nqn)
        self.assertEqual(r.rc, 0, r)
        ctrl = json.loads(r.out)["controllerName"]
        # Connected already: the same controller, no second connect.
        r = run("nvmecli", *HOST, "connect", "--traddr", "127.0.0.1", "--trsvcid", "4430", "--nqn", nqn)
        self.assertEqual(json.loads(r.out), {"controllerName": ctrl})
        self.assertEqual(len([l for l in log("nvme") if l.startswith("connect ") and nqn in l]), 1)

        r = run("nvmecli", *HOST, "get", "--trsvcid", "4430", "--nqn", nqn)
        devices = json.loads(r.out)
        self.assertEqual(len(devices), 1, r)
        self.assertEqual(list(devices[0]), ["Subsystem", "SubsystemNQN", "Controllers", "Namespaces"])
        self.assertEqual(devices[0]["Controllers"][0]["Controller"], ctrl)
        dev = "/dev/" + devices[0]["Namespaces"][0]["NameSpace"]

        r = run("nvmecli", *HOST, "flush", "--namespace-id", "1", dev)
        self.assertEqual((r.rc, r.out), (0, '"NVMe Flush: success\\n"\n'), r)
        self.assertEqual(log("nvme")[-1], "flush %s -o json -n 1" % dev)
        r = run("nvmecli", *HOST, "flush")
        self.assertEqual((r.fatal()["msg"], r.fatal()["error"]), ("Failed to run nvme-cli flush command", "device path is required"))

        r = run("nvmecli", *HOST, "disconnect", nqn)
        self.assertEqual((r.rc, r.out), (0, ""), r)
        self.assertEqual(log("nvme")[-1], "disconnect --nqn " + nqn)
        r = run("nvmecli", *HOST, "discover", "--traddr", "127.0.0.1", "--trsvcid", "4999")
        self.assertEqual(r.fatal()["msg"], "Failed to run nvme-cli discover command")


if __name__ == "__main__":
    unittest.main(verbosity=2)
