# Shared set-up of the API server end-to-end scripts, sourced inside their private network and
# mount namespace: a tmpfs work folder, starting and stopping the control plane by its pid (with a
# bundle folder as argument, the fake kubelet serves beside it), and a stand-in kubelet's pid that
# the exit trap stops too.
set -euo pipefail
ip link set lo up
work=$(mktemp -d /tmp/kubeapi_e2e.XXXXXX)
mount -t tmpfs tmpfs "$work"
home=$work/home
sim=${QM_BIN_DIR:?}/kubeapi_sim
pid=
kubelet=
cleanup() {
  [ -n "$kubelet" ] && kill "$kubelet" 2>/dev/null
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  true
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
start() {
  "$sim" "$home" 10.53.0.1 "$@" >>"$work/sim.log" 2>&1 &
  pid=$!
  for _ in $(seq 120); do
    curl -sk https://127.0.0.1:6443/healthz >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$work/sim.log"; fail "control plane exited"; }
    sleep 0.25
  done
  cat "$work/sim.log"; fail "control plane not ready"
}
stop() { kill -TERM "$pid"; wait "$pid" || fail "control plane ended with $?"; pid=; }
# Waits until something listens on the kubelet port.
await_kubelet() { for _ in $(seq 40); do (exec 3<>/dev/tcp/127.0.0.1/10250) 2>/dev/null && break; sleep 0.25; done; }
