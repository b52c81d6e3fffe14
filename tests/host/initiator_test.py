#!/usr/bin/python3
"""The NVMe-oF initiator through ferrowick nvmecli on the test host: start, restart, busy stop,
stop, and the host process folder check."""
import json
import os
import stat
import unittest

from hosttest import FAKE, HOST, add_target, log, run

NQN = "nqn.2023-01.io.quenby:vol1"
START = ["start", "--name", "vol1", "--traddr", "127.0.0.1", "--trsvcid", "4420", "--nqn", NQN]


def host_id():
    """The host's own /etc/nvme/hostid, which the driver reads through cat."""
    with open("/etc/nvme/hostid") as f:
        return f.read().strip()


class Initiator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        add_target(NQN, "4420", size_mb=16)

    def test_lifecycle(self):
        # The default host process folder is refused by the initiator.
        r = run("nvmecli", *START)
        self.assertEqual(r.rc, 1, r)
        f = r.fatal()
        self.assertEqual(f["msg"], "Failed to run initiator start command")
        self.assertIn("invalid host proc path /proc for initiator vol1, supported path is /host/proc", f["error"])
        self.assertEqual(log("nvme"), [])

        r = run("nvmecli", *HOST, *START)
        self.assertEqual(r.rc, 0, r)
        out = json.loads(r.out)
        self.assertEqual(list(out), ["controller_name", "endpoint", "namespace_name"])
        self.assertEqual(out["controller_name"], "nvme0")
        self.assertEqual(out["endpoint"], "/dev/quenby/vol1")
        ns = out["namespace_name"]
        self.assertRegex(ns, r"^loop\d+$")
        self.assertIn("create vol1 --table 0 32768 linear /dev/%s 0" % ns, log("dmsetup"))
        st = os.stat("/dev/quenby/vol1")
        self.assertTrue(stat.S_ISBLK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o660)
        self.assertEqual(st.st_gid, 6)
        self.assertEqual(st.st_rdev, os.stat("/dev/mapper/vol1").st_rdev)
        self.assertTrue(os.path.exists("/run/quenby-spdk.lock"))  # taken in the host's namespaces
        connects = [l for l in log("nvme") if l.startswith("connect ")]
        self.assertEqual(connects, ["connect -t tcp --nqn %s --ctrl-loss-tmo 30 --keep-alive-tmo 5 --reconnect-delay 2 "
                                    "-o json -I %s -q nqn.2014-08.org.nvmexpress:uuid:fake-host "
                                    "-a 127.0.0.1 -s 4420" % (NQN, host_id())])

        # A second start finds everything in place and connects nothing (the first one's blind stop
        # before starting was its only disconnect).
        disconnects = [l for l in log("nvme") if l.startswith("disconnect ")]
        self.assertEqual(disconnects, ["disconnect --nqn " + NQN])
        r = run("nvmecli", *HOST, *START)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(json.loads(r.out), out)
        self.assertEqual(len([l for l in log("nvme") if l.startswith("connect ")]), 1)
        self.assertEqual([l for l in log("nvme") if l.startswith("disconnect ")], disconnects)

        r = run("dmsetup", *HOST, "deps", "vol1")
        self.assertEqual((r.rc, r.out), (0, "Dependent devices: [%s]" % ns), r)

        # Busy: the linear device stays, and so do the endpoint and the connection.
        open(FAKE + "/dm-busy/vol1", "w").close()
        r = run("nvmecli", *HOST, "stop", "--name", "vol1", "--nqn", NQN)
        self.assertEqual(r.rc, 1, r)
        f = r.fatal()
        self.assertEqual(f["msg"], "Failed to run initiator stop command")
        self.assertIn("Device or resource busy", f["error"])
        self.assertTrue(os.path.exists("/dev/quenby/vol1"))
        self.assertEqual([l for l in log("nvme") if l.startswith("disconnect ")], disconnects)

        os.unlink(FAKE + "/dm-busy/vol1")
        r = run("nvmecli", *HOST, "stop", "--name", "vol1", "--nqn", NQN)
        self.assertEqual((r.rc, r.out), (0, ""), r)
        self.assertFalse(os.path.exists("/dev/quenby/vol1"))
        self.assertFalse(os.path.exists("/dev/mapper/vol1"))
        self.assertEqual(log("dmsetup")[-1], "remove vol1")
        self.assertEqual(log("nvme")[-1], "disconnect --nqn " + NQN)
        r = run("nvmecli", *HOST, "get")
        self.assertEqual((r.rc, json.loads(r.out)), (0, []), r)


if __name__ == "__main__":
    unittest.main(verbosity=2)
