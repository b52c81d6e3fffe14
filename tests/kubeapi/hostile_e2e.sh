#!/usr/bin/env bash
# Hostile requests against the API server and the fake kubelet in a private network and mount
# namespace (the cases are in hostile.py): first the API server with a stand-in kubelet whose log
# answers are misframed, then the API server with the real fake kubelet serving a small bundle.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

start
/usr/bin/python3 "$here/fake_kubelet.py" "$home/kubernetes/kubelet-cert.pem" "$home/kubernetes/kubelet-key.pem" &
kubelet=$!
await_kubelet
/usr/bin/python3 "$here/hostile.py" api "$home" || { tail -40 "$work/sim.log" >&2; fail "API server cases"; }
kill "$kubelet"; wait "$kubelet" 2>/dev/null || true
kubelet=
stop

mkdir -p "$work/bundle/logs/default/app-0"
echo "hello from app-0" >"$work/bundle/logs/default/app-0/main.log"
start "$work/bundle"
await_kubelet
/usr/bin/python3 "$here/hostile.py" kubelet "$home" || { tail -40 "$work/sim.log" >&2; fail "kubelet cases"; }
stop
umount "$work" && rmdir "$work"
echo PASS
