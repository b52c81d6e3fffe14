#!/usr/bin/env bash
# Hostile bundles through the real simulator: files that are not regular files where the loader
# expects a manifest or a node archive end the run with an error naming the path instead of
# blocking it, and a container log that is a FIFO is refused by the fake kubelet; a deeply nested
# manifest is refused with a clear error; a node archive of 200,000 tiny entries and a ConfigMap
# holding a 300 MB string load within a fixed memory bound (the simulator's peak resident set,
# VmHWM), the objects the API server could never take being listed as failed objects while the
# rest of the bundle loads.
source "$(dirname "$0")/lib.sh"

sample=$bundle
# The sanitizer's shadow memory and quarantine add to what the process holds: allow for them.
limit_kb=$((256 * 1024))
if ldd "$bin" | grep libasan >/dev/null; then
  limit_kb=$((512 * 1024))
  export ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=16"
fi

peak_kb=0
# run <name> <seconds>: runs the simulator on $bundle until its load is over, it exits, or the time
# is up; sets rc ("running" when it is still loading), peak_kb, and leaves it running when the load
# finished.
run() {
  local name=$1 secs=$2
  rm -rf "$HOME/.sim"
  "$bin" simulator --bundle-path "$bundle" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  peak_kb=0
  rc=running
  local end=$((SECONDS + secs)) hwm
  while ((SECONDS < end)); do
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$hwm" ] && ((hwm > peak_kb)) && peak_kb=$hwm
    if ! kill -0 "$pid" 2>/dev/null; then
      rc=0
      wait "$pid" || rc=$?
      pid=
      return 0
    fi
    grep -qE 'msg="(All resources loaded successfully|Error storing the list of failed objects)"' "$work/$name.out" && return 0
    sleep 0.2
  done
}
stopped() { # ends a run that is still going, by its pid
  if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; pid=; fi
}
fresh() { rm -rf "$bundle"; cp -r "$sample.orig" "$bundle"; }
cp -r "$sample" "$sample.orig"

ns=$bundle/yamls/namespaced/shop/v1
fifo_manifest() { mkfifo "$ns/secrets.yaml"; }
fifo_services() {
  rm "$bundle/yamls/namespaced/default/v1/services.yaml"
  mkfifo "$bundle/yamls/namespaced/default/v1/services.yaml" "$ns/secrets.yaml"
}
socket_manifest() { /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$ns/secrets.yaml"; }
fifo_archive() { mkfifo "$bundle/nodes/worker-2.zip"; }
deep_manifest() {
  /usr/bin/python3 -c 'import sys; n = 100000
open(sys.argv[1], "w").write("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: deep}\ndata: {x: " + "[" * n + "]" * n + "}\n")' "$ns/secrets.yaml"
}
wide_archive() {
  /usr/bin/python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(200000):
        z.writestr("worker-2/logs/f%d.log" % i if i % 2 else "worker-2/configs/f%d.conf" % i, "x")' "$bundle/nodes/worker-2.zip"
}
huge_configmap() {
  { printf 'apiVersion: v1\nitems:\n- apiVersion: v1\n  data:\n    blob: '
    head -c 300000000 /dev/zero | tr '\0' x
    printf '\n  kind: ConfigMap\n  metadata:\n    name: huge\n    namespace: shop\nkind: List\n'; } >"$ns/secrets.yaml"
}

# case | set-up | what the fatal line holds
while IFS='|' read -r name setup want; do
  fresh
  $setup
  run "$name" 90
  [ "$rc" != running ] || { stopped; fail "$name: the load did not end (blocked)"; }
  [ "$rc" = 1 ] || fail "$name: ended with $rc"
  expect "level=fatal msg=\".*$want" "$(tr '\r' '\n' <"$work/$name.out")"
done <<'CASES'
fifo manifest|fifo_manifest|yamls/namespaced/shop/v1/secrets.yaml: not a regular file
fifo services file|fifo_services|yamls/namespaced/default/v1/services.yaml: not a regular file
socket manifest|socket_manifest|yamls/namespaced/shop/v1/secrets.yaml: no such device or address
fifo node archive|fifo_archive|nodes/worker-2.zip: not a regular file
deep nesting|deep_manifest|yamls/namespaced/shop/v1/secrets.yaml: error converting YAML to JSON: yaml: exceeded max depth of 400
CASES

# A folder where a manifest would be is walked into like any folder: nothing else changes.
# A FIFO where a container log would be is refused when its log is asked for, at once and every
# time, more often at once than the kubelet has threads for reading files, and every other log is
# still served.
fresh
mkdir "$ns/secrets.yaml"
rm "$bundle/logs/shop/web-1/sidecar.log"
mkfifo "$bundle/logs/shop/web-1/sidecar.log"
run folder 120
[ "$rc" = running ] || fail "folder: ended with $rc"
expect 'msg="All resources loaded successfully"' "$(cat "$work/folder.out")"
declare -a fifo_pids=()
for i in $(seq 8); do
  timeout 60 kubectl --kubeconfig "$HOME/.sim/admin.kubeconfig" -n shop logs web-1 -c sidecar >"$work/fifo$i.out" 2>&1 &
  fifo_pids+=($!)
done
for i in $(seq 8); do
  frc=0
  wait "${fifo_pids[$((i - 1))]}" || frc=$?
  [ "$frc" != 124 ] || fail "kubectl logs of a FIFO log file did not answer"
  [ "$frc" != 0 ] || fail "kubectl logs of a FIFO log file succeeded"
  expect 'logs/shop/web-1/sidecar.log: not a regular file' "$(cat "$work/fifo$i.out")"
done
expect 'worker process started$' "$(timeout 60 kubectl --kubeconfig "$HOME/.sim/admin.kubeconfig" -n shop logs web-0 -c nginx)"
expect 'not a regular file 500$' "$(curl -sk -m 60 -w ' %{http_code}' https://127.0.0.1:10250/containerLogs/shop/web-1/sidecar)"
stopped

# Memory: the peak of the whole load stays under the bound, the rest of the bundle loads, and the
# objects the API server would refuse are listed with their reason.
while IFS='|' read -r name setup failed failed2; do
  fresh
  $setup
  run "$name" 300
  [ "$rc" = running ] || fail "$name: ended with $rc"
  echo "$name: peak resident memory ${peak_kb} kB (bound ${limit_kb} kB)"
  ((peak_kb < limit_kb)) || fail "$name: peak resident memory ${peak_kb} kB over ${limit_kb} kB"
  expect '^web-0 ' "$(k -n shop get pods)"
  list=$(k get failedobjects failedobjects -o jsonpath='{range .spec[*]}{.gvk} {.namespace}/{.name}: {.error}{"\n"}{end}')
  expect "$failed" "$list"
  [ -z "$failed2" ] || expect "$failed2" "$list"
  stopped
done <<'CASES'
archive of 200000 entries|wide_archive|^/v1, Kind=Pod fieldpack-node-info/worker-2: .*/nodes/worker-2.zip: the log files of the archive make an object larger than 3145728 bytes|^simulator.quillmere.io/v1, Kind=NodeConfig fieldpack-node-info/worker-2: .*/nodes/worker-2.zip: the configuration files of the archive make
ConfigMap of 300 MB|huge_configmap|^/v1, Kind= /: .*/yamls/namespaced/shop/v1/secrets.yaml: line 3: a value longer than 16777216 bytes after byte [0-9]+, more than the API server.s request limit of 3145728 bytes
CASES
echo PASS
