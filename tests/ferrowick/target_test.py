"""ferrowick against the stand-in SPDK target: for every sub-command the exact output, the exit
status and the requests it made. Run one class per process, in a mount namespace of its own with a
private /var/tmp (the socket path is fixed)."""
import hashlib
import json
import re
import unittest

import fwtest
from fwtest import StandIn, indented, run

NQN = "nqn.2016-06.io.spdk:cnode1"


def call_error(method, code, message):
    """The text of a failed call (JSONClientError) whose target answered code and message."""
    return re.compile(r"error sending message, id \d+, method %s, params .*: \{\"code\": %d,\"message\": \"%s\"\}$"
                      % (re.escape(method), code, re.escape(message)))


def checksum_of(*parts):
    """The stand-in's checksum of a snapshot (or of one of its clusters)."""
    h = int.from_bytes(hashlib.sha256("/".join(str(p) for p in parts).encode()).digest()[:8], "big")
    return h | (1 << 63)


class TargetCase(unittest.TestCase):
    MALLOC = ("Malloc0", "Malloc1", "Malloc2")

    def setUp(self):
        self.assertTrue(fwtest.in_private_var_tmp(), "run inside a mount namespace with a private /var/tmp")
        self.target = StandIn(self.MALLOC)
        self.addCleanup(self.target.stop)

    def ok(self, args, requests, printed=None, text=None):
        """Runs ferrowick, which must succeed after exactly these requests (method, params). printed:
        the value it must print; text: its exact output. Returns the printed value."""
        r = run(*args)
        self.assertEqual((r.rc, r.err), (0, ""), f"{args}: {r}")
        got = self.target.requests()
        if requests is not None:
            self.assertEqual(got, requests, args)
        if text is not None:
            self.assertEqual(r.out, text, args)
            return None
        value = json.loads(r.out)
        # Tab-indented, in the program's own key order, and one newline.
        self.assertEqual(r.out, indented(value), args)
        if printed is not None:
            self.assertEqual(value, printed, args)
        return value

    def fails(self, args, fatal, error, requests=None):
        """Runs ferrowick, which must end with status 1, nothing on standard output and one fatal
        line; error is the exact text or a compiled pattern of the field error."""
        r = run(*args)
        self.assertEqual((r.rc, r.out), (1, ""), f"{args}: {r}")
        line = r.fatal()
        self.assertEqual(line["msg"], fatal, r)
        if isinstance(error, str):
            self.assertEqual(line["error"], error, r)
        else:
            self.assertRegex(line["error"], error)
        got = self.target.requests()
        if requests is not None:
            self.assertEqual(got, requests, args)

    def state(self):
        return self.target.control({"cmd": "state"})


class Bdev(TargetCase):
    def test_bdev_get(self):
        listed = self.ok(["bdev", "get"], [("bdev_get_bdevs", None)])
        self.assertEqual([b["name"] for b in listed], list(self.MALLOC))
        for args in (["bdev", "get", "Malloc1", "--timeout", "500"], ["bdev", "get", "-t", "500", "Malloc1"],
                     ["--debug", "bdev", "get", "-t=500", "Malloc1"]):
            listed = self.ok(args, [("bdev_get_bdevs", {"name": "Malloc1", "timeout": 500})])
            self.assertEqual([b["name"] for b in listed], ["Malloc1"])
            self.assertEqual(listed[0]["product_name"], "Malloc disk")
        # A positional that names a command stays the bdev name.
        self.fails(["bdev", "get", "bdev"], "Failed to run get bdev command",
                   call_error("bdev_get_bdevs", -19, "No such device"), [("bdev_get_bdevs", {"name": "bdev"})])

    def test_aio(self):
        self.ok(["aio", "get"], [("bdev_get_bdevs", None)], text="null\n")
        self.ok(["bdev-aio", "create", "--file-path", "/var/tmp/disk0", "--bdev-name", "aio0"],
                [("bdev_aio_create", {"name": "aio0", "filename": "/var/tmp/disk0", "block_size": 4096})],
                text='{\n\t"bdev_name": "aio0"\n}\n')
        self.ok(["aio", "create", "-f", "/var/tmp/disk1", "-n", "aio1", "-b", "512"],
                [("bdev_aio_create", {"name": "aio1", "filename": "/var/tmp/disk1", "block_size": 512})],
                {"bdev_name": "aio1"})
        listed = self.ok(["aio", "get"], [("bdev_get_bdevs", None)])
        self.assertEqual([(b["name"], b["driver_specific"]["aio"]["filename"]) for b in listed],
                         [("aio0", "/var/tmp/disk0"), ("aio1", "/var/tmp/disk1")])
        listed = self.ok(["aio", "get", "aio1", "-t", "7"], [("bdev_get_bdevs", {"name": "aio1", "timeout": 7})])
        self.assertEqual([b["name"] for b in listed], ["aio1"])
        self.ok(["aio", "get", "Malloc0"], [("bdev_get_bdevs", {"name": "Malloc0"})], text="null\n")
        self.ok(["aio", "delete", "aio1"], [("bdev_aio_delete", {"name": "aio1"})], text="true\n")
        self.fails(["aio", "delete", "aio1"], "Failed to run delete bdev aio command",
                   call_error("bdev_aio_delete", -19, "No such device"))
        self.fails(["aio", "create", "-f", "/var/tmp/disk0", "-n", "aio0"], "Failed to run create bdev aio command",
                   call_error("bdev_aio_create", -17, "File exists"))

    def test_lvstore(self):
        self.target.rpc("bdev_aio_create", {"name": "aio0", "filename": "/var/tmp/disk0"})
        r = run("lvs", "create", "--bdev-name", "aio0", "--lvs-name", "lvs0")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.target.requests(),
                         [("bdev_lvol_create_lvstore", {"bdev_name": "aio0", "lvs_name": "lvs0", "cluster_sz": 1048576})])
        uuid = self.state()["lvstores"][0]["uuid"]
        self.assertEqual(r.out, f'"{uuid}"\n')
        self.ok(["bdev-lvstore", "create", "--bdev-name", "Malloc0", "--lvs-name", "lvs1", "--cluster-size", "4194304"],
                [("bdev_lvol_create_lvstore", {"bdev_name": "Malloc0", "lvs_name": "lvs1", "cluster_sz": 4194304})])
        listed = self.ok(["lvs", "get"], [("bdev_lvol_get_lvstores", None)])
        self.assertEqual([(l["name"], l["base_bdev"], l["cluster_size"]) for l in listed],
                         [("lvs0", "aio0", 1048576), ("lvs1", "Malloc0", 4194304)])
        listed = self.ok(["lvs", "get", "--uuid", uuid], [("bdev_lvol_get_lvstores", {"uuid": uuid})])
        self.assertEqual([l["name"] for l in listed], ["lvs0"])
        self.ok(["lvs", "get", "--lvs-name", "lvs1"], [("bdev_lvol_get_lvstores", {"lvs_name": "lvs1"})])
        self.target.rpc("bdev_lvol_create", {"lvs_name": "lvs0", "lvol_name": "v1", "size_in_mib": 4})
        listed = self.ok(["lvs", "list-lvols", "--lvs-name", "lvs0"], [("bdev_lvol_get_lvols", {"lvs_name": "lvs0"})])
        self.assertEqual([(v["alias"], v["lvs"]["uuid"]) for v in listed], [("lvs0/v1", uuid)])
        self.ok(["lvs", "list-lvols", "--lvs-name", "lvs1"], [("bdev_lvol_get_lvols", {"lvs_name": "lvs1"})],
                text="[]\n")
        self.ok(["lvs", "rename", "--old-name", "lvs1", "--new-name", "lvs2"],
                [("bdev_lvol_rename_lvstore", {"old_name": "lvs1", "new_name": "lvs2"})], text="true\n")
        self.ok(["lvs", "delete", "--uuid", uuid], [("bdev_lvol_delete_lvstore", {"uuid": uuid})], text="true\n")
        self.ok(["lvs", "delete", "--lvs-name", "lvs2"], [("bdev_lvol_delete_lvstore", {"lvs_name": "lvs2"})],
                text="true\n")
        self.fails(["lvs", "delete", "--lvs-name", "lvs2"], "Failed to run delete bdev lvstore command",
                   call_error("bdev_lvol_delete_lvstore", -19, "No such device"))
        self.fails(["lvs", "rename", "--old-name", "x", "--new-name", "y"], "Failed to run rename bdev lvstore command",
                   call_error("bdev_lvol_rename_lvstore", -19, "No such device"))


class Lvol(TargetCase):
    def setUp(self):
        super().setUp()
        self.target.rpc("bdev_aio_create", {"name": "aio0", "filename": "/var/tmp/disk0"})
        self.lvs = self.target.rpc("bdev_lvol_create_lvstore",
                                   {"bdev_name": "aio0", "lvs_name": "lvs0", "cluster_sz": 1048576})

    def create(self, name, size=12):
        return self.target.rpc("bdev_lvol_create",
                               {"lvs_name": "lvs0", "lvol_name": name, "size_in_mib": size, "thin_provision": True})

    def snapshot(self, lvol, name):
        return self.target.rpc("bdev_lvol_snapshot", {"lvol_name": lvol, "snapshot_name": name})

    def test_create_get_delete(self):
        self.ok(["lvol", "get"], [("bdev_get_bdevs", None)], text="[]\n")
        out = self.ok(["bdev-lvol", "create", "--lvs-name", "lvs0", "--lvol-name", "v1", "--size", "10"],
                      [("bdev_lvol_create", {"lvs_name": "lvs0", "lvol_name": "v1", "size_in_mib": 10,
                                             "clear_method": "unmap", "thin_provision": True})])
        self.assertEqual(list(out), ["alias", "uuid"])
        self.assertEqual(out["alias"], "lvs0/v1")
        v1 = out["uuid"]
        self.assertEqual([v["uuid"] for v in self.state()["lvols"]], [v1])
        out = self.ok(["lvol", "create", "--lvs-uuid", self.lvs, "--lvol-name", "v2", "--size", "1"],
                      [("bdev_lvol_create", {"uuid": self.lvs, "lvol_name": "v2", "size_in_mib": 1,
                                             "clear_method": "unmap", "thin_provision": True})])
        self.assertEqual(out["alias"], "/v2")
        v2 = out["uuid"]

        listed = self.ok(["lvol", "get"], None)
        self.assertEqual([(b["name"], b["aliases"]) for b in listed], [(v1, ["lvs0/v1"]), (v2, ["lvs0/v2"])])
        self.assertEqual(listed[0]["driver_specific"]["lvol"]["xattrs"], {"user_created": "true"})
        listed = self.ok(["lvol", "get", "lvs0/v2", "-t", "3"],
                         [("bdev_get_bdevs", {"name": "lvs0/v2", "timeout": 3}),
                          ("bdev_lvol_get_xattr", {"name": v2, "xattr_name": "user_created"}),
                          ("bdev_lvol_get_xattr", {"name": v2, "xattr_name": "snapshot_timestamp"})])
        self.assertEqual([b["name"] for b in listed], [v2])

        # The alias wins over the uuid; neither sends an empty name and the target decides.
        self.ok(["lvol", "delete", "--uuid", v2, "--alias", "lvs0/v1"], [("bdev_lvol_delete", {"name": "lvs0/v1"})],
                text="true\n")
        self.ok(["lvol", "delete", "--uuid", v2], [("bdev_lvol_delete", {"name": v2})], text="true\n")
        self.fails(["lvol", "delete"], "Failed to run delete bdev lvol command",
                   call_error("bdev_lvol_delete", -19, "No such device"), [("bdev_lvol_delete", {"name": ""})])
        self.fails(["lvol", "create", "--lvs-name", "nope", "--lvol-name", "v", "--size", "1"],
                   "Failed to run create bdev lvol command", call_error("bdev_lvol_create", -19, "No such device"))

    def test_snapshot_and_xattrs(self):
        v1 = self.create("v1")
        r = run("lvol", "snapshot", "--alias", "lvs0/v1", "--snapshot-name", "s1", "--xattr", "a=b", "--xattr", "=v",
                "--xattr", "k=")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.target.requests(), [("bdev_lvol_snapshot", {
            "lvol_name": "lvs0/v1", "snapshot_name": "s1", "xattrs": {"a": "b", "": "v", "k": ""}})])
        s1 = [v["uuid"] for v in self.state()["lvols"] if v["name"] == "s1"][0]
        self.assertEqual(r.out, f'"{s1}"\n')
        self.ok(["lvol", "snapshot", "--uuid", v1, "--snapshot-name", "s2"],
                [("bdev_lvol_snapshot", {"lvol_name": v1, "snapshot_name": "s2"})])
        for bad in ("a=b=c", "ab"):
            self.fails(["lvol", "snapshot", "--alias", "lvs0/v1", "--snapshot-name", "s3", "--xattr", "x=y", "--xattr",
                        bad], "Failed to run snapshot bdev lvol command",
                       f'xattr "{bad}" not in name=value format', [])

        self.ok(["lvol", "set-xattr", "--alias", "lvs0/v1", "--xattr-name", "color", "--xattr-value", "blue"],
                [("bdev_lvol_set_xattr", {"name": "lvs0/v1", "xattr_name": "color", "xattr_value": "blue"})],
                text="true\n")
        self.ok(["lvol", "get-xattr", "--uuid", v1, "--xattr-name", "color"],
                [("bdev_lvol_get_xattr", {"name": v1, "xattr_name": "color"})], text='"blue"\n')
        self.fails(["lvol", "get-xattr", "--uuid", v1, "--xattr-name", "size"], "Failed to run get bdev lvol xattr command",
                   call_error("bdev_lvol_get_xattr", -2, "No such file or directory"))

    def test_clone_parents_resize_and_rename(self):
        self.create("v1", 10)
        s1 = self.snapshot("lvs0/v1", "s1")
        r = run("lvol", "clone", "--snapshot", "lvs0/s1", "--clone-name", "c1")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.target.requests(), [("bdev_lvol_clone", {"snapshot_name": "lvs0/s1", "clone_name": "c1"})])
        c1 = [v["uuid"] for v in self.state()["lvols"] if v["name"] == "c1"][0]
        self.assertEqual(r.out, f'"{c1}"\n')
        self.ok(["lvol", "clone-bdev", "--bdev", "Malloc0", "--lvs-name", "lvs0", "--clone-name", "e1"],
                [("bdev_lvol_clone_bdev", {"bdev": "Malloc0", "lvs_name": "lvs0", "clone_name": "e1"})])
        self.create("v3", 10)
        self.ok(["lvol", "set-parent", "--lvol", "lvs0/v3", "--parent", s1],
                [("bdev_lvol_set_parent", {"lvol_name": "lvs0/v3", "parent_name": s1})], text="true\n")
        self.ok(["lvol", "decouple", "--uuid", c1], [("bdev_lvol_decouple_parent", {"name": c1})], text="true\n")
        self.ok(["lvol", "detach", "--alias", "lvs0/v3"], [("bdev_lvol_detach_parent", {"name": "lvs0/v3"})],
                text="true\n")
        self.fails(["lvol", "detach", "--alias", "lvs0/v3"], "Failed to run detach parent bdev lvol command",
                   call_error("bdev_lvol_detach_parent", -22, "Invalid argument"))
        self.ok(["lvol", "resize", "--alias", "lvs0/v1", "--size-in-mib", "20"],
                [("bdev_lvol_resize", {"name": "lvs0/v1", "size_in_mib": 20})], text="true\n")

        self.ok(["lvol", "rename", "--old-name", "lvs0/v1", "--new-name", "v9"],
                [("bdev_lvol_rename", {"old_name": "lvs0/v1", "new_name": "v9"})], text="true\n")
        self.fails(["lvol", "rename", "--old-name", "v9", "--new-name", "v9"], "Failed to run rename bdev lvol command",
                   "old-name and new-name must be different", [])
        self.fails(["lvol", "rename", "--old-name", "v9", "--new-name="], "Failed to run rename bdev lvol command",
                   "both old-name and new-name must be provided", [])
        self.fails(["lvol", "rename", "--old-name", "lvs0/nope", "--new-name", "x"],
                   "Failed to run rename bdev lvol command",
                   re.compile(r'^failed to rename logical volume from "lvs0/nope" to "x": error sending message, id \d+, '
                              r'method bdev_lvol_rename, .*"No such device"\}$'))

    def test_shallow_copies_and_fragmap(self):
        v1 = self.target.rpc("bdev_lvol_create", {"lvs_name": "lvs0", "lvol_name": "v1", "size_in_mib": 4})
        s1 = self.snapshot("lvs0/v1", "s1")
        self.ok(["lvol", "shallow-copy-start", "--src-lvol-alias", "lvs0/s1", "--src-lvol-uuid", "x",
                 "--dst-bdev-name", "Malloc0"],
                [("bdev_lvol_start_shallow_copy", {"src_lvol_name": "lvs0/s1", "dst_bdev_name": "Malloc0"})],
                text="1\n")
        self.ok(["lvol", "range-shallow-copy-start", "--src-lvol-uuid", s1, "--dst-bdev-name", "Malloc1",
                 "--cluster", "3", "--cluster", "-1", "--cluster", "0"],
                [("bdev_lvol_start_range_shallow_copy", {"src_lvol_name": s1, "dst_bdev_name": "Malloc1",
                                                         "clusters": [3, 18446744073709551615, 0]})], text="2\n")
        # 4294967297 narrows to operation 1.
        self.ok(["lvol", "shallow-copy-check", "--operation-id", "4294967297"],
                [("bdev_lvol_check_shallow_copy", {"operation_id": 1})],
                {"state": "in progress", "copied_clusters": 2, "total_clusters": 4})
        self.ok(["lvol", "shallow-copy-check", "--operation-id", "1"], None,
                {"state": "complete", "copied_clusters": 4, "total_clusters": 4})
        self.fails(["lvol", "shallow-copy-check", "--operation-id", "9"],
                   "Failed to run check shallow copy bdev lvol command",
                   call_error("bdev_lvol_check_shallow_copy", -2, "No such file or directory"))
        self.ok(["lvol", "get-fragmap", "--uuid", s1], [("bdev_lvol_get_fragmap", {"name": s1, "offset": 0, "size": 0})],
                {"cluster_size": 1048576, "num_clusters": 4, "num_allocated_clusters": 4, "fragmap": "Dw=="})
        self.ok(["lvol", "get-fragmap", "--alias", "lvs0/v1", "--offset", "1048576", "--size", "2097152"],
                [("bdev_lvol_get_fragmap", {"name": "lvs0/v1", "offset": 1048576, "size": 2097152})],
                {"cluster_size": 1048576, "num_clusters": 2, "num_allocated_clusters": 0, "fragmap": "AA=="})
        del v1

    def test_checksums(self):
        self.create("v1")
        s1 = self.snapshot("lvs0/v1", "s1")
        for sub, fatal in (("register-snapshot-checksum", "Failed to run register snapshot checksum command"),
                           ("register-range-checksums", "Failed to run register range checksums command"),
                           ("get-snapshot-checksum", "Failed to run get snapshot checksum command"),
                           ("get-range-checksums", "Failed to run get range checksums command"),
                           ("stop-snapshot-checksum", "Failed to run stop snapshot checksum command")):
            self.fails(["lvol", sub, "--cluster-count", "1"] if sub == "get-range-checksums" else ["lvol", sub],
                       fatal, "either alias or uuid must be provided", [])
        self.fails(["lvol", "get-snapshot-checksum", "--alias", "lvs0/s1"], "Failed to run get snapshot checksum command",
                   re.compile(r'^failed to get checksum for snapshot "lvs0/s1": error sending message, id \d+, method '
                              r'bdev_lvol_get_snapshot_checksum, .*"No such file or directory"\}$'))
        self.fails(["lvol", "register-snapshot-checksum", "--alias", "lvs0/v1"],
                   "Failed to run register snapshot checksum command",
                   re.compile(r'^failed to register checksum for snapshot "lvs0/v1": error sending message, .*'
                              r'"Invalid argument"\}$'))
        self.ok(["lvol", "register-snapshot-checksum", "--uuid", s1, "--alias", "lvs0/s1"],
                [("bdev_lvol_register_snapshot_checksum", {"name": "lvs0/s1"})], text="true\n")
        # Above 2^53: the decimal text keeps every digit.
        self.ok(["lvol", "get-snapshot-checksum", "--uuid", s1],
                [("bdev_lvol_get_snapshot_checksum", {"name": s1})], text=f'"{checksum_of(s1)}"\n')
        listed = self.ok(["lvol", "get", s1], None)
        self.assertEqual(listed[0]["driver_specific"]["lvol"]["xattrs"],
                         {"snapshot_checksum": str(checksum_of(s1)), "user_created": "true"})

        self.fails(["lvol", "get-range-checksums", "--alias", "lvs0/s1"], "Failed to run get range checksums command",
                   "cluster-count must be greater than 0", [])
        self.fails(["lvol", "get-range-checksums", "--alias", "lvs0/s1", "--cluster-count", "2"],
                   "Failed to run get range checksums command",
                   re.compile(r'^failed to get range checksums for snapshot "lvs0/s1": error sending message, .*'
                              r'"No such file or directory"\}$'))
        self.fails(["lvol", "register-range-checksums", "--alias", "lvs0/v1"],
                   "Failed to run register range checksums command",
                   re.compile(r'^failed to register range checksums for snapshot "lvs0/v1": .*"Invalid argument"\}$'))
        self.ok(["lvol", "register-range-checksums", "--alias", "lvs0/s1"],
                [("bdev_lvol_register_snapshot_range_checksums", {"name": "lvs0/s1"})], text="true\n")
        # Keys sort as text: 10 and 11 come before 2.
        want = "{\n" + ",\n".join(f'\t"{i}": {checksum_of(s1, i)}' for i in sorted(range(12), key=str)) + "\n}\n"
        self.ok(["lvol", "get-range-checksums", "--uuid", s1, "--cluster-count", "12"],
                [("bdev_lvol_get_snapshot_range_checksums", {"name": s1, "cluster_start_index": 0,
                                                             "cluster_count": 12})], text=want)
        self.ok(["lvol", "get-range-checksums", "--alias", "lvs0/s1", "--cluster-start-index", "5",
                 "--cluster-count", "1"], None, text=f'{{\n\t"5": {checksum_of(s1, 5)}\n}}\n')
        self.ok(["lvol", "stop-snapshot-checksum", "--alias", "lvs0/s1"],
                [("bdev_lvol_stop_snapshot_checksum", {"name": "lvs0/s1"})], text="true\n")
        self.fails(["lvol", "stop-snapshot-checksum", "--alias", "lvs0/nope"],
                   "Failed to run stop snapshot checksum command",
                   re.compile(r'^failed to stop checksum registration for snapshot "lvs0/nope": .*"No such device"\}$'))


class NvmeRaidVirtioLog(TargetCase):
    def test_nvme(self):
        self.ok(["nvme", "get"], [("bdev_get_bdevs", None)], text="[]\n")
        self.ok(["nvme", "option-set"], [("bdev_nvme_set_options", {
            "ctrlr_loss_timeout_sec": 15, "reconnect_delay_sec": 2, "fast_io_fail_timeout_sec": 10,
            "transport_ack_timeout": 10, "keep_alive_timeout_ms": 10000})], text="true\n")
        self.ok(["nvme", "option-set", "--ctrlr-loss-timeout-sec", "-1", "--transport-ack-timeout", "4294967301",
                 "--keep_alive_timeout_ms", "5000", "--reconnect-delay-sec", "3", "--fast-io-fail-timeout-sec", "0"],
                [("bdev_nvme_set_options", {"ctrlr_loss_timeout_sec": -1, "reconnect_delay_sec": 3,
                                            "fast_io_fail_timeout_sec": 0, "transport_ack_timeout": 5,
                                            "keep_alive_timeout_ms": 5000})], text="true\n")
        self.ok(["bdev-nvme", "controller-attach", "--name", "N0", "--traddr", "127.0.0.1"],
                [("bdev_nvme_attach_controller", {"name": "N0", "trtype": "tcp", "adrfam": "ipv4", "traddr": "127.0.0.1",
                                                  "ctrlr_loss_timeout_sec": 15, "reconnect_delay_sec": 2,
                                                  "fast_io_fail_timeout_sec": 10, "multipath": "failover"})],
                text='[\n\t"N0n1"\n]\n')
        self.ok(["nvme", "controller-attach", "--name", "N1", "--traddr", "10.0.0.1", "--trsvcid", "4420", "--subnqn",
                 NQN, "--trtype", "rdma", "--adrfam", "ipv6", "--ctrlr-loss-timeout-sec", "4294967295",
                 "--reconnect-delay-sec", "5", "--fast-io-fail-timeout-sec", "6", "--multipath", "multipath"],
                [("bdev_nvme_attach_controller", {"name": "N1", "trtype": "rdma", "adrfam": "ipv6", "traddr": "10.0.0.1",
                                                  "trsvcid": "4420", "subnqn": NQN, "ctrlr_loss_timeout_sec": -1,
                                                  "reconnect_delay_sec": 5, "fast_io_fail_timeout_sec": 6,
                                                  "multipath": "multipath"})], ["N1n1"])
        self.fails(["nvme", "option-set"], "Failed to run set nvme options command",
                   call_error("bdev_nvme_set_options", -1, "Operation not permitted"))
        listed = self.ok(["nvme", "controller-get"], [("bdev_nvme_get_controllers", None)])
        self.assertEqual([(c["name"], c["ctrlrs"][0]["trid"]["traddr"]) for c in listed],
                         [("N0", "127.0.0.1"), ("N1", "10.0.0.1")])
        self.ok(["nvme", "controller-get", "N1"], [("bdev_nvme_get_controllers", {"name": "N1"})])
        listed = self.ok(["nvme", "get"], [("bdev_get_bdevs", None)])
        self.assertEqual([b["name"] for b in listed], ["N0n1", "N1n1"])
        listed = self.ok(["nvme", "get", "N1n1", "--timeout", "9"], [("bdev_get_bdevs", {"name": "N1n1", "timeout": 9})])
        self.assertEqual(listed[0]["driver_specific"]["nvme"][0]["trid"]["subnqn"], NQN)
        self.ok(["nvme", "get", "Malloc0"], [("bdev_get_bdevs", {"name": "Malloc0"})], text="[]\n")
        self.fails(["nvme", "get", "nope"], "Failed to run get nvme controller command",
                   call_error("bdev_get_bdevs", -19, "No such device"))
        self.ok(["nvme", "controller-detach", "N0"], [("bdev_nvme_detach_controller", {"name": "N0"})], text="true\n")
        self.fails(["nvme", "controller-detach", "N0"], "Failed to run detach nvme controller command",
                   call_error("bdev_nvme_detach_controller", -19, "No such device"))
        self.fails(["nvme", "controller-get", "N0"], "Failed to run get nvme controller command",
                   call_error("bdev_nvme_get_controllers", -19, "No such device"))
        self.fails(["nvme", "controller-attach", "--name", "N1", "--traddr", "x"],
                   "Failed to run attach nvme controller command",
                   call_error("bdev_nvme_attach_controller", -17, "File exists"))

    def test_raid(self):
        self.ok(["raid", "get"], [("bdev_get_bdevs", None)], text="[]\n")
        # Without a level the strip size goes as 0, whatever the flag says.
        self.ok(["bdev-raid", "create", "-n", "r1", "-s", "64", "-b", "Malloc0", "--base-bdevs", "Malloc1"],
                [("bdev_raid_create", {"name": "r1", "raid_level": "raid1", "strip_size_kb": 0,
                                       "base_bdevs": ["Malloc0", "Malloc1"]})], text="true\n")
        self.fails(["raid", "create", "--name", "r0", "--level", "0", "--strip-size-kb", "64", "-b", "Malloc0"],
                   "Failed to run create bdev raid command", call_error("bdev_raid_create", -1, "Operation not permitted"),
                   [("bdev_raid_create", {"name": "r0", "raid_level": "0", "strip_size_kb": 64,
                                          "base_bdevs": ["Malloc0"]})])
        listed = self.ok(["raid", "get"], [("bdev_get_bdevs", None)])
        self.assertEqual([b["name"] for b in listed], ["r1"])
        self.assertNotIn("name", listed[0]["driver_specific"]["raid"])
        listed = self.ok(["raid", "get", "r1", "-t", "2"], [("bdev_get_bdevs", {"name": "r1", "timeout": 2})])
        self.assertEqual(listed[0]["driver_specific"]["raid"]["name"], "r1")
        self.assertEqual([b["name"] for b in listed[0]["driver_specific"]["raid"]["base_bdevs_list"]],
                         ["Malloc0", "Malloc1"])
        self.ok(["raid", "get", "Malloc2"], [("bdev_get_bdevs", {"name": "Malloc2"})], text="[]\n")
        self.ok(["raid", "remove-base-bdev", "Malloc1"], [("bdev_raid_remove_base_bdev", {"name": "Malloc1"})],
                text="true\n")
        self.fails(["raid", "remove-base-bdev", "Malloc1"], "Failed to run remove base bdev from raid command",
                   call_error("bdev_raid_remove_base_bdev", -19, "No such device"))
        self.ok(["raid", "grow-base-bdev", "--raid-name", "r1", "--base-name", "Malloc2"],
                [("bdev_raid_grow_base_bdev", {"raid_name": "r1", "base_name": "Malloc2"})], text="true\n")
        self.fails(["raid", "grow-base-bdev", "--raid-name", "r9", "--base-name", "Malloc1"],
                   "Failed to run grow base bdev to raid command",
                   call_error("bdev_raid_grow_base_bdev", -19, "No such device"))
        self.ok(["raid", "delete", "r1"], [("bdev_raid_delete", {"name": "r1"})], text="true\n")
        self.ok(["raid", "create", "-n", "r0", "-l", "raid0", "-s", "64", "-b", "Malloc0", "-b", "Malloc1"],
                [("bdev_raid_create", {"name": "r0", "raid_level": "raid0", "strip_size_kb": 64,
                                       "base_bdevs": ["Malloc0", "Malloc1"]})], text="true\n")
        self.fails(["raid", "delete", "r1"], "Failed to run delete bdev raid command",
                   call_error("bdev_raid_delete", -19, "No such device"))

    def test_virtio(self):
        self.ok(["bdev-virtio", "attach", "--trtype", "user", "v0", "--traddr", "/var/tmp/vhost.0", "--dev-type", "blk"],
                [("bdev_virtio_attach_controller", {"name": "v0", "trtype": "user", "traddr": "/var/tmp/vhost.0",
                                                    "dev_type": "blk"})], text='[\n\t"v0"\n]\n')
        self.ok(["virtio", "attach", "v1", "--trtype", "pci", "--traddr", "0000:00:04.0", "--dev-type", "scsi"], None,
                ["v1t0"])
        self.fails(["virtio", "attach", "--trtype", "pci", "--traddr", "0000:00:05.0", "--dev-type", "nvme"],
                   "Failed to run attach bdev virtio command",
                   call_error("bdev_virtio_attach_controller", -32602, "Invalid parameters"),
                   [("bdev_virtio_attach_controller", {"name": "", "trtype": "pci", "traddr": "0000:00:05.0",
                                                       "dev_type": "nvme"})])
        self.ok(["virtio", "detach", "v0"], [("bdev_virtio_detach_controller", {"name": "v0"})], text="true\n")
        self.fails(["virtio", "detach", "v0"], "Failed to run detach bdev virtio command",
                   call_error("bdev_virtio_detach_controller", -19, "No such device"))

    def test_log(self):
        flags = self.ok(["log", "get-flags", "ignored"], [("log_get_flags", None)])
        self.assertEqual(list(flags), sorted(flags))
        self.assertFalse(flags["lvol"])
        self.ok(["log", "set-flag", "lvol"], [("log_set_flag", {"flag": "lvol"})], text="true\n")
        self.assertTrue(self.ok(["log", "get-flags"], None)["lvol"])
        self.ok(["log", "clear-flag", "lvol"], [("log_clear_flag", {"flag": "lvol"})], text="true\n")
        self.assertFalse(self.ok(["log", "get-flags"], None)["lvol"])
        self.fails(["log", "set-flag", "nope"], "Failed to run set log flag command",
                   call_error("log_set_flag", -32602, "Invalid parameters"))
        self.fails(["log", "clear-flag"], "Failed to run clear log flag command",
                   call_error("log_clear_flag", -32602, "Invalid parameters"), [("log_clear_flag", {"flag": ""})])
        self.ok(["log", "set-level", "ERROR"], [("log_set_level", {"level": "ERROR"})], text="true\n")
        self.ok(["log", "get-level"], [("log_get_level", None)], text='"ERROR"\n')
        self.ok(["log", "set-print-level", "DEBUG"], [("log_set_print_level", {"level": "DEBUG"})], text="true\n")
        self.ok(["log", "get-print-level"], [("log_get_print_level", None)], text='"DEBUG"\n')
        self.fails(["log", "set-level", "LOUD"], "Failed to run set log level command",
                   call_error("log_set_level", -32602, "Invalid parameters"))
        self.fails(["log", "set-print-level", "LOUD"], "Failed to run set log print level command",
                   call_error("log_set_print_level", -32602, "Invalid parameters"))
        self.target.control({"cmd": "fault", "method": "*", "kind": "error", "args": [-1, "Busy"], "count": -1})
        for args, fatal, method in ((["log", "get-flags"], "Failed to run get log flags command", "log_get_flags"),
                                    (["log", "get-level"], "Failed to run get log level command", "log_get_level"),
                                    (["log", "get-print-level"], "Failed to run get log print level command",
                                     "log_get_print_level")):
            self.fails(args, fatal, call_error(method, -1, "Busy"))


class NvmfUblk(TargetCase):
    def test_nvmf(self):
        self.ok(["nvmf", "transport-get"], [("nvmf_get_transports", None)], text="[]\n")
        self.ok(["nvme-of", "transport-create"], [("nvmf_create_transport", {"trtype": "tcp"})], text="true\n")
        self.fails(["nvmf", "transport-create", "--trtype", "tcp"], "Failed to run create nvmf transport command",
                   call_error("nvmf_create_transport", -32602, "Transport type 'tcp' already exists"))
        listed = self.ok(["nvmf", "transport-get", "--trtype", "tcp", "--tgt-name", "t"],
                         [("nvmf_get_transports", {"trtype": "tcp", "tgt_name": "t"})])
        self.assertEqual([t["trtype"] for t in listed], ["TCP"])
        self.fails(["nvmf", "transport-get", "--trtype", "rdma"], "Failed to run get nvmf transports command",
                   call_error("nvmf_get_transports", -19, "No such device"))

        self.ok(["nvmf", "subsystem-create", NQN], [("nvmf_create_subsystem", {"nqn": NQN, "allow_any_host": True})],
                text="true\n")
        self.fails(["nvmf", "subsystem-create", NQN], "Failed to run create nvmf subsystem command",
                   call_error("nvmf_create_subsystem", -32603, "Unable to create subsystem " + NQN))
        listed = self.ok(["nvmf", "subsystem-get"], [("nvmf_get_subsystems", None)])
        self.assertEqual([s["nqn"] for s in listed], ["nqn.2014-08.org.nvmexpress.discovery", NQN])
        listed = self.ok(["nvmf", "subsystem-get", "--nqn", NQN, "--tgt-name", "t"],
                         [("nvmf_get_subsystems", {"nqn": NQN, "tgt_name": "t"})])
        self.assertEqual([(s["nqn"], s["allow_any_host"], s["namespaces"]) for s in listed], [(NQN, True, [])])

        self.ok(["nvmf", "ns-add", "--nqn", NQN, "--bdev-name", "Malloc0"],
                [("nvmf_subsystem_add_ns", {"nqn": NQN, "namespace": {"bdev_name": "Malloc0"}})], text="1\n")
        self.ok(["nvmf", "ns-add", "--nqn", NQN, "--bdev-name", "Malloc1", "--nguid", "00112233445566778899AABBCCDDEEFF"],
                [("nvmf_subsystem_add_ns", {"nqn": NQN, "namespace": {
                    "bdev_name": "Malloc1", "nguid": "00112233445566778899AABBCCDDEEFF"}})], text="2\n")
        self.fails(["nvmf", "ns-add", "--nqn", NQN, "--bdev-name", "nope"],
                   "Failed to run add nvmf subsystem namespace command",
                   call_error("nvmf_subsystem_add_ns", -32602, "Invalid parameters"))
        listed = self.ok(["nvmf", "ns-get", "--nqn", NQN], [("nvmf_get_subsystems", None)])
        self.assertEqual([(n["nsid"], n["bdev_name"]) for n in listed], [(1, "Malloc0"), (2, "Malloc1")])
        listed = self.ok(["nvmf", "ns-get", "--nqn", NQN, "--nsid", "4294967298"], [("nvmf_get_subsystems", None)])
        self.assertEqual([n["bdev_name"] for n in listed], ["Malloc1"])
        listed = self.ok(["nvmf", "ns-get", "--nqn", NQN, "--bdev-name", "Malloc0"], None)
        self.assertEqual([n["nsid"] for n in listed], [1])
        self.ok(["nvmf", "ns-get", "--nqn", "nqn.other"], [("nvmf_get_subsystems", None)], text="[]\n")
        self.fails(["nvmf", "ns-get", "--nqn="], "Failed to run get nvmf subsystem namespaces command",
                   "subsystem NQN is required", [])

        self.ok(["nvmf", "listener-add", "--nqn", NQN, "--traddr", "127.0.0.1", "--trsvcid", "4420"],
                [("nvmf_subsystem_add_listener", {"nqn": NQN, "listen_address": {
                    "trtype": "tcp", "adrfam": "ipv4", "traddr": "127.0.0.1", "trsvcid": "4420"}})], text="true\n")
        self.fails(["nvmf", "listener-add", "--nqn", NQN, "--traddr", "127.0.0.1", "--trsvcid", "4421", "--trtype",
                    "rdma", "--adrfam", "ipv6"], "Failed to run add nvmf subsystem listener command",
                   call_error("nvmf_subsystem_add_listener", -32602, "Invalid parameters"),
                   [("nvmf_subsystem_add_listener", {"nqn": NQN, "listen_address": {
                       "trtype": "rdma", "adrfam": "ipv6", "traddr": "127.0.0.1", "trsvcid": "4421"}})])
        listed = self.ok(["nvmf", "listener-get", NQN], [("nvmf_subsystem_get_listeners", {"nqn": NQN})])
        self.assertEqual([l["address"]["trsvcid"] for l in listed], ["4420"])
        self.ok(["nvmf", "listener-remove", "--nqn", NQN, "--traddr", "127.0.0.1", "--trsvcid", "4420"],
                [("nvmf_subsystem_remove_listener", {"nqn": NQN, "listen_address": {
                    "trtype": "tcp", "adrfam": "ipv4", "traddr": "127.0.0.1", "trsvcid": "4420"}})], text="true\n")
        self.fails(["nvmf", "listener-remove", "--nqn", NQN, "--traddr", "127.0.0.1", "--trsvcid", "4420"],
                   "Failed to run remove nvmf subsystem listener command",
                   call_error("nvmf_subsystem_remove_listener", -32602, "Invalid parameters"))
        self.ok(["nvmf", "listener-get", NQN], None, text="[]\n")
        self.fails(["nvmf", "listener-get", "nqn.other"], "Failed to run get nvmf subsystem listeners command",
                   call_error("nvmf_subsystem_get_listeners", -32602, "Unable to find subsystem with NQN nqn.other"))

        self.ok(["nvmf", "ns-remove", "--nqn", NQN, "--nsid", "4294967297"],
                [("nvmf_subsystem_remove_ns", {"nqn": NQN, "nsid": 1})], text="true\n")
        self.fails(["nvmf", "ns-remove", "--nqn", NQN, "--nsid", "1"],
                   "Failed to run remove nvmf subsystem namespace command",
                   call_error("nvmf_subsystem_remove_ns", -32602, "Invalid parameters"))
        self.ok(["nvmf", "subsystem-delete", NQN], [("nvmf_delete_subsystem", {"nqn": NQN})], text="true\n")
        self.fails(["nvmf", "subsystem-delete", NQN], "Failed to run delete nvmf subsystem command",
                   call_error("nvmf_delete_subsystem", -32602, "Unable to find subsystem with NQN " + NQN))
        self.fails(["nvmf", "subsystem-get", "--nqn", NQN], "Failed to run get nvmf subsystems command",
                   call_error("nvmf_get_subsystems", -32602, "Unable to find subsystem with NQN " + NQN))

    def test_ublk(self):
        self.ok(["ublk", "get-disks"], [("ublk_get_disks", {"ublk_id": 0})], text="[]\n")
        self.ok(["ublk", "create-target"], [("ublk_create_target", {"disable_user_copy": False})], text="")
        self.fails(["ublk", "create-target", "--cpumask", "0x3", "--disable-user-copy"],
                   "Failed to run UblkCreateTargetCmd",
                   re.compile(r"^failed to UblkCreateTarget: : error sending message, .*\"File exists\"\}$"),
                   [("ublk_create_target", {"cpumask": "0x3", "disable_user_copy": True})])
        self.ok(["ublk", "start-disk", "--bdev-name", "Malloc0", "--ublk-id", "1"],
                [("ublk_start_disk", {"bdev_name": "Malloc0", "ublk_id": 1, "queue_depth": 128, "num_queues": 1})],
                text="")
        self.ok(["ublk", "start-disk", "--bdev-name", "Malloc1", "--ublk-id", "4294967298", "--queue-depth", "64",
                 "--num-queues", "2"],
                [("ublk_start_disk", {"bdev_name": "Malloc1", "ublk_id": 2, "queue_depth": 64, "num_queues": 2})],
                text="")
        self.fails(["ublk", "start-disk", "--bdev-name", "Malloc2", "--ublk-id", "1"], "Failed to run UblkStartDiskCmd",
                   re.compile(r"^failed to UblkStartDisk: : error sending message, .*\"File exists\"\}$"))
        listed = self.ok(["ublk", "get-disks"], [("ublk_get_disks", {"ublk_id": 0})])
        self.assertEqual([(d["id"], d["ublk_device"]) for d in listed], [(1, "/dev/ublkb1"), (2, "/dev/ublkb2")])
        listed = self.ok(["ublk", "get-disks", "--ublk-id", "2"], [("ublk_get_disks", {"ublk_id": 2})])
        self.assertEqual([d["bdev_name"] for d in listed], ["Malloc1"])
        self.fails(["ublk", "get-disks", "--ublk-id", "7"], "Failed to run UblkGetDisksCmd",
                   re.compile(r"^failed to create UblkGetDisks: : error sending message, .*\"No such device\"\}$"))
        self.ok(["ublk", "recover-disk", "--bdev-name", "Malloc2", "--ublk-id", "2"],
                [("ublk_recover_disk", {"bdev_name": "Malloc2", "ublk_id": 2})], text="")
        self.fails(["ublk", "recover-disk", "--bdev-name", "Malloc2", "--ublk-id", "3"],
                   "Failed to run UblkRecoverDiskCmd",
                   re.compile(r"^failed to UblkRecoverDisk: : error sending message, .*\"No such device\"\}$"))
        self.ok(["ublk", "stop-disk", "--ublk-id", "1"], [("ublk_stop_disk", {"ublk_id": 1})], text="")
        self.fails(["ublk", "stop-disk", "--ublk-id", "1"], "Failed to run UblkStopDiskCmd",
                   re.compile(r"^failed to UblkStopDisk: : error sending message, id \d+, method ublk_stop_disk, "
                              r"params .*: \{\"code\": -19,\"message\": \"No such device\"\}$"))
        self.ok(["ublk", "destroy-target"], [("ublk_destroy_target", None)], text="")
        self.fails(["ublk", "destroy-target"], "Failed to run UblkDestroyTargetCmd",
                   re.compile(r"^failed to UblkDestroyTarget: : error sending message, .*\"No such device\"\}$"))


class DeviceExpose(TargetCase):
    def test_device(self):
        r = run("device", "add", "/var/tmp/sdb")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.target.requests(), [
            ("bdev_aio_create", {"name": "sdb", "filename": "/var/tmp/sdb", "block_size": 4096}),
            ("bdev_lvol_get_lvstores", None),
            ("bdev_lvol_create_lvstore", {"bdev_name": "sdb", "lvs_name": "sdb", "cluster_sz": 1048576})])
        uuid = self.state()["lvstores"][0]["uuid"]
        self.assertEqual(r.out, indented({"bdev_aio_name": "sdb", "lvs_name": "sdb", "lvs_uuid": uuid}))
        self.ok(["device", "add", "--cluster-size", "4194304", "/var/tmp/disks/sdc/"], [
            ("bdev_aio_create", {"name": "sdc", "filename": "/var/tmp/disks/sdc/", "block_size": 4096}),
            ("bdev_lvol_get_lvstores", None),
            ("bdev_lvol_create_lvstore", {"bdev_name": "sdc", "lvs_name": "sdc", "cluster_sz": 4194304})])
        self.fails(["device", "add", "/dev/sdb"], "Failed to run add device command",
                   call_error("bdev_aio_create", -17, "File exists"))

        self.ok(["device", "delete", "/var/tmp/sdb/"], [("bdev_lvol_delete_lvstore", {"lvs_name": "sdb"}),
                                                         ("bdev_aio_delete", {"name": "sdb"})], text="true\n")
        self.assertEqual([l["name"] for l in self.state()["lvstores"]], ["sdc"])
        self.fails(["device", "delete"], "Failed to run delete device command",
                   call_error("bdev_lvol_delete_lvstore", -19, "No such device"),
                   [("bdev_lvol_delete_lvstore", {"lvs_name": "."})])
        self.fails(["device", "delete", "//"], "Failed to run delete device command",
                   call_error("bdev_lvol_delete_lvstore", -19, "No such device"),
                   [("bdev_lvol_delete_lvstore", {"lvs_name": "/"})])

    def test_expose(self):
        start = [
            ("nvmf_subsystem_add_ns", {"nqn": NQN, "namespace": {"bdev_name": "Malloc0"}}),
            ("nvmf_subsystem_add_listener", {"nqn": NQN, "listen_address": {
                "trtype": "tcp", "adrfam": "ipv4", "traddr": "127.0.0.1", "trsvcid": "4420"}}),
        ]
        self.ok(["expose", "start", "--nqn", NQN, "--bdev-name", "Malloc0", "--ip", "127.0.0.1", "--port", "4420"],
                [("nvmf_get_transports", None), ("nvmf_create_transport", {"trtype": "tcp"}),
                 ("nvmf_create_subsystem", {"nqn": NQN, "allow_any_host": True})] + start, text="true\n")
        self.fails(["expose", "start", "--nqn", NQN, "--bdev-name", "Malloc1", "--ip", "127.0.0.1", "--port", "4421"],
                   "Failed to run start expose command",
                   call_error("nvmf_create_subsystem", -32603, "Unable to create subsystem " + NQN),
                   [("nvmf_get_transports", None), ("nvmf_create_subsystem", {"nqn": NQN, "allow_any_host": True})])

        self.ok(["expose", "stop", "--nqn", NQN], [
            ("nvmf_get_subsystems", None),
            ("nvmf_subsystem_get_listeners", {"nqn": NQN}),
            ("nvmf_subsystem_remove_listener", {"nqn": NQN, "listen_address": {
                "trtype": "TCP", "adrfam": "IPv4", "traddr": "127.0.0.1", "trsvcid": "4420"}}),
            ("nvmf_subsystem_remove_ns", {"nqn": NQN, "nsid": 1}),
            ("nvmf_delete_subsystem", {"nqn": NQN})], text="true\n")
        self.assertEqual(self.state()["subsystems"], ["nqn.2014-08.org.nvmexpress.discovery"])
        self.ok(["expose", "stop", "--nqn", NQN], [("nvmf_get_subsystems", None)], text="true\n")

        # A transport of any type counts: no TCP transport is made next to it.
        self.ok(["expose", "start", "--nqn", NQN, "--bdev-name", "Malloc0", "--nguid",
                 "00112233445566778899AABBCCDDEEFF", "--ip", "127.0.0.1", "--port", "4420"],
                [("nvmf_get_transports", None), ("nvmf_create_subsystem", {"nqn": NQN, "allow_any_host": True}),
                 ("nvmf_subsystem_add_ns", {"nqn": NQN, "namespace": {
                     "bdev_name": "Malloc0", "nguid": "00112233445566778899AABBCCDDEEFF"}}), start[1]], text="true\n")
        self.target.control({"cmd": "fault", "method": "nvmf_get_subsystems", "kind": "error", "args": [-5, "I/O"]})
        self.fails(["expose", "stop", "--nqn", NQN], "Failed to run stop expose command",
                   call_error("nvmf_get_subsystems", -5, "I/O"), [("nvmf_get_subsystems", None)])


if __name__ == "__main__":
    unittest.main()
