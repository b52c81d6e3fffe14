"""ferrowick without an SPDK target: every sub-command fails through its own fatal line, the
parser's rejections through the entry's line, and the help lists the commands."""
import unittest

import fwtest
from fwtest import run

# Every SPDK sub-command with the flags its parser requires, and its fatal text.
SUBCOMMANDS = [
    (["bdev", "get"], "Failed to run get bdev command"),
    (["bdev-aio", "create", "-f", "/dev/x", "-n", "x"], "Failed to run create bdev aio command"),
    (["aio", "delete", "x"], "Failed to run delete bdev aio command"),
    (["aio", "get"], "Failed to run get bdev aio command"),
    (["bdev-virtio", "attach", "--trtype", "user", "--traddr", "/s", "--dev-type", "blk"],
     "Failed to run attach bdev virtio command"),
    (["virtio", "detach", "v"], "Failed to run detach bdev virtio command"),
    (["bdev-lvstore", "create", "--bdev-name", "b", "--lvs-name", "l"], "Failed to run create bdev lvstore command"),
    (["lvs", "delete", "--lvs-name", "l"], "Failed to run delete bdev lvstore command"),
    (["lvs", "get"], "Failed to run get bdev lvstore command"),
    (["lvs", "rename", "--old-name", "a", "--new-name", "b"], "Failed to run rename bdev lvstore command"),
    (["lvs", "list-lvols"], "Failed to run list lvol command"),
    (["bdev-lvol", "create", "--lvol-name", "v", "--size", "1"], "Failed to run create bdev lvol command"),
    (["lvol", "delete", "--alias", "s/v"], "Failed to run delete bdev lvol command"),
    (["lvol", "get"], "Failed to run get bdev lvol command"),
    (["lvol", "snapshot", "--snapshot-name", "s", "--xattr", "bad"], "Failed to run snapshot bdev lvol command"),
    (["lvol", "clone", "--snapshot", "s", "--clone-name", "c"], "Failed to run clone bdev lvol command"),
    (["lvol", "clone-bdev", "--clone-name", "c"], "Failed to run clone bdev command"),
    (["lvol", "set-parent", "--lvol", "a", "--parent", "b"], "Failed to run set parent bdev lvol command"),
    (["lvol", "decouple"], "Failed to run decouple parent bdev lvol command"),
    (["lvol", "detach"], "Failed to run detach parent bdev lvol command"),
    (["lvol", "resize", "--size-in-mib", "1"], "Failed to run resize bdev lvol command"),
    (["lvol", "shallow-copy-start", "--dst-bdev-name", "d"], "Failed to run start shallow copy bdev lvol command"),
    (["lvol", "range-shallow-copy-start", "--dst-bdev-name", "d"],
     "Failed to run start range shallow copy bdev lvol command"),
    (["lvol", "shallow-copy-check", "--operation-id", "1"], "Failed to run check shallow copy bdev lvol command"),
    (["lvol", "set-xattr"], "Failed to run set bdev lvol xattr command"),
    (["lvol", "get-xattr"], "Failed to run get bdev lvol xattr command"),
    (["lvol", "get-fragmap"], "Failed to run get lvol get fragmap command"),
    # The checks of rename and the checksum sub-commands come after the client is opened.
    (["lvol", "rename", "--old-name", "a", "--new-name", "a"], "Failed to run rename bdev lvol command"),
    (["lvol", "register-snapshot-checksum"], "Failed to run register snapshot checksum command"),
    (["lvol", "register-range-checksums"], "Failed to run register range checksums command"),
    (["lvol", "get-snapshot-checksum"], "Failed to run get snapshot checksum command"),
    (["lvol", "get-range-checksums"], "Failed to run get range checksums command"),
    (["lvol", "stop-snapshot-checksum"], "Failed to run stop snapshot checksum command"),
    (["bdev-nvme", "controller-attach", "--name", "n", "--traddr", "1.2.3.4"],
     "Failed to run attach nvme controller command"),
    (["nvme", "controller-detach", "n"], "Failed to run detach nvme controller command"),
    (["nvme", "controller-get"], "Failed to run get nvme controller command"),
    (["nvme", "get"], "Failed to run get nvme controller command"),
    (["nvme", "option-set"], "Failed to run set nvme options command"),
    (["bdev-raid", "create", "-n", "r", "-b", "a"], "Failed to run create bdev raid command"),
    (["raid", "delete", "r"], "Failed to run delete bdev raid command"),
    (["raid", "get"], "Failed to run get bdev raid command"),
    (["raid", "remove-base-bdev", "b"], "Failed to run remove base bdev from raid command"),
    (["raid", "grow-base-bdev", "--raid-name", "r", "--base-name", "b"], "Failed to run grow base bdev to raid command"),
    (["nvme-of", "transport-create"], "Failed to run create nvmf transport command"),
    (["nvmf", "transport-get"], "Failed to run get nvmf transports command"),
    (["nvmf", "subsystem-create", "nqn.x"], "Failed to run create nvmf subsystem command"),
    (["nvmf", "subsystem-delete", "nqn.x"], "Failed to run delete nvmf subsystem command"),
    (["nvmf", "subsystem-get"], "Failed to run get nvmf subsystems command"),
    (["nvmf", "ns-add", "--nqn", "q", "--bdev-name", "b"], "Failed to run add nvmf subsystem namespace command"),
    (["nvmf", "ns-remove", "--nqn", "q", "--nsid", "1"], "Failed to run remove nvmf subsystem namespace command"),
    (["nvmf", "ns-get", "--nqn", "q"], "Failed to run get nvmf subsystem namespaces command"),
    (["nvmf", "listener-add", "--nqn", "q", "--traddr", "1.2.3.4", "--trsvcid", "4420"],
     "Failed to run add nvmf subsystem listener command"),
    (["nvmf", "listener-remove", "--nqn", "q", "--traddr", "1.2.3.4", "--trsvcid", "4420"],
     "Failed to run remove nvmf subsystem listener command"),
    (["nvmf", "listener-get", "q"], "Failed to run get nvmf subsystem listeners command"),
    (["log", "set-flag", "f"], "Failed to run set log flag command"),
    (["log", "clear-flag", "f"], "Failed to run clear log flag command"),
    (["log", "get-flags"], "Failed to run get log flags command"),
    (["log", "set-level", "ERROR"], "Failed to run set log level command"),
    (["log", "get-level"], "Failed to run get log level command"),
    (["log", "set-print-level", "ERROR"], "Failed to run set log print level command"),
    (["log", "get-print-level"], "Failed to run get log print level command"),
    (["ublk", "create-target"], "Failed to run UblkCreateTargetCmd"),
    (["ublk", "destroy-target"], "Failed to run UblkDestroyTargetCmd"),
    (["ublk", "get-disks"], "Failed to run UblkGetDisksCmd"),
    (["ublk", "start-disk", "--bdev-name", "b", "--ublk-id", "1"], "Failed to run UblkStartDiskCmd"),
    (["ublk", "recover-disk", "--bdev-name", "b", "--ublk-id", "1"], "Failed to run UblkRecoverDiskCmd"),
    (["ublk", "stop-disk", "--ublk-id", "1"], "Failed to run UblkStopDiskCmd"),
    (["device", "add", "/dev/sdb"], "Failed to run add device command"),
    (["device", "delete", "/dev/sdb"], "Failed to run delete device command"),
    (["expose", "start", "--nqn", "q", "--bdev-name", "b", "--ip", "127.0.0.1", "--port", "4420"],
     "Failed to run start expose command"),
    (["expose", "stop", "--nqn", "q"], "Failed to run stop expose command"),
]

COMMANDS = ["bdev", "bdev-aio, aio", "bdev-virtio, virtio", "bdev-lvstore, lvs", "bdev-lvol, lvol",
            "bdev-nvme, nvme", "bdev-raid, raid", "nvme-of, nvmf", "log", "ublk", "device", "expose", "nvmecli",
            "dmsetup", "spdk-tgt, tgt", "spdk-setup, setup"]

GROUPS = {
    "bdev": ["get"],
    "aio": ["create", "delete", "get"],
    "virtio": ["attach", "detach"],
    "lvs": ["create", "delete", "get", "rename", "list-lvols"],
    "lvol": ["create", "delete", "get", "snapshot", "clone", "clone-bdev", "set-parent", "decouple", "detach",
             "resize", "shallow-copy-start", "range-shallow-copy-start", "shallow-copy-check", "set-xattr",
             "get-xattr", "get-fragmap", "rename", "register-snapshot-checksum", "register-range-checksums",
             "get-snapshot-checksum", "get-range-checksums", "stop-snapshot-checksum"],
    "nvme": ["controller-attach", "controller-detach", "controller-get", "get", "option-set"],
    "raid": ["create", "delete", "get", "remove-base-bdev", "grow-base-bdev"],
    "nvmf": ["transport-create", "transport-get", "subsystem-create", "subsystem-delete", "subsystem-get", "ns-add",
             "ns-remove", "ns-get", "listener-add", "listener-remove", "listener-get"],
    "log": ["set-flag", "clear-flag", "get-flags", "set-level", "get-level", "set-print-level", "get-print-level"],
    "ublk": ["create-target", "destroy-target", "get-disks", "start-disk", "recover-disk", "stop-disk"],
    "device": ["add", "delete"],
    "expose": ["start", "stop"],
}


def listed_commands(help_text):
    """The command names of a help text's COMMANDS section, with their aliases."""
    section = help_text.split("COMMANDS:\n", 1)[1].split("\n\n", 1)[0]
    return [l.strip().split("  ")[0] for l in section.splitlines()]


class NoTarget(unittest.TestCase):
    def setUp(self):
        self.assertTrue(fwtest.in_private_var_tmp(), "run inside a mount namespace with a private /var/tmp")

    def test_every_subcommand_fails_with_its_own_text_and_the_socket_error(self):
        for args, text in SUBCOMMANDS:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.rc, 1, r)
                self.assertEqual(r.out, "", r)
                fatal = r.fatal()
                self.assertEqual(fatal["msg"], text, r)
                self.assertTrue(fatal["error"].startswith("error opening socket for spdk client: "), r)

    def test_debug_lowers_the_threshold_only_before_the_command(self):
        r = run("bdev", "get")
        self.assertEqual(r.fatal()["msg"], "Failed to run get bdev command")
        r = run("bdev", "get", "--debug")
        self.assertEqual(r.rc, 1)
        self.assertEqual(r.out, "")
        self.assertEqual(r.fatal()["msg"], "Failed to execute command")
        self.assertIn("debug", r.fatal()["error"])
        r = run("--debug", "bdev", "get")
        self.assertEqual((r.rc, r.out), (1, ""))
        self.assertEqual(r.fatal()["msg"], "Failed to run get bdev command")

    def test_ns_get_checks_its_nqn_before_connecting(self):
        for args in (["nvmf", "ns-get", "--nqn", ""], ["nvme-of", "ns-get", "--nqn="]):
            r = run(*args)
            self.assertEqual((r.rc, r.out), (1, ""), r)
            self.assertEqual(r.fatal(), {**r.fatal(), "msg": "Failed to run get nvmf subsystem namespaces command",
                                         "error": "subsystem NQN is required"})

    def test_rejected_command_lines_end_through_the_entry(self):
        cases = [
            (["bdev-raid", "create", "-n", "r"], 'Required flag "base-bdevs" not set'),
            (["bdev-virtio", "attach", "--trtype", "user", "--traddr", "/s"], 'Required flag "dev-type" not set'),
            (["expose", "start", "--nqn", "q", "--bdev-name", "b", "--ip", "i"], 'Required flag "port" not set'),
            (["bdev", "get", "--timeout", "-1"], 'invalid value "-1" for flag -timeout: parse error'),
            (["bdev", "get", "-t", "18446744073709551616"],
             'invalid value "18446744073709551616" for flag -t: value out of range'),
            (["bdev", "get", "--timeout", " 1"], 'invalid value " 1" for flag -timeout: parse error'),
            (["lvol", "shallow-copy-check", "--operation-id", ""],
             'invalid value "" for flag -operation-id: parse error'),
            (["aio", "get", "--nope"], "flag provided but not defined: -nope"),
            (["nosuch"], "command nosuch is not defined"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual((r.rc, r.out), (1, ""), r)
                self.assertEqual(r.fatal()["msg"], "Failed to execute command", r)
                self.assertEqual(r.fatal()["error"], error, r)

    def test_help_lists_the_sixteen_commands_in_order(self):
        for args in (["--help"], ["-h"], []):
            r = run(*args)
            self.assertEqual((r.rc, r.err), (0, ""), r)
            self.assertEqual(listed_commands(r.out), COMMANDS, r.out)
            self.assertIn("--debug", r.out)

    def test_group_help_lists_sub_commands_in_order(self):
        for group, subs in GROUPS.items():
            with self.subTest(group=group):
                r = run(group, "--help")
                self.assertEqual((r.rc, r.err), (0, ""), r)
                self.assertEqual(listed_commands(r.out), subs, r.out)
        r = run("bdev", "get", "x", "--help")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("get all bdevs if a bdev name is not specified: get <BDEV NAME>", r.out)
        self.assertIn("--timeout value, -t value", r.out)


if __name__ == "__main__":
    unittest.main()
