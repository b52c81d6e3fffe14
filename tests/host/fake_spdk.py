#!/usr/bin/env python3
"""A small SPDK JSON-RPC target for host-side tests: bdev listing and the ublk calls, with state.

Usage: fake_spdk.py SOCKET [LOG]
Every request is appended to LOG as one compact JSON line {"method": ..., "params": ...}. A ublk
disk that does not exist answers code -19 ("No such device"), as the real target does.
"""
import json
import os
import socket
import sys
import threading

disks = {}  # ublk id -> disk record
target_created = False
lock = threading.Lock()


def error(code, message):
    return {"code": code, "message": message}


def handle(method, params):
    global target_created
    params = params or {}
    with lock:
        if method == "bdev_get_bdevs":
            return [], None
        if method == "ublk_create_target":
            if target_created:
                return None, error(-17, "UBLK target already exists")
            target_created = True
            return True, None
        if method == "ublk_get_disks":
            want = params.get("ublk_id", 0)
            return [d for i, d in sorted(disks.items()) if want in (0, i)], None
        if method == "ublk_start_disk":
            uid = params["ublk_id"]
            if uid in disks:
                return None, error(-17, "File exists")
            disks[uid] = {"bdev_name": params["bdev_name"], "id": uid, "num_queues": params.get("num_queues", 1),
                          "queue_depth": params.get("queue_depth", 128), "ublk_device": "/dev/ublkb%d" % uid}
            return uid, None
        if method == "ublk_stop_disk":
            uid = params["ublk_id"]
            if uid not in disks:
                return None, error(-19, "No such device")
            del disks[uid]
            return True, None
    return None, error(-32601, "Method not found")


def serve(conn, log_path):
    dec = json.JSONDecoder()
    buf = ""
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            buf += data.decode()
            while True:
                buf = buf.lstrip()
                if not buf:
                    break
                try:
                    req, end = dec.raw_decode(buf)
                except json.JSONDecodeError:
                    break
                buf = buf[end:]
                if log_path:
                    with open(log_path, "a") as f:
                        f.write(json.dumps({"method": req.get("method"), "params": req.get("params")}) + "\n")
                result, err = handle(req.get("method"), req.get("params"))
                resp = {"jsonrpc": "2.0", "id": req.get("id")}
                if err:
                    resp["error"] = err
                else:
                    resp["result"] = result
                conn.sendall((json.dumps(resp) + "\n").encode())


def main():
    path = sys.argv[1]
    log_path = sys.argv[2] if len(sys.argv) > 2 else None
    if os.path.exists(path):
        os.unlink(path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, log_path), daemon=True).start()


if __name__ == "__main__":
    main()
