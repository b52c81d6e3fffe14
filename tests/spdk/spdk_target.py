#!/usr/bin/python3
"""Stand-in SPDK target: a JSON-RPC 2.0 server on a Unix socket that keeps a small model of an
SPDK target (bdevs, aio, lvstores, lvols, raid, NVMe controllers, NVMe-oF, log, virtio, ublk).

Usage (Python standard library only; run it with /usr/bin/python3):

  /usr/bin/python3 tests/spdk/spdk_target.py --socket /var/tmp/spdk.sock --record /tmp/requests.bin &
  # the socket path appears only once the target listens; wait for it, then run the client.
  # /tmp/requests.bin then holds the exact bytes of every request, in order of arrival.

Options:
  --socket PATH        where to listen (required)
  --record FILE        append the exact bytes of each request (with the blanks that follow it)
  --state FILE         JSON seed: {"malloc": [{"name": "Malloc0", "num_blocks": 2048, "block_size": 512}],
                       "raw_bdevs": [<bdev objects listed as given>]}
  --fault SPEC         repeatable, applies to every matching request:
                         METHOD:drop            no answer
                         METHOD:wrong-id        answer with another id
                         METHOD:garbage         write bytes that are not JSON before the answer
                         METHOD:split           write the answer in small pieces
                         METHOD:close           close the connection instead of answering
                         METHOD:delay:MS        answer after MS milliseconds (later requests overtake it)
                         METHOD:error:CODE:MSG  answer with this error object (the method does not run)
                         METHOD:result:JSON     answer with this result (the method does not run)
                       METHOD "*" matches every method.
  --control PATH       a second socket taking one JSON command per line, answered with one line:
                         {"cmd": "fault", "method": M, "kind": K, "args": [...], "count": N}  (count -1: always)
                         {"cmd": "clear"}    drop every fault
                         {"cmd": "stats"}    {"requests": n, "outstanding": k, "max_outstanding": m}
                         {"cmd": "state"}    the model as JSON

Parameters are decoded strictly, as the target does: an unknown key, a missing required key or a
value of the wrong type is error -32603 "spdk_json_decode_object failed". SIGTERM and SIGINT remove
the socket and end the process.
"""

import argparse
import base64
import codecs
import hashlib
import heapq
import json
import os
import signal
import socket
import sys
import threading
import time
import uuid as uuidlib

# ---------------------------------------------------------------------------------------------
# Errors in the target's words.

ENOENT, EPERM, EEXIST, ENODEV, EINVAL, ENOSPC, EBUSY = 2, 1, 17, 19, 22, 28, 16
STRERROR = {
    ENOENT: "No such file or directory",
    EPERM: "Operation not permitted",
    EEXIST: "File exists",
    ENODEV: "No such device",
    EINVAL: "Invalid argument",
    ENOSPC: "No space left on device",
    EBUSY: "Device or resource busy",
}
INVALID_PARAMS, INTERNAL_ERROR, METHOD_NOT_FOUND, PARSE_ERROR, INVALID_REQUEST = -32602, -32603, -32601, -32700, -32600


class RPCError(Exception):
    def __init__(self, code, message=None):
        super().__init__(message)
        self.code = code
        self.message = message if message is not None else STRERROR.get(-code, "Unknown error")


def errno_error(e):
    return RPCError(-e, STRERROR[e])


def decode_failed():
    return RPCError(INTERNAL_ERROR, "spdk_json_decode_object failed")


# ---------------------------------------------------------------------------------------------
# Strict parameter schemas: key -> type; a key in the required set must be present.

STR, BOOL = "str", "bool"
U8, U16, U32, U64, I32, I64 = ("int", 0, 2**8 - 1), ("int", 0, 2**16 - 1), ("int", 0, 2**32 - 1), ("int", 0, 2**64 - 1), \
    ("int", -2**31, 2**31 - 1), ("int", -2**63, 2**63 - 1)


def LIST(t):
    return ("list", t)


def MAP(t):
    return ("map", t)


def OBJ(fields, required=()):
    return ("obj", fields, set(required))


def check(value, t):
    if t == STR:
        return isinstance(value, str)
    if t == BOOL:
        return type(value) is bool
    kind = t[0]
    if kind == "int":
        return type(value) is int and t[1] <= value <= t[2]
    if kind == "list":
        return isinstance(value, list) and all(check(v, t[1]) for v in value)
    if kind == "map":
        return isinstance(value, dict) and all(check(v, t[1]) for v in value.values())
    if kind == "obj":
        if not isinstance(value, dict):
            return False
        fields, required = t[1], t[2]
        if any(k not in fields for k in value):
            return False
        if any(k not in value for k in required):
            return False
        return all(check(v, fields[k]) for k, v in value.items())
    raise AssertionError(t)


TRID = {"trtype": STR, "adrfam": STR, "traddr": STR, "trsvcid": STR, "subnqn": STR}
LISTEN_ADDRESS = OBJ({"trtype": STR, "adrfam": STR, "traddr": STR, "trsvcid": STR}, ["trtype", "traddr"])
NAMESPACE = OBJ({"bdev_name": STR, "nsid": U32, "nguid": STR, "eui64": STR, "uuid": STR, "anagrpid": U32,
                 "ptpl_file": STR, "no_auto_visible": BOOL}, ["bdev_name"])

# method -> schema of params; None: the method takes no params (null or absent).
SCHEMAS = {
    "bdev_get_bdevs": OBJ({"name": STR, "timeout": U64}),
    "bdev_get_iostat": OBJ({"name": STR, "per_channel": BOOL}),
    "bdev_malloc_create": OBJ({"name": STR, "num_blocks": U64, "block_size": U32, "uuid": STR}, ["num_blocks", "block_size"]),
    "bdev_aio_create": OBJ({"name": STR, "filename": STR, "block_size": U32, "readonly": BOOL, "fallocate": BOOL},
                           ["name", "filename"]),
    "bdev_aio_delete": OBJ({"name": STR}, ["name"]),
    "bdev_lvol_create_lvstore": OBJ({"bdev_name": STR, "lvs_name": STR, "cluster_sz": U32, "clear_method": STR,
                                     "num_md_pages_per_cluster_ratio": U32}, ["bdev_name", "lvs_name"]),
    "bdev_lvol_delete_lvstore": OBJ({"uuid": STR, "lvs_name": STR}),
    "bdev_lvol_get_lvstores": OBJ({"uuid": STR, "lvs_name": STR}),
    "bdev_lvol_get_lvols": OBJ({"uuid": STR, "lvs_name": STR}),
    "bdev_lvol_rename_lvstore": OBJ({"old_name": STR, "new_name": STR}, ["old_name", "new_name"]),
    "bdev_lvol_create": OBJ({"lvs_name": STR, "uuid": STR, "lvol_name": STR, "size_in_mib": U64, "clear_method": STR,
                             "thin_provision": BOOL}, ["lvol_name", "size_in_mib"]),
    "bdev_lvol_set_xattr": OBJ({"name": STR, "xattr_name": STR, "xattr_value": STR}, ["name", "xattr_name", "xattr_value"]),
    "bdev_lvol_get_xattr": OBJ({"name": STR, "xattr_name": STR}, ["name", "xattr_name"]),
    "bdev_lvol_delete": OBJ({"name": STR}, ["name"]),
    "bdev_lvol_snapshot": OBJ({"lvol_name": STR, "snapshot_name": STR, "xattrs": MAP(STR)}, ["lvol_name", "snapshot_name"]),
    "bdev_lvol_clone": OBJ({"snapshot_name": STR, "clone_name": STR}, ["snapshot_name", "clone_name"]),
    "bdev_lvol_clone_bdev": OBJ({"bdev": STR, "lvs_name": STR, "clone_name": STR}, ["bdev", "lvs_name", "clone_name"]),
    "bdev_lvol_decouple_parent": OBJ({"name": STR}, ["name"]),
    "bdev_lvol_detach_parent": OBJ({"name": STR}, ["name"]),
    "bdev_lvol_set_parent": OBJ({"lvol_name": STR, "parent_name": STR}, ["lvol_name", "parent_name"]),
    "bdev_lvol_resize": OBJ({"name": STR, "size_in_mib": U64}, ["name", "size_in_mib"]),
    "bdev_lvol_start_shallow_copy": OBJ({"src_lvol_name": STR, "dst_bdev_name": STR}, ["src_lvol_name", "dst_bdev_name"]),
    "bdev_lvol_start_range_shallow_copy": OBJ({"src_lvol_name": STR, "dst_bdev_name": STR, "clusters": LIST(U64)},
                                              ["src_lvol_name", "dst_bdev_name", "clusters"]),
    "bdev_lvol_check_shallow_copy": OBJ({"operation_id": U32}, ["operation_id"]),
    "bdev_lvol_get_fragmap": OBJ({"name": STR, "offset": U64, "size": U64}, ["name"]),
    "bdev_lvol_register_snapshot_checksum": OBJ({"name": STR}, ["name"]),
    "bdev_lvol_get_snapshot_checksum": OBJ({"name": STR}, ["name"]),
    "bdev_lvol_register_snapshot_range_checksums": OBJ({"name": STR}, ["name"]),
    "bdev_lvol_get_snapshot_range_checksums": OBJ({"name": STR, "cluster_start_index": U64, "cluster_count": U64},
                                                  ["name", "cluster_start_index", "cluster_count"]),
    "bdev_lvol_stop_snapshot_checksum": OBJ({"name": STR}, ["name"]),
    "bdev_lvol_rename": OBJ({"old_name": STR, "new_name": STR}, ["old_name", "new_name"]),
    "bdev_raid_create": OBJ({"name": STR, "raid_level": STR, "strip_size_kb": U32, "base_bdevs": LIST(STR), "uuid": STR,
                             "superblock": BOOL}, ["name", "raid_level", "base_bdevs"]),
    "bdev_raid_delete": OBJ({"name": STR}, ["name"]),
    "bdev_raid_get_bdevs": OBJ({"category": STR}, ["category"]),
    "bdev_raid_remove_base_bdev": OBJ({"name": STR}, ["name"]),
    "bdev_raid_grow_base_bdev": OBJ({"raid_name": STR, "base_name": STR}, ["raid_name", "base_name"]),
    "bdev_nvme_attach_controller": OBJ(dict(TRID, name=STR, hostnqn=STR, hostaddr=STR, hostsvcid=STR,
                                            ctrlr_loss_timeout_sec=I32, reconnect_delay_sec=U32,
                                            fast_io_fail_timeout_sec=U32, multipath=STR), ["name", "trtype", "traddr"]),
    "bdev_nvme_detach_controller": OBJ(dict(TRID, name=STR, hostaddr=STR, hostsvcid=STR), ["name"]),
    "bdev_nvme_get_controllers": OBJ({"name": STR}),
    "bdev_nvme_set_options": OBJ({"ctrlr_loss_timeout_sec": I32, "reconnect_delay_sec": U32, "fast_io_fail_timeout_sec": U32,
                                  "transport_ack_timeout": U8, "keep_alive_timeout_ms": U32}),
    "nvmf_create_transport": OBJ({"trtype": STR, "tgt_name": STR, "max_queue_depth": U16, "io_unit_size": U32}, ["trtype"]),
    "nvmf_get_transports": OBJ({"trtype": STR, "tgt_name": STR}),
    "nvmf_create_subsystem": OBJ({"nqn": STR, "tgt_name": STR, "serial_number": STR, "model_number": STR,
                                  "allow_any_host": BOOL, "ana_reporting": BOOL, "max_namespaces": U32,
                                  "min_cntlid": U16, "max_cntlid": U16}, ["nqn"]),
    "nvmf_delete_subsystem": OBJ({"nqn": STR, "tgt_name": STR}, ["nqn"]),
    "nvmf_get_subsystems": OBJ({"nqn": STR, "tgt_name": STR}),
    "nvmf_subsystem_add_ns": OBJ({"nqn": STR, "namespace": NAMESPACE, "tgt_name": STR}, ["nqn", "namespace"]),
    "nvmf_subsystem_remove_ns": OBJ({"nqn": STR, "nsid": U32, "tgt_name": STR}, ["nqn", "nsid"]),
    "nvmf_subsystem_add_listener": OBJ({"nqn": STR, "listen_address": LISTEN_ADDRESS, "tgt_name": STR}, ["nqn", "listen_address"]),
    "nvmf_subsystem_remove_listener": OBJ({"nqn": STR, "listen_address": LISTEN_ADDRESS, "tgt_name": STR},
                                          ["nqn", "listen_address"]),
    "nvmf_subsystem_get_listeners": OBJ({"nqn": STR, "tgt_name": STR}, ["nqn"]),
    "log_set_flag": OBJ({"flag": STR}, ["flag"]),
    "log_clear_flag": OBJ({"flag": STR}, ["flag"]),
    "log_get_flags": None,
    "log_set_level": OBJ({"level": STR}, ["level"]),
    "log_get_level": None,
    "log_set_print_level": OBJ({"level": STR}, ["level"]),
    "log_get_print_level": None,
    "bdev_virtio_attach_controller": OBJ({"name": STR, "trtype": STR, "traddr": STR, "dev_type": STR, "vq_count": U32,
                                          "vq_size": U32}, ["name", "trtype", "traddr", "dev_type"]),
    "bdev_virtio_detach_controller": OBJ({"name": STR}, ["name"]),
    "ublk_create_target": OBJ({"cpumask": STR, "disable_user_copy": BOOL}),
    "ublk_destroy_target": None,
    "ublk_get_disks": OBJ({"ublk_id": U32}),
    "ublk_start_disk": OBJ({"bdev_name": STR, "ublk_id": U32, "queue_depth": U32, "num_queues": U32}, ["bdev_name", "ublk_id"]),
    "ublk_recover_disk": OBJ({"bdev_name": STR, "ublk_id": U32}, ["bdev_name", "ublk_id"]),
    "ublk_stop_disk": OBJ({"ublk_id": U32}, ["ublk_id"]),
}

MiB = 1024 * 1024
LOG_FLAGS = ["bdev", "blob", "blob_esnap", "lvol", "nvmf", "nvmf_tcp", "bdev_nvme", "bdev_raid", "ublk", "virtio"]
LOG_LEVELS = ["DISABLED", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"]


def new_uuid():
    return str(uuidlib.uuid4())


def checksum_of(*parts):
    # 64-bit and above 2^53, so a reader that goes through doubles loses digits.
    h = int.from_bytes(hashlib.sha256("/".join(str(p) for p in parts).encode()).digest()[:8], "big")
    return h | (1 << 63)


# ---------------------------------------------------------------------------------------------
# The model.

class Target:
    def __init__(self):
        self.bdevs = {}          # name -> dict(kind=..., block_size, num_blocks, uuid, aliases, claimed, ...)
        self.lvstores = {}       # uuid -> dict
        self.lvols = {}          # uuid (bdev name) -> dict
        self.raids = {}          # name -> dict
        self.controllers = {}    # name -> dict
        self.virtio = {}         # name -> list of bdev names
        self.transports = {}     # upper-case trtype -> dict
        self.subsystems = {"nqn.2014-08.org.nvmexpress.discovery": {
            "nqn": "nqn.2014-08.org.nvmexpress.discovery", "subtype": "Discovery", "listen_addresses": [],
            "allow_any_host": True, "hosts": [], "namespaces": None}}
        self.log_flags = {f: False for f in LOG_FLAGS}
        self.log_level = "NOTICE"
        self.print_level = "INFO"
        self.ublk_target = False
        self.ublk_disks = {}     # id -> dict
        self.shallow_copies = {}
        self.next_op = 1
        self.nvme_opts_locked = False
        self.raw_bdevs = []      # listed as given, for tolerance tests

    # ---- bdevs ----
    def add_bdev(self, name, kind, block_size, num_blocks, **extra):
        if name in self.bdevs or any(name in b["aliases"] for b in self.bdevs.values()):
            raise errno_error(EEXIST)
        b = dict(name=name, kind=kind, block_size=block_size, num_blocks=num_blocks, uuid=extra.pop("uuid", None) or new_uuid(),
                 aliases=[], claimed=False, claim_type=None)
        b.update(extra)
        self.bdevs[name] = b
        return b

    def find_bdev(self, name):
        if name in self.bdevs:
            return self.bdevs[name]
        for b in self.bdevs.values():
            if name in b["aliases"] or name == b["uuid"]:
                return b
        raise errno_error(ENODEV)

    def claim(self, b):
        if b["claimed"]:
            raise errno_error(EPERM)
        b["claimed"] = True
        b["claim_type"] = "exclusive_write"

    def release(self, name):
        if name in self.bdevs:
            self.bdevs[name]["claimed"] = False
            self.bdevs[name]["claim_type"] = None

    def bdev_json(self, b):
        product = {"malloc": "Malloc disk", "aio": "AIO disk", "lvol": "Logical Volume", "raid": "Raid Volume",
                   "nvme": "NVMe disk", "virtio": "VirtioScsi Disk"}[b["kind"]]
        out = {
            "name": b["name"], "aliases": list(b["aliases"]), "product_name": product, "block_size": b["block_size"],
            "num_blocks": b["num_blocks"], "uuid": b["uuid"], "creation_time": "2026-12-17T20:00:00Z",
            "assigned_rate_limits": {"rw_ios_per_sec": 0, "rw_mbytes_per_sec": 0, "r_mbytes_per_sec": 0,
                                     "w_mbytes_per_sec": 0},
            "claimed": b["claimed"], "zoned": False,
            "supported_io_types": {"read": True, "write": b["kind"] != "lvol" or not self.lvols[b["name"]]["snapshot"],
                                   "unmap": True, "flush": True, "reset": True, "compare": False,
                                   "compare_and_write": False, "abort": b["kind"] == "nvme", "nvme_admin": b["kind"] == "nvme",
                                   "nvme_io": b["kind"] == "nvme", "write_zeroes": True, "seek_hole": False,
                                   "seek_data": False},
            "driver_specific": {},
        }
        if b["claimed"]:
            out["claim_type"] = b["claim_type"]
        kind = b["kind"]
        if kind == "aio":
            out["driver_specific"] = {"aio": {"filename": b["filename"], "block_size_override": b["block_size_override"],
                                              "readonly": False, "fallocate": False}}
        elif kind == "lvol":
            out["driver_specific"] = {"lvol": self.lvol_driver_json(self.lvols[b["name"]])}
        elif kind == "raid":
            out["driver_specific"] = {"raid": self.raid_json(self.raids[b["name"]])}
        elif kind == "nvme":
            c = self.controllers[b["controller"]]
            out["memory_domains"] = [{"dma_device_id": "SPDK_TCP_DMA_DEVICE", "dma_device_type": "DMA_DEVICE_TYPE_TCP"}]
            out["driver_specific"] = {"nvme": [{
                "trid": {"trtype": "TCP", "adrfam": "IPv4", "traddr": c["traddr"], "trsvcid": c["trsvcid"],
                         "subnqn": c["subnqn"]},
                "ctrlr_data": {"cntlid": 1, "vendor_id": "0x1b36", "model_number": "SPDK bdev Controller",
                               "serial_number": "SPDK00000000000001", "firmware_revision": "24.01",
                               "subnqn": c["subnqn"], "oacs": {"security": 0, "format": 0, "firmware": 0, "ns_manage": 0},
                               "multi_ctrlr": True, "ana_reporting": False},
                "vs": {"nvme_version": "1.3"},
                "ns_data": {"id": 1, "can_share": True, "ana_state": "optimized"},
            }], "mp_policy": "active_passive"}
        elif kind == "virtio":
            out["driver_specific"] = {"virtio_scsi": {"target_id": 0}}
        return out

    # ---- lvstores and lvols ----
    def find_lvs(self, uuid=None, name=None):
        for l in self.lvstores.values():
            if (uuid and l["uuid"] == uuid) or (name and l["name"] == name):
                return l
        raise errno_error(ENODEV)

    def lvs_json(self, l):
        return {"uuid": l["uuid"], "name": l["name"], "base_bdev": l["base_bdev"],
                "total_data_clusters": l["total_clusters"], "free_clusters": self.free_clusters(l),
                "block_size": l["block_size"], "cluster_size": l["cluster_size"]}

    def free_clusters(self, l):
        used = sum(v["allocated"] for v in self.lvols.values() if v["lvs"] == l["uuid"])
        return max(l["total_clusters"] - used, 0)

    def find_lvol(self, name):
        if name in self.lvols:
            return self.lvols[name]
        for v in self.lvols.values():
            lvs = self.lvstores[v["lvs"]]
            if name == lvs["name"] + "/" + v["name"] or name == lvs["uuid"] + "/" + v["name"]:
                return v
        raise errno_error(ENODEV)

    def lvol_driver_json(self, v):
        lvs = self.lvstores[v["lvs"]]
        out = {"lvol_store_uuid": lvs["uuid"], "base_bdev": lvs["base_bdev"], "thin_provision": v["thin"],
               "num_allocated_clusters": v["allocated"], "snapshot": v["snapshot"], "clone": v["parent"] is not None,
               "esnap_clone": v["esnap"] is not None}
        if v["parent"] is not None:
            out["base_snapshot"] = self.lvols[v["parent"]]["name"]
        if v["esnap"] is not None:
            out["external_snapshot_name"] = v["esnap"]
        if v["snapshot"]:
            out["clones"] = [self.lvols[c]["name"] for c in self.clones_of(v)]
        if v["xattrs"]:
            out["xattrs"] = dict(v["xattrs"])
        return out

    def clones_of(self, v):
        return [u for u, c in self.lvols.items() if c["parent"] == v["uuid"]]

    def new_lvol(self, lvs, name, clusters, thin, snapshot=False, parent=None, esnap=None):
        if any(v["lvs"] == lvs["uuid"] and v["name"] == name for v in self.lvols.values()):
            raise errno_error(EEXIST)
        allocated = 0 if thin else clusters
        if allocated > self.free_clusters(lvs):
            raise errno_error(ENOSPC)
        u = new_uuid()
        v = dict(uuid=u, name=name, lvs=lvs["uuid"], clusters=clusters, thin=thin, allocated=allocated, snapshot=snapshot,
                 parent=parent, esnap=esnap, xattrs={}, checksum=None, range_checksums=False, degraded=False)
        self.lvols[u] = v
        self.add_bdev(u, "lvol", lvs["block_size"], clusters * lvs["cluster_size"] // lvs["block_size"], uuid=u)
        self.bdevs[u]["aliases"] = [lvs["name"] + "/" + name]
        return v

    def lvol_info_json(self, v):
        lvs = self.lvstores[v["lvs"]]
        return {"alias": lvs["name"] + "/" + v["name"], "uuid": v["uuid"], "name": v["name"],
                "is_thin_provisioned": v["thin"], "is_snapshot": v["snapshot"], "is_clone": v["parent"] is not None,
                "is_esnap_clone": v["esnap"] is not None, "is_degraded": v["degraded"],
                "lvs": {"name": lvs["name"], "uuid": lvs["uuid"]}}

    def remove_lvol(self, v):
        del self.lvols[v["uuid"]]
        del self.bdevs[v["uuid"]]

    # ---- raid ----
    def raid_json(self, r, with_name=False):
        out = {"uuid": r["uuid"], "strip_size_kb": r["strip_size_kb"], "state": r["state"], "raid_level": r["raid_level"],
               "superblock": r["superblock"], "num_base_bdevs": len(r["base"]),
               "num_base_bdevs_discovered": sum(1 for x in r["base"] if x is not None),
               "num_base_bdevs_operational": sum(1 for x in r["base"] if x is not None), "base_bdevs_list": []}
        if with_name:
            out = dict({"name": r["name"]}, **out)
        for x in r["base"]:
            if x is None:
                out["base_bdevs_list"].append({"name": None, "uuid": "00000000-0000-0000-0000-000000000000",
                                               "is_configured": False, "data_offset": 0, "data_size": 0})
            else:
                b = self.bdevs[x]
                out["base_bdevs_list"].append({"name": x, "uuid": b["uuid"], "is_configured": True, "data_offset": 0,
                                               "data_size": b["num_blocks"]})
        return out


# ---------------------------------------------------------------------------------------------
# Methods: each takes (target, params dict) and returns the result or raises RPCError.

METHODS = {}


def method(name):
    def deco(fn):
        METHODS[name] = fn
        return fn
    return deco


@method("bdev_get_bdevs")
def bdev_get_bdevs(t, p):
    if p.get("name"):
        return [t.bdev_json(t.find_bdev(p["name"]))]
    return [t.bdev_json(b) for b in t.bdevs.values()] + list(t.raw_bdevs)


@method("bdev_get_iostat")
def bdev_get_iostat(t, p):
    bdevs = [t.find_bdev(p["name"])] if p.get("name") else list(t.bdevs.values())
    stats = []
    for b in bdevs:
        s = {"name": b["name"]}
        for k in ("bytes_read", "num_read_ops", "bytes_written", "num_write_ops", "bytes_unmapped", "num_unmap_ops",
                  "read_latency_ticks", "write_latency_ticks", "unmap_latency_ticks", "queue_depth", "io_time",
                  "weighted_io_time"):
            s[k] = 0
        s["bytes_read"], s["num_read_ops"] = 36864, 9
        stats.append(s)
    return {"tick_rate": 2300000000, "ticks": 9007199254740993, "bdevs": stats}


@method("bdev_malloc_create")
def bdev_malloc_create(t, p):
    name = p.get("name") or "Malloc%d" % sum(1 for b in t.bdevs.values() if b["kind"] == "malloc")
    t.add_bdev(name, "malloc", p["block_size"], p["num_blocks"], uuid=p.get("uuid"))
    return name


@method("bdev_aio_create")
def bdev_aio_create(t, p):
    block_size = p.get("block_size", 0)
    size = os.path.getsize(p["filename"]) if os.path.isfile(p["filename"]) else 1024 * MiB
    bs = block_size or 512
    t.add_bdev(p["name"], "aio", bs, size // bs, filename=p["filename"], block_size_override=block_size != 0)
    return p["name"]


@method("bdev_aio_delete")
def bdev_aio_delete(t, p):
    b = t.find_bdev(p["name"])
    if b["kind"] != "aio":
        raise errno_error(ENODEV)
    for l in list(t.lvstores.values()):  # hot removal takes the lvstore with it
        if l["base_bdev"] == b["name"]:
            for v in [v for v in t.lvols.values() if v["lvs"] == l["uuid"]]:
                t.remove_lvol(v)
            del t.lvstores[l["uuid"]]
    del t.bdevs[b["name"]]
    return True


@method("bdev_lvol_create_lvstore")
def bdev_lvol_create_lvstore(t, p):
    b = t.find_bdev(p["bdev_name"])
    if any(l["name"] == p["lvs_name"] for l in t.lvstores.values()):
        raise errno_error(EEXIST)
    cluster = p.get("cluster_sz") or 4 * MiB
    if cluster < b["block_size"] or cluster % b["block_size"]:
        raise errno_error(EINVAL)
    t.claim(b)
    u = new_uuid()
    total = b["num_blocks"] * b["block_size"] // cluster
    t.lvstores[u] = dict(uuid=u, name=p["lvs_name"], base_bdev=b["name"], total_clusters=max(total - 1, 0),
                         block_size=b["block_size"], cluster_size=cluster)
    return u


def lvs_selector(t, p):
    if "uuid" in p and "lvs_name" in p:
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    if "uuid" not in p and "lvs_name" not in p:
        return None
    return t.find_lvs(p.get("uuid"), p.get("lvs_name"))


@method("bdev_lvol_delete_lvstore")
def bdev_lvol_delete_lvstore(t, p):
    l = lvs_selector(t, p)
    if l is None:
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    for v in [v for v in t.lvols.values() if v["lvs"] == l["uuid"]]:
        t.remove_lvol(v)
    del t.lvstores[l["uuid"]]
    t.release(l["base_bdev"])
    return True


@method("bdev_lvol_get_lvstores")
def bdev_lvol_get_lvstores(t, p):
    l = lvs_selector(t, p)
    return [t.lvs_json(l)] if l else [t.lvs_json(x) for x in t.lvstores.values()]


@method("bdev_lvol_get_lvols")
def bdev_lvol_get_lvols(t, p):
    l = lvs_selector(t, p)
    return [t.lvol_info_json(v) for v in t.lvols.values() if l is None or v["lvs"] == l["uuid"]]


@method("bdev_lvol_rename_lvstore")
def bdev_lvol_rename_lvstore(t, p):
    l = t.find_lvs(name=p["old_name"])
    if any(x["name"] == p["new_name"] for x in t.lvstores.values()):
        raise errno_error(EEXIST)
    l["name"] = p["new_name"]
    for v in t.lvols.values():
        if v["lvs"] == l["uuid"]:
            t.bdevs[v["uuid"]]["aliases"] = [l["name"] + "/" + v["name"]]
    return True


@method("bdev_lvol_create")
def bdev_lvol_create(t, p):
    if ("uuid" in p) == ("lvs_name" in p):
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    if p.get("clear_method", "unmap") not in ("none", "unmap", "write_zeroes"):
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    l = t.find_lvs(p.get("uuid"), p.get("lvs_name"))
    clusters = -(-p["size_in_mib"] * MiB // l["cluster_size"])
    return t.new_lvol(l, p["lvol_name"], clusters, p.get("thin_provision", False))["uuid"]


@method("bdev_lvol_set_xattr")
def bdev_lvol_set_xattr(t, p):
    t.find_lvol(p["name"])["xattrs"][p["xattr_name"]] = p["xattr_value"]
    return True


@method("bdev_lvol_get_xattr")
def bdev_lvol_get_xattr(t, p):
    v = t.find_lvol(p["name"])
    if p["xattr_name"] not in v["xattrs"]:
        raise errno_error(ENOENT)
    return v["xattrs"][p["xattr_name"]]


@method("bdev_lvol_delete")
def bdev_lvol_delete(t, p):
    v = t.find_lvol(p["name"])
    clones = t.clones_of(v)
    if len(clones) > 1 or any(r for r in t.raids.values() if v["uuid"] in r["base"]):
        raise errno_error(EPERM)
    for c in clones:  # the one clone inherits the snapshot's parent
        t.lvols[c]["parent"] = v["parent"]
    t.remove_lvol(v)
    return True


@method("bdev_lvol_snapshot")
def bdev_lvol_snapshot(t, p):
    v = t.find_lvol(p["lvol_name"])
    l = t.lvstores[v["lvs"]]
    s = t.new_lvol(l, p["snapshot_name"], v["clusters"], True, snapshot=True, parent=v["parent"], esnap=v["esnap"])
    s["allocated"], v["allocated"] = v["allocated"], 0
    s["xattrs"].update(p.get("xattrs", {}))
    v["parent"], v["esnap"], v["thin"] = s["uuid"], None, True
    return s["uuid"]


@method("bdev_lvol_clone")
def bdev_lvol_clone(t, p):
    s = t.find_lvol(p["snapshot_name"])
    if not s["snapshot"]:
        raise errno_error(EINVAL)
    return t.new_lvol(t.lvstores[s["lvs"]], p["clone_name"], s["clusters"], True, parent=s["uuid"])["uuid"]


@method("bdev_lvol_clone_bdev")
def bdev_lvol_clone_bdev(t, p):
    b = t.find_bdev(p["bdev"])
    l = t.find_lvs(name=p["lvs_name"])
    clusters = -(-b["num_blocks"] * b["block_size"] // l["cluster_size"])
    return t.new_lvol(l, p["clone_name"], clusters, True, esnap=b["name"])["uuid"]


@method("bdev_lvol_decouple_parent")
def bdev_lvol_decouple_parent(t, p):
    v = t.find_lvol(p["name"])
    if v["parent"] is None and v["esnap"] is None:
        raise errno_error(EINVAL)
    v["parent"], v["esnap"], v["allocated"] = None, None, v["clusters"]
    return True


@method("bdev_lvol_detach_parent")
def bdev_lvol_detach_parent(t, p):
    v = t.find_lvol(p["name"])
    if v["parent"] is None and v["esnap"] is None:
        raise errno_error(EINVAL)
    v["parent"], v["esnap"] = None, None
    return True


@method("bdev_lvol_set_parent")
def bdev_lvol_set_parent(t, p):
    v = t.find_lvol(p["lvol_name"])
    s = t.find_lvol(p["parent_name"])
    if not s["snapshot"] or not v["thin"] or s["clusters"] != v["clusters"]:
        raise errno_error(EINVAL)
    v["parent"], v["esnap"] = s["uuid"], None
    return True


@method("bdev_lvol_resize")
def bdev_lvol_resize(t, p):
    v = t.find_lvol(p["name"])
    l = t.lvstores[v["lvs"]]
    clusters = -(-p["size_in_mib"] * MiB // l["cluster_size"])
    if not v["thin"] and clusters - v["allocated"] > t.free_clusters(l):
        raise errno_error(ENOSPC)
    v["clusters"] = clusters
    if not v["thin"]:
        v["allocated"] = clusters
    t.bdevs[v["uuid"]]["num_blocks"] = clusters * l["cluster_size"] // l["block_size"]
    return True


def start_copy(t, p, clusters):
    v = t.find_lvol(p["src_lvol_name"])
    t.find_bdev(p["dst_bdev_name"])
    op = t.next_op
    t.next_op += 1
    total = len(clusters) if clusters is not None else v["allocated"]
    t.shallow_copies[op] = {"checks": 0, "total": total}
    return {"operation_id": op}


@method("bdev_lvol_start_shallow_copy")
def bdev_lvol_start_shallow_copy(t, p):
    return start_copy(t, p, None)


@method("bdev_lvol_start_range_shallow_copy")
def bdev_lvol_start_range_shallow_copy(t, p):
    return start_copy(t, p, p["clusters"])


@method("bdev_lvol_check_shallow_copy")
def bdev_lvol_check_shallow_copy(t, p):
    op = t.shallow_copies.get(p["operation_id"])
    if op is None:
        raise errno_error(ENOENT)
    op["checks"] += 1
    if op["checks"] == 1 and op["total"] > 1:
        return {"state": "in progress", "copied_clusters": op["total"] // 2, "total_clusters": op["total"]}
    return {"state": "complete", "copied_clusters": op["total"], "unmapped_clusters": 0, "total_clusters": op["total"]}


@method("bdev_lvol_get_fragmap")
def bdev_lvol_get_fragmap(t, p):
    v = t.find_lvol(p["name"])
    l = t.lvstores[v["lvs"]]
    cs = l["cluster_size"]
    size = p.get("size", 0) or v["clusters"] * cs - p.get("offset", 0)
    if p.get("offset", 0) % cs or size % cs or p.get("offset", 0) + size > v["clusters"] * cs:
        raise errno_error(EINVAL)
    n = size // cs
    first = p.get("offset", 0) // cs
    bits = bytearray((n + 7) // 8)
    allocated = 0
    for i in range(n):
        if first + i < v["allocated"]:
            bits[i // 8] |= 1 << (i % 8)
            allocated += 1
    return {"cluster_size": cs, "num_clusters": n, "num_allocated_clusters": allocated,
            "fragmap": base64.b64encode(bytes(bits)).decode()}


@method("bdev_lvol_register_snapshot_checksum")
def bdev_lvol_register_snapshot_checksum(t, p):
    v = t.find_lvol(p["name"])
    if not v["snapshot"]:
        raise errno_error(EINVAL)
    v["checksum"] = 18446744073709551557 if v["name"].endswith("-max") else checksum_of(v["uuid"])
    return True


@method("bdev_lvol_get_snapshot_checksum")
def bdev_lvol_get_snapshot_checksum(t, p):
    v = t.find_lvol(p["name"])
    if v["checksum"] is None:
        raise errno_error(ENOENT)
    return {"checksum": v["checksum"]}


@method("bdev_lvol_register_snapshot_range_checksums")
def bdev_lvol_register_snapshot_range_checksums(t, p):
    v = t.find_lvol(p["name"])
    if not v["snapshot"]:
        raise errno_error(EINVAL)
    v["range_checksums"] = True
    return True


@method("bdev_lvol_get_snapshot_range_checksums")
def bdev_lvol_get_snapshot_range_checksums(t, p):
    v = t.find_lvol(p["name"])
    if not v["range_checksums"]:
        raise errno_error(ENOENT)
    start, count = p["cluster_start_index"], p["cluster_count"]
    if start + count > v["clusters"]:
        raise errno_error(EINVAL)
    return [{"cluster_index": i, "checksum": checksum_of(v["uuid"], i)} for i in range(start, start + count)]


@method("bdev_lvol_stop_snapshot_checksum")
def bdev_lvol_stop_snapshot_checksum(t, p):
    v = t.find_lvol(p["name"])
    v["checksum"], v["range_checksums"] = None, False
    return True


@method("bdev_lvol_rename")
def bdev_lvol_rename(t, p):
    v = t.find_lvol(p["old_name"])
    l = t.lvstores[v["lvs"]]
    if any(x["lvs"] == l["uuid"] and x["name"] == p["new_name"] for x in t.lvols.values()):
        raise errno_error(EEXIST)
    v["name"] = p["new_name"]
    t.bdevs[v["uuid"]]["aliases"] = [l["name"] + "/" + v["name"]]
    return True


# Level names are matched without regard to case, as the target does.
RAID_LEVELS = {"0": "raid0", "raid0": "raid0", "1": "raid1", "raid1": "raid1", "5f": "raid5f", "raid5f": "raid5f",
               "concat": "concat"}


@method("bdev_raid_create")
def bdev_raid_create(t, p):
    level = RAID_LEVELS.get(p["raid_level"].lower())
    strip = p.get("strip_size_kb", 0)
    if level is None:
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    if level in ("raid0", "raid5f", "concat") and (strip == 0 or strip & (strip - 1)):
        raise errno_error(EINVAL)
    if level == "raid1" and strip != 0:
        raise errno_error(EINVAL)
    if p["name"] in t.bdevs:
        raise errno_error(EEXIST)
    base = [t.find_bdev(n) for n in p["base_bdevs"]]
    if not base:
        raise errno_error(EINVAL)
    for b in base:
        if b["claimed"]:
            raise errno_error(EPERM)
    for b in base:
        t.claim(b)
    size = min(b["num_blocks"] for b in base)
    total = size if level == "raid1" else size * len(base)
    t.raids[p["name"]] = dict(name=p["name"], uuid=p.get("uuid") or new_uuid(), strip_size_kb=strip, state="online",
                              raid_level=level, superblock=p.get("superblock", False), base=[b["name"] for b in base])
    t.add_bdev(p["name"], "raid", base[0]["block_size"], total)
    return True


@method("bdev_raid_delete")
def bdev_raid_delete(t, p):
    if p["name"] not in t.raids:
        raise errno_error(ENODEV)
    for x in t.raids.pop(p["name"])["base"]:
        if x is not None:
            t.release(x)
    del t.bdevs[p["name"]]
    return True


@method("bdev_raid_get_bdevs")
def bdev_raid_get_bdevs(t, p):
    if p["category"] not in ("all", "online", "configuring", "offline"):
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    return [t.raid_json(r, with_name=True) for r in t.raids.values()
            if p["category"] == "all" or r["state"] == p["category"]]


@method("bdev_raid_remove_base_bdev")
def bdev_raid_remove_base_bdev(t, p):
    for r in t.raids.values():
        if p["name"] in r["base"]:
            if r["raid_level"] != "raid1" or sum(1 for x in r["base"] if x is not None) < 2:
                raise errno_error(EPERM)
            r["base"][r["base"].index(p["name"])] = None
            t.release(p["name"])
            return True
    raise errno_error(ENODEV)


@method("bdev_raid_grow_base_bdev")
def bdev_raid_grow_base_bdev(t, p):
    r = t.raids.get(p["raid_name"])
    if r is None:
        raise errno_error(ENODEV)
    b = t.find_bdev(p["base_name"])
    t.claim(b)
    if None in r["base"]:
        r["base"][r["base"].index(None)] = b["name"]
    else:
        r["base"].append(b["name"])
    return True


@method("bdev_nvme_attach_controller")
def bdev_nvme_attach_controller(t, p):
    if p["name"] in t.controllers:
        raise errno_error(EEXIST)
    if p["trtype"].lower() not in ("tcp", "rdma", "pcie"):
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    t.controllers[p["name"]] = dict(name=p["name"], traddr=p["traddr"], trsvcid=p.get("trsvcid", ""),
                                    subnqn=p.get("subnqn", ""), hostaddr=p.get("hostaddr", ""))
    t.nvme_opts_locked = True
    bname = p["name"] + "n1"
    t.add_bdev(bname, "nvme", 512, 2 * 1024 * 1024, controller=p["name"])
    return [bname]


@method("bdev_nvme_detach_controller")
def bdev_nvme_detach_controller(t, p):
    if p["name"] not in t.controllers:
        raise errno_error(ENODEV)
    del t.controllers[p["name"]]
    for n in [n for n, b in t.bdevs.items() if b.get("controller") == p["name"]]:
        del t.bdevs[n]
    return True


@method("bdev_nvme_get_controllers")
def bdev_nvme_get_controllers(t, p):
    names = [p["name"]] if p.get("name") else list(t.controllers)
    out = []
    for n in names:
        c = t.controllers.get(n)
        if c is None:
            raise errno_error(ENODEV)
        out.append({"name": n, "ctrlrs": [{
            "state": "enabled", "cntlid": 1,
            "trid": {"trtype": "TCP", "adrfam": "IPv4", "traddr": c["traddr"], "trsvcid": c["trsvcid"], "subnqn": c["subnqn"]},
            "host": {"nqn": "nqn.2014-08.org.nvmexpress:uuid:host", "addr": c["hostaddr"], "svcid": ""}}]})
    return out


@method("bdev_nvme_set_options")
def bdev_nvme_set_options(t, p):
    if t.nvme_opts_locked:
        raise errno_error(EPERM)
    return True


@method("nvmf_create_transport")
def nvmf_create_transport(t, p):
    tt = p["trtype"].upper()
    if tt not in ("TCP", "RDMA"):
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    if tt in t.transports:
        raise RPCError(INVALID_PARAMS, "Transport type '%s' already exists" % p["trtype"])
    t.transports[tt] = {"trtype": tt, "max_queue_depth": p.get("max_queue_depth", 128), "max_io_qpairs_per_ctrlr": 127,
                        "in_capsule_data_size": 4096, "max_io_size": 131072, "io_unit_size": p.get("io_unit_size", 131072),
                        "max_aq_depth": 128, "num_shared_buffers": 511, "buf_cache_size": 4294967295,
                        "dif_insert_or_strip": False, "zcopy": False, "c2h_success": True, "sock_priority": 0,
                        "abort_timeout_sec": 1, "ack_timeout": 0, "data_wr_pool_size": 0}
    return True


@method("nvmf_get_transports")
def nvmf_get_transports(t, p):
    out = [x for x in t.transports.values() if not p.get("trtype") or x["trtype"] == p["trtype"].upper()]
    if p.get("trtype") and not out:
        raise errno_error(ENODEV)
    return out


def find_subsystem(t, nqn):
    s = t.subsystems.get(nqn)
    if s is None:
        raise RPCError(INVALID_PARAMS, "Unable to find subsystem with NQN %s" % nqn)
    return s


@method("nvmf_create_subsystem")
def nvmf_create_subsystem(t, p):
    if p["nqn"] in t.subsystems or not p["nqn"].startswith("nqn."):
        raise RPCError(INTERNAL_ERROR, "Unable to create subsystem %s" % p["nqn"])
    t.subsystems[p["nqn"]] = {"nqn": p["nqn"], "subtype": "NVMe", "listen_addresses": [],
                              "allow_any_host": p.get("allow_any_host", False), "hosts": [],
                              "serial_number": p.get("serial_number", "00000000000000000000"),
                              "model_number": p.get("model_number", "SPDK bdev Controller"),
                              "max_namespaces": p.get("max_namespaces", 32), "min_cntlid": p.get("min_cntlid", 1),
                              "max_cntlid": p.get("max_cntlid", 65519), "namespaces": []}
    return True


@method("nvmf_delete_subsystem")
def nvmf_delete_subsystem(t, p):
    find_subsystem(t, p["nqn"])
    del t.subsystems[p["nqn"]]
    return True


@method("nvmf_get_subsystems")
def nvmf_get_subsystems(t, p):
    subs = [find_subsystem(t, p["nqn"])] if p.get("nqn") else list(t.subsystems.values())
    out = []
    for s in subs:
        s = dict(s)
        if s["namespaces"] is None:
            del s["namespaces"]
        out.append(s)
    return out


@method("nvmf_subsystem_add_ns")
def nvmf_subsystem_add_ns(t, p):
    s = find_subsystem(t, p["nqn"])
    ns = p["namespace"]
    b = t.find_bdev(ns["bdev_name"]) if ns["bdev_name"] in t.bdevs else None
    if b is None or s["namespaces"] is None:
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    nsid = ns.get("nsid") or 1 + max([x["nsid"] for x in s["namespaces"]], default=0)
    if any(x["nsid"] == nsid for x in s["namespaces"]):
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    entry = {"nsid": nsid, "bdev_name": b["name"], "name": b["name"]}
    if ns.get("nguid"):
        entry["nguid"] = ns["nguid"]
    entry["uuid"] = b["uuid"]
    entry["anagrpid"] = ns.get("anagrpid", nsid)  # a number, as the target lists it
    s["namespaces"].append(entry)
    return nsid


@method("nvmf_subsystem_remove_ns")
def nvmf_subsystem_remove_ns(t, p):
    s = find_subsystem(t, p["nqn"])
    for i, ns in enumerate(s["namespaces"] or []):
        if ns["nsid"] == p["nsid"]:
            del s["namespaces"][i]
            return True
    raise RPCError(INVALID_PARAMS, "Invalid parameters")


def listen_address(p):
    a = p["listen_address"]
    return {"trtype": a["trtype"].upper(), "adrfam": {"ipv4": "IPv4", "ipv6": "IPv6"}.get(a.get("adrfam", "ipv4").lower(),
                                                                                         a.get("adrfam", "")),
            "traddr": a["traddr"], "trsvcid": a.get("trsvcid", "")}


@method("nvmf_subsystem_add_listener")
def nvmf_subsystem_add_listener(t, p):
    s = find_subsystem(t, p["nqn"])
    a = listen_address(p)
    if a["trtype"] not in t.transports:
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    if a in s["listen_addresses"]:
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    s["listen_addresses"].append(a)
    return True


@method("nvmf_subsystem_remove_listener")
def nvmf_subsystem_remove_listener(t, p):
    s = find_subsystem(t, p["nqn"])
    a = listen_address(p)
    if a not in s["listen_addresses"]:
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    s["listen_addresses"].remove(a)
    return True


@method("nvmf_subsystem_get_listeners")
def nvmf_subsystem_get_listeners(t, p):
    s = find_subsystem(t, p["nqn"])
    return [{"address": a, "ana_state": "optimized"} for a in s["listen_addresses"]]


def log_flag(t, p, value):
    if p["flag"] != "all" and p["flag"] not in t.log_flags:
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    for f in (t.log_flags if p["flag"] == "all" else [p["flag"]]):
        t.log_flags[f] = value
    return True


@method("log_set_flag")
def log_set_flag(t, p):
    return log_flag(t, p, True)


@method("log_clear_flag")
def log_clear_flag(t, p):
    return log_flag(t, p, False)


@method("log_get_flags")
def log_get_flags(t, p):
    return dict(t.log_flags)


def level_of(p):
    level = p["level"].upper()
    if level not in LOG_LEVELS:
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    return level


@method("log_set_level")
def log_set_level(t, p):
    t.log_level = level_of(p)
    return True


@method("log_get_level")
def log_get_level(t, p):
    return t.log_level


@method("log_set_print_level")
def log_set_print_level(t, p):
    t.print_level = level_of(p)
    return True


@method("log_get_print_level")
def log_get_print_level(t, p):
    return t.print_level


@method("bdev_virtio_attach_controller")
def bdev_virtio_attach_controller(t, p):
    if p["name"] in t.virtio:
        raise errno_error(EEXIST)
    if p["trtype"].lower() not in ("user", "pci") or p["dev_type"] not in ("scsi", "blk"):
        raise RPCError(INVALID_PARAMS, "Invalid parameters")
    names = [p["name"] + "t0"] if p["dev_type"] == "scsi" else [p["name"]]
    for n in names:
        t.add_bdev(n, "virtio", 512, 2 * 1024 * 1024)
    t.virtio[p["name"]] = names
    return names


@method("bdev_virtio_detach_controller")
def bdev_virtio_detach_controller(t, p):
    names = t.virtio.pop(p["name"], None)
    if names is None:
        raise errno_error(ENODEV)
    for n in names:
        t.bdevs.pop(n, None)
    return True


@method("ublk_create_target")
def ublk_create_target(t, p):
    if t.ublk_target:
        raise errno_error(EEXIST)
    t.ublk_target = True
    return True


@method("ublk_destroy_target")
def ublk_destroy_target(t, p):
    if not t.ublk_target:
        raise errno_error(ENODEV)
    t.ublk_target = False
    t.ublk_disks.clear()
    return True


@method("ublk_get_disks")
def ublk_get_disks(t, p):
    ublk_id = p.get("ublk_id", 0)
    if ublk_id and ublk_id not in t.ublk_disks:
        raise errno_error(ENODEV)
    return [dict(d) for i, d in sorted(t.ublk_disks.items()) if not ublk_id or i == ublk_id]


def start_ublk(t, p, recover):
    if not t.ublk_target:
        raise errno_error(ENODEV)
    b = t.find_bdev(p["bdev_name"])
    if (p["ublk_id"] in t.ublk_disks) != recover:
        raise errno_error(EEXIST if not recover else ENODEV)
    t.ublk_disks[p["ublk_id"]] = {"ublk_device": "/dev/ublkb%d" % p["ublk_id"], "id": p["ublk_id"],
                                  "queue_depth": p.get("queue_depth", 128), "num_queues": p.get("num_queues", 1),
                                  "bdev_name": b["name"]}
    return p["ublk_id"]


@method("ublk_start_disk")
def ublk_start_disk(t, p):
    return start_ublk(t, p, False)


@method("ublk_recover_disk")
def ublk_recover_disk(t, p):
    return start_ublk(t, p, True)


@method("ublk_stop_disk")
def ublk_stop_disk(t, p):
    if p["ublk_id"] not in t.ublk_disks:
        raise errno_error(ENODEV)
    del t.ublk_disks[p["ublk_id"]]
    return True


# ---------------------------------------------------------------------------------------------
# Serving.

class Server:
    def __init__(self, args):
        self.target = Target()
        self.lock = threading.Lock()        # the model and the fault table
        self.stats_lock = threading.Lock()
        self.record_lock = threading.Lock()
        self.record = open(args.record, "ab") if args.record else None
        self.faults = []                    # dicts: method, kind, args, count (-1: always)
        self.requests = 0
        self.outstanding = 0
        self.max_outstanding = 0
        self.due = []                       # (time, seq, fn, args): delayed answers
        self.due_seq = 0
        self.due_cv = threading.Condition()
        threading.Thread(target=self.run_due, daemon=True).start()
        for spec in args.fault or []:
            m, kind, *rest = spec.split(":", 2)
            fargs = rest[0].split(":", 1) if rest else []
            self.faults.append({"method": m, "kind": kind, "args": fargs, "count": -1})
        if args.state:
            with open(args.state) as f:
                seed = json.load(f)
            for m in seed.get("malloc", []):
                self.target.add_bdev(m["name"], "malloc", m.get("block_size", 512), m.get("num_blocks", 2048))
            self.target.raw_bdevs = seed.get("raw_bdevs", [])

    def later(self, delay, fn, *args):
        """Runs fn(*args) after delay seconds on the one scheduler thread."""
        with self.due_cv:
            self.due_seq += 1
            heapq.heappush(self.due, (time.monotonic() + delay, self.due_seq, fn, args))
            self.due_cv.notify()

    def run_due(self):
        while True:
            with self.due_cv:
                while not self.due or self.due[0][0] > time.monotonic():
                    self.due_cv.wait(None if not self.due else self.due[0][0] - time.monotonic())
                _, _, fn, args = heapq.heappop(self.due)
            fn(*args)

    def take_fault(self, method_name):
        with self.lock:
            for f in self.faults:
                if f["method"] in (method_name, "*") and f["count"] != 0:
                    if f["count"] > 0:
                        f["count"] -= 1
                    return f
        return None

    def handle(self, req):
        """The response object of one request, or an error response."""
        rid = req.get("id") if isinstance(req, dict) else None
        try:
            if not isinstance(req, dict) or req.get("jsonrpc") != "2.0" or not isinstance(req.get("method"), str):
                raise RPCError(INVALID_REQUEST, "Invalid request")
            name = req["method"]
            if name not in METHODS:
                raise RPCError(METHOD_NOT_FOUND, "Method not found")
            params = req.get("params")
            schema = SCHEMAS[name]
            if schema is None:
                if params is not None:
                    raise RPCError(INVALID_PARAMS, "%s requires no parameters" % name)
                params = {}
            else:
                if params is None:
                    params = {}
                if not check(params, schema):
                    raise decode_failed()
            with self.lock:
                result = METHODS[name](self.target, params)
            return {"jsonrpc": "2.0", "id": rid, "result": result}
        except RPCError as e:
            return {"jsonrpc": "2.0", "id": rid, "error": {"code": e.code, "message": e.message}}

    def serve_conn(self, conn):
        wlock = threading.Lock()
        closed = threading.Event()

        def send(data, split=False):
            with wlock:
                if closed.is_set():
                    return
                try:
                    if split:
                        for i in range(0, len(data), 7):
                            conn.sendall(data[i:i + 7])
                            time.sleep(0.002)
                    else:
                        conn.sendall(data)
                except OSError:
                    closed.set()

        def finish():
            with self.stats_lock:
                self.outstanding -= 1

        def respond(req, fault):
            kind = fault["kind"] if fault else None
            rid = req.get("id") if isinstance(req, dict) else None
            if kind == "error":  # the method does not run
                resp = {"jsonrpc": "2.0", "id": rid,
                        "error": {"code": int(fault["args"][0]), "message": fault["args"][1] if len(fault["args"]) > 1 else ""}}
            elif kind == "result":
                resp = {"jsonrpc": "2.0", "id": rid, "result": json.loads(":".join(fault["args"]))}
            else:
                resp = self.handle(req)
            if kind == "wrong-id":
                resp["id"] = (resp["id"] or 0) + 1000000 if isinstance(resp["id"], int) else 1000000
            data = json.dumps(resp, indent=2).encode()
            if kind == "garbage":
                data = b"\x01garbage}{ not json ]" + data
            finish()
            send(data, split=kind == "split")

        utf8 = codecs.getincrementaldecoder("utf-8")(errors="surrogateescape")
        text = ""       # received text not yet decoded into requests
        decoder = json.JSONDecoder()
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                text += utf8.decode(chunk)
                idx = 0
                n = len(text)
                while True:
                    start = idx
                    while idx < n and text[idx] in " \t\r\n":
                        idx += 1
                    if idx >= n:
                        break
                    try:
                        req, end = decoder.raw_decode(text, idx)
                    except json.JSONDecodeError as e:
                        if e.pos >= len(text.rstrip()) - 1 or "Unterminated" in e.msg:
                            idx = start
                            break  # incomplete: wait for more
                        send(json.dumps({"jsonrpc": "2.0", "id": None,
                                         "error": {"code": PARSE_ERROR, "message": "Parse error"}}).encode())
                        idx = n
                        break
                    value_start = idx
                    idx = end
                    while idx < n and text[idx] in " \t\r\n":
                        idx += 1
                    if self.record:
                        with self.record_lock:
                            self.record.write(text[value_start:idx].encode("utf-8", errors="surrogateescape"))
                            self.record.flush()
                    with self.stats_lock:
                        self.requests += 1
                        self.outstanding += 1
                        self.max_outstanding = max(self.max_outstanding, self.outstanding)
                    name = req.get("method") if isinstance(req, dict) else None
                    fault = self.take_fault(name)
                    kind = fault["kind"] if fault else None
                    if kind == "drop":
                        finish()
                        continue
                    if kind == "close":
                        finish()
                        closed.set()
                        conn.shutdown(socket.SHUT_RDWR)
                        return
                    if kind == "delay":
                        self.later(int(fault["args"][0]) / 1000.0, respond, req, fault)
                        continue
                    respond(req, fault)
                text = text[idx:]
        except OSError:
            pass
        finally:
            closed.set()
            conn.close()

    def serve_control(self, conn):
        f = conn.makefile("rwb")
        for line in f:
            try:
                cmd = json.loads(line)
                c = cmd.get("cmd")
                if c == "fault":
                    with self.lock:
                        self.faults.append({"method": cmd["method"], "kind": cmd["kind"], "args": [str(a) for a in cmd.get("args", [])],
                                            "count": cmd.get("count", 1)})
                    out = {"ok": True}
                elif c == "clear":
                    with self.lock:
                        self.faults = []
                    out = {"ok": True}
                elif c == "stats":
                    with self.stats_lock:
                        out = {"requests": self.requests, "outstanding": self.outstanding,
                               "max_outstanding": self.max_outstanding}
                elif c == "state":
                    with self.lock:
                        t = self.target
                        out = {"bdevs": sorted(t.bdevs), "lvstores": [t.lvs_json(l) for l in t.lvstores.values()],
                               "lvols": [t.lvol_info_json(v) for v in t.lvols.values()], "raids": sorted(t.raids),
                               "controllers": sorted(t.controllers), "transports": sorted(t.transports),
                               "subsystems": sorted(t.subsystems), "ublk_target": t.ublk_target,
                               "ublk_disks": sorted(t.ublk_disks), "log_level": t.log_level}
                else:
                    out = {"error": "unknown command"}
            except (ValueError, KeyError) as e:
                out = {"error": str(e)}
            f.write(json.dumps(out).encode() + b"\n")
            f.flush()
        conn.close()


def listen(path):
    """Listens on path; the path appears only once the socket accepts connections."""
    tmp = "%s.%d.tmp" % (path, os.getpid())
    for p in (path, tmp):
        if os.path.exists(p):
            os.unlink(p)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(tmp)
    s.listen(128)
    os.rename(tmp, path)
    return s


def accept_loop(sock, handler):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def main():
    ap = argparse.ArgumentParser(description="stand-in SPDK target")
    ap.add_argument("--socket", required=True)
    ap.add_argument("--record")
    ap.add_argument("--state")
    ap.add_argument("--fault", action="append")
    ap.add_argument("--control")
    args = ap.parse_args()
    server = Server(args)
    paths = [args.socket]
    if args.control:
        ctl = listen(args.control)
        paths.append(args.control)
        threading.Thread(target=accept_loop, args=(ctl, server.serve_control), daemon=True).start()
    sock = listen(args.socket)

    def stop(signum, frame):
        for p in paths:
            try:
                os.unlink(p)
            except OSError:
                pass
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    accept_loop(sock, server.serve_conn)


if __name__ == "__main__":
    main()
