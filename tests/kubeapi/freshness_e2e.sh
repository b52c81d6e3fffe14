#!/usr/bin/env bash
# Reads from the API server's cache against the writes before them (the cases are in
# freshness.py), in a private network and mount namespace.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

start
/usr/bin/python3 "$here/freshness.py" "$home" || { tail -40 "$work/sim.log" >&2; fail "freshness cases"; }
stop
umount "$work" && rmdir "$work"
echo PASS
