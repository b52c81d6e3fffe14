#!/usr/bin/env bash
# What the manager needs of the simulator's API server besides reads, through real kubectl and
# curl in a private network and mount namespace: service-account tokens (made, accepted, refused),
# token reviews, and garbage collection of owned objects when their owner is deleted.
set -euo pipefail
ip link set lo up
work=$(mktemp -d /tmp/apiserver_e2e.XXXXXX)
mount -t tmpfs tmpfs "$work"
export HOME=$work/home
mkdir -p "$HOME"
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  true
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; tail -30 "$work/sim.out" >&2; exit 1; }
expect() { # expect <pattern> <text>
  grep -qE -- "$1" <<<"$2" || { echo "$2" >&2; fail "missing /$1/"; }
}
k() { kubectl --kubeconfig "$HOME/.sim/admin.kubeconfig" "$@"; }
ca=$HOME/.sim/ca/ca-cert.pem
# code <token> <path>: the status of a GET with the token as bearer credentials.
code() { curl -s -o /dev/null -w '%{http_code}' --cacert "$ca" -H "Authorization: Bearer $1" "https://localhost:6443$2"; }
as() { local t=$1; shift; kubectl --server https://localhost:6443 --certificate-authority "$ca" --token "$t" "$@"; }

"${QM_BIN_DIR:?}/quillmere" simulator --skip-load --bundle-path "${QM_SOURCE_DIR:?}/testdata/sample-bundle/fieldpack_sample" \
  >"$work/sim.out" 2>"$work/sim.err" &
pid=$!
for _ in $(seq 240); do
  kill -0 "$pid" 2>/dev/null || fail "simulator exited early"
  k get ns >/dev/null 2>&1 && break
  sleep 0.25
done

# kubectl's create sub-commands send protobuf, which this server reads only for tokens.
mksa() { k create --validate=false -f - >/dev/null <<<'{"apiVersion":"v1","kind":"ServiceAccount","metadata":{"name":"fp","namespace":"t"}}'; }
k create --validate=false -f - >/dev/null <<<'{"apiVersion":"v1","kind":"Namespace","metadata":{"name":"t"}}'

# A client that resumes its TLS session on a new connection (libcurl does) is served.
ossl() { openssl s_client -connect 127.0.0.1:6443 -servername localhost -CAfile "$ca" -cert "$HOME/.sim/kubernetes/admin-cert.pem" \
  -key "$HOME/.sim/kubernetes/admin-key.pem" -tls1_2 "$@" </dev/null 2>&1; }
ossl -sess_out "$work/session" >/dev/null
expect '^Reused, TLSv1.2' "$(ossl -sess_in "$work/session")"
mksa
expect '"name": "serviceaccounts/token"' "$(k get --raw /api/v1 | python3 -m json.tool)"

# A token made by kubectl works alone, as the service account.
tok=$(k -n t create token fp)
[ "$(code "$tok" /api/v1/namespaces)" = 200 ] || fail "token refused"
[ "$(as "$tok" -n t get sa fp -o name)" = serviceaccount/fp ] || fail "kubectl with the token"
expect '"groups":\["system:serviceaccounts","system:serviceaccounts:t","system:authenticated"\],"username":"system:serviceaccount:t:fp"' \
  "$(as "$tok" create --raw /apis/authentication.k8s.io/v1/selfsubjectreviews -f - <<<'{"kind":"SelfSubjectReview"}')"
review=$(k create --raw /apis/authentication.k8s.io/v1/tokenreviews -f - <<<"{\"apiVersion\":\"authentication.k8s.io/v1\",\"kind\":\"TokenReview\",\"spec\":{\"token\":\"$tok\"}}")
expect '"authenticated":true' "$review"
expect '"username":"system:serviceaccount:t:fp"' "$review"
expect '"authenticated":false' "$(k create --raw /apis/authentication.k8s.io/v1/tokenreviews -f - <<<'{"spec":{"token":"x.y.z"}}')"

# Tokens that are not accepted: another audience, a changed one, none; a presented token that
# is refused is refused everywhere, also where no credentials are needed.
flipped=${tok%?}$([ "${tok: -1}" = A ] && echo B || echo A)
for bad in "$(k -n t create token fp --audience vault)" "$flipped" "${tok}x" garbage; do
  [ "$(code "$bad" /api/v1/namespaces)" = 401 ] || fail "token ${bad:0:20}... accepted"
  [ "$(code "$bad" /version)" = 401 ] || fail "refused token passes on /version"
done
[ "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$ca" https://localhost:6443/api/v1/namespaces)" = 401 ] || fail "anonymous"

# Durations and what the token subresource refuses.
exp=$(k -n t create token fp --duration 2h -o jsonpath='{.status.expirationTimestamp}')
left=$(( $(date -d "$exp" +%s) - $(date +%s) ))
{ [ "$left" -gt 7100 ] && [ "$left" -le 7200 ]; } || fail "a 2h token expires in $left seconds"
expect 'may not specify a duration less than 10 minutes' "$(k -n t create token fp --duration 5m 2>&1 || true)"
expect 'bound service-account tokens are not served' \
  "$(k -n t create token fp --bound-object-kind Secret --bound-object-name s 2>&1 || true)"
expect 'serviceaccounts "nobody" not found' "$(k -n t create token nobody 2>&1 || true)"

# A token ends with its service account, also when one of the same name is made again.
k -n t delete sa fp >/dev/null
[ "$(code "$tok" /api/v1/namespaces)" = 401 ] || fail "token of a deleted service account accepted"
mksa
[ "$(code "$tok" /api/v1/namespaces)" = 401 ] || fail "token of a re-made service account accepted"
[ "$(code "$(k -n t create token fp)" /api/v1/namespaces)" = 200 ] || fail "new token refused"

# Garbage collection: a DaemonSet owned by a pod, pods owned by the DaemonSet, one of them owned
# by another pod as well.
mk() { k create --validate=false -o jsonpath='{.metadata.uid}' -f - ; }
owner() { printf '{"apiVersion":"%s","kind":"%s","name":"%s","uid":"%s"}' "$@"; }
pod() { # pod <name> <ownerReferences JSON list>
  mk <<<"{\"apiVersion\":\"v1\",\"kind\":\"Pod\",\"metadata\":{\"name\":\"$1\",\"namespace\":\"t\",\"labels\":{\"app\":\"agent\"},\"ownerReferences\":$2},\"spec\":{\"containers\":[{\"name\":\"c\",\"image\":\"i\"}]}}"
}
ds() { # ds <name> <ownerReferences JSON list>
  mk <<<"{\"apiVersion\":\"apps/v1\",\"kind\":\"DaemonSet\",\"metadata\":{\"name\":\"$1\",\"namespace\":\"t\",\"ownerReferences\":$2},\"spec\":{\"selector\":{\"matchLabels\":{\"app\":\"agent\"}},\"template\":{\"metadata\":{\"labels\":{\"app\":\"agent\"}},\"spec\":{\"containers\":[{\"name\":\"c\",\"image\":\"i\"}]}}}}"
}
mgr=$(pod manager '[]')
other=$(pod other '[]')
agents=$(ds agents "[$(owner v1 Pod manager "$mgr")]")
pod agent-1 "[$(owner apps/v1 DaemonSet agents "$agents")]" >/dev/null
pod agent-2 "[$(owner apps/v1 DaemonSet agents "$agents"),$(owner v1 Pod other "$other")]" >/dev/null
spare=$(ds spare '[]')
pod spare-1 "[$(owner apps/v1 DaemonSet spare "$spare")]" >/dev/null
k -n t patch ds agents --subresource status --type merge -p '{"status":{"desiredNumberScheduled":2}}' >/dev/null
[ "$(k -n t get ds agents -o jsonpath='{.status.desiredNumberScheduled}')" = 2 ] || fail "DaemonSet status"
[ "$(k -n t get pods -l app=agent -o name | wc -l)" = 5 ] || fail "label selector"

k -n t delete pod manager >/dev/null
k -n t get ds agents >/dev/null 2>&1 && fail "DaemonSet outlives its owner"
k -n t get pod agent-1 >/dev/null 2>&1 && fail "pod outlives its DaemonSet"
[ "$(k -n t get pod agent-2 -o jsonpath='{.metadata.ownerReferences[*].name}')" = other ] || fail "pod with a second owner"
k -n t delete ds spare --cascade=orphan >/dev/null
[ "$(k -n t get pod spare-1 -o jsonpath='{.metadata.ownerReferences}')" = "" ] || fail "orphan keeps its owner reference"
expect 'propagationPolicy: Unsupported value' \
  "$(k delete --raw "/api/v1/namespaces/t/pods/other?propagationPolicy=Sometimes" 2>&1 || true)"

kill -INT "$pid"; sleep 1; kill -INT "$pid" 2>/dev/null || true
wait "$pid" || true
pid=
echo PASS
