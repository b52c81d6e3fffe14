# Shared set-up of the simulator end-to-end scripts, sourced inside their private network and
# mount namespace: a tmpfs work folder with HOME and a copy of the sample bundle, kubectl on the
# admin kubeconfig, expectations on text, and starting and stopping the simulator by its pid.
set -euo pipefail
ip link set lo up
work=$(mktemp -d /tmp/simulator_e2e.XXXXXX)
mount -t tmpfs tmpfs "$work"
export HOME=$work/home
mkdir -p "$HOME"
bundle=$work/bundle
cp -r "${QM_SOURCE_DIR:?}/testdata/sample-bundle/fieldpack_sample" "$bundle"
bin=${QM_BIN_DIR:?}/quillmere
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  true
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/run*.out "$work"/run*.err; do echo "== $f" >&2; tr '\r' '\n' <"$f" | tail -40 >&2; done; exit 1; }
k() { kubectl --kubeconfig "$HOME/.sim/admin.kubeconfig" "$@"; }
expect() { # expect <pattern> <text>
  grep -qE -- "$1" <<<"$2" || { echo "$2" >&2; fail "missing /$1/"; }
}
reject() {
  if grep -qE -- "$1" <<<"$2"; then echo "$2" >&2; fail "unexpected /$1/"; fi
}
# start <name> <flags...>: runs the simulator until its load is over (or, with --skip-load, until
# the API server answers).
start() {
  local name=$1; shift
  "$bin" simulator --bundle-path "$bundle" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  for _ in $(seq 240); do
    kill -0 "$pid" 2>/dev/null || fail "simulator exited early"
    if [[ " $* " == *" --skip-load "* ]]; then
      k get ns >/dev/null 2>&1 && sleep 1 && return 0
    else
      grep -q 'msg="Time to load all objects: .* seconds"' "$work/$name.out" && return 0
    fi
    sleep 0.25
  done
  fail "simulator not ready"
}
# stop: the first interrupt stops the API server while the kubelet keeps serving; the second ends
# the process with status 1.
stop() {
  kill -INT "$pid"
  for _ in $(seq 80); do curl -sk -o /dev/null https://127.0.0.1:6443/healthz || break; sleep 0.25; done
  curl -sk -o /dev/null https://127.0.0.1:6443/healthz && fail "API server still serving after one interrupt"
  kill -0 "$pid" 2>/dev/null || fail "process ended at the first interrupt"
  [ "$(curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:10250/pods)" = 501 ] || fail "kubelet stopped at the first interrupt"
  kill -INT "$pid"
  local rc=0
  wait "$pid" || rc=$?
  pid=
  [ "$rc" = 1 ] || fail "second interrupt ended the process with $rc"
}
