#!/usr/bin/env bash
# The simulator's CRD manifests against our API server and real kubectl, inside a private network
# and mount namespace: both are accepted and Established, and their kinds serve objects.
set -euo pipefail
ip link set lo up
work=$(mktemp -d /tmp/simlibs_e2e.XXXXXX)
mount -t tmpfs tmpfs "$work"
home=$work/home
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi
  umount "$work" 2>/dev/null || true
  rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/sim.log" >&2 || true; exit 1; }

"${QM_BIN_DIR:?}/kubeapi_sim" "$home" >"$work/sim.log" 2>&1 &
pid=$!
for _ in $(seq 120); do
  curl -sk https://127.0.0.1:6443/healthz >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || fail "control plane exited"
  sleep 0.25
done
k() { kubectl --kubeconfig "$home/admin.kubeconfig" "$@"; }

"$QM_BIN_DIR/simulator_print_crds" >"$work/crds.json"
k create -f "$work/crds.json" --validate=false
for crd in nodeconfigs failedobjects; do
  k wait --for condition=established --timeout=30s "crd/$crd.simulator.quillmere.io" || fail "$crd not established"
done
out=$(k get crd)
grep -qE '^nodeconfigs\.simulator\.quillmere\.io ' <<<"$out" || fail "get crd: $out"
grep -qE '^failedobjects\.simulator\.quillmere\.io ' <<<"$out" || fail "get crd: $out"

cat >"$work/objects.yaml" <<'YAML'
apiVersion: simulator.quillmere.io/v1
kind: NodeConfig
metadata: {name: node-a, namespace: default}
spec:
- {fileName: etc/hosts, content: "127.0.0.1 localhost\n"}
---
apiVersion: simulator.quillmere.io/v1
kind: FailedObject
metadata: {name: failedobjects}
spec:
- {gvk: "/v1, Kind=Pod", name: p, namespace: ns, error: refused}
YAML
k create -f "$work/objects.yaml" --validate=false
k get nodeconfigs -n default node-a -o jsonpath='{.spec[0].fileName}' | grep -qx 'etc/hosts' || fail "nodeconfig"
k get failedobjects failedobjects -o jsonpath='{.spec[0].error}' | grep -qx 'refused' || fail "failedobject"
echo "CRDs accepted, Established and serving"
