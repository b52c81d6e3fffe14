#!/usr/bin/env bash
# Real kubectl against the control plane (certificates, etcd, our API server) in a private network
# and mount namespace: discovery, create -f, get in its forms, selectors, describe, label, delete,
# watch, CRDs surviving a restart, refusal of clients without a certificate, and no etcd left
# behind after kill -9 of the process that started it.
source "$(dirname "$0")/lib.sh"
k() { kubectl --kubeconfig "$home/admin.kubeconfig" "$@"; }
expect() { # expect <pattern> <text>
  grep -qE -- "$1" <<<"$2" || { echo "$2" >&2; fail "missing /$1/"; }
}

start
expect 'Server Version: v1\.32' "$(k version)"
out=$(k api-resources)
expect '^deployments +deploy +apps/v1 +true +Deployment' "$out"
expect '^customresourcedefinitions +crd,crds +apiextensions.k8s.io/v1 +false' "$out"
out=$(k get ns)
for ns in default kube-system kube-public kube-node-lease; do expect "^$ns +Active" "$out"; done
expect '^kubernetes +ClusterIP +10\.53\.0\.1 ' "$(k get svc)"

cat >"$work/objects.yaml" <<'YAML'
apiVersion: v1
kind: ConfigMap
metadata: {name: settings, namespace: default, labels: {tier: a}}
data: {mode: fast, level: "3"}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: other, namespace: kube-system, labels: {tier: c}}
data: {x: y}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default, labels: {tier: b}}
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: nginx, image: nginx:1.27}]}
---
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget, shortNames: [wd]}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
    subresources: {status: {}}
    additionalPrinterColumns:
    - {name: Size, type: integer, jsonPath: .spec.size}
YAML
k create -f "$work/objects.yaml" --validate=false
cat >"$work/widget.yaml" <<'YAML'
apiVersion: example.com/v1
kind: Widget
metadata: {name: gear, namespace: default}
spec: {size: 7}
YAML
k create -f "$work/widget.yaml" --validate=false
expect 'already exists' "$(k create -f "$work/widget.yaml" --validate=false 2>&1 || true)"
expect 'namespaces "nowhere" not found' "$(k create -n nowhere configmap x 2>&1 -o yaml --dry-run=client | k create -n nowhere -f - --validate=false 2>&1 || true)"

out=$(k get cm -A)
expect '^default +settings +2 ' "$out"
expect '^kube-system +other +1 ' "$out"
expect '^web +0/2 +0 +0 ' "$(k get deploy)"
expect '^NAME +READY +UP-TO-DATE +AVAILABLE +AGE +CONTAINERS +IMAGES +SELECTOR' "$(k get deploy -o wide)"
expect '^web .* nginx +nginx:1\.27 +app=web' "$(k get deploy -o wide)"
out=$(k get cm settings -o yaml)
expect '^  mode: fast' "$out"
expect '^  resourceVersion: "[0-9]+"' "$out"
expect '^  uid: [0-9a-f-]{36}' "$out"
expect 'tier=a' "$(k get cm --show-labels)"
out=$(k get cm,deploy -A -l 'tier in (a,b)' -o name)
expect 'configmap/settings' "$out"
expect 'deployment.apps/web' "$out"
grep -q other <<<"$out" && fail "label selector kept configmap/other"
out=$(k get cm -A --field-selector metadata.namespace=kube-system -o name)
[ "$out" = "configmap/other" ] || fail "field selector gave: $out"
expect 'field label not supported' "$(k get cm --field-selector spec.bogus=1 2>&1 || true)"
expect 'widgets\.example\.com' "$(k get crd)"
expect '^NAME +SIZE' "$(k get widgets)"
expect '^gear +7' "$(k get wd)"
out=$(k describe deploy web)
expect '^Name: +web' "$out"
expect 'Replicas: +2 desired' "$out"
expect '^Data' "$(k describe cm settings)"
k label cm settings extra=yes >/dev/null
expect 'extra=yes' "$(k get cm settings --show-labels)"

# A watch sees an object created while it runs.
k get cm -w -o name >"$work/watch.out" 2>&1 &
watcher=$!
sleep 1.5
k create -f - --validate=false <<'YAML' >/dev/null
apiVersion: v1
kind: ConfigMap
metadata: {name: late, namespace: default}
YAML
for _ in $(seq 40); do grep -q 'configmap/late' "$work/watch.out" && break; sleep 0.25; done
kill "$watcher"; wait "$watcher" 2>/dev/null || true
grep -q 'configmap/late' "$work/watch.out" || { cat "$work/watch.out"; fail "watch missed configmap/late"; }

k delete cm late >/dev/null
expect 'NotFound' "$(k get cm late 2>&1 || true)"

# Logs come from the kubelet on 127.0.0.1:10250, whatever address the pod's node records.
/usr/bin/python3 "$(dirname "$0")/fake_kubelet.py" "$home/kubernetes/kubelet-cert.pem" "$home/kubernetes/kubelet-key.pem" &
kubelet=$!
k create -f - --validate=false <<'YAML' >/dev/null
apiVersion: v1
kind: Node
metadata: {name: far-away}
status: {addresses: [{type: InternalIP, address: 192.0.2.7}], daemonEndpoints: {kubeletEndpoint: {Port: 9999}}}
---
apiVersion: v1
kind: Pod
metadata: {name: app-0, namespace: default}
spec: {nodeName: far-away, containers: [{name: main, image: busybox}, {name: side, image: busybox}]}
YAML
await_kubelet
expect '^log line for /containerLogs/default/app-0/side\?previous=true' "$(k logs app-0 -c side -p)"
expect '^log line for /containerLogs/default/app-0/main$' "$(k logs app-0 2>/dev/null)"
expect 'not valid for pod' "$(k logs app-0 -c nope 2>&1 || true)"
kill "$kubelet"; wait "$kubelet" 2>/dev/null || true
kubelet=
expect '^app-0 +0/2 +Pending' "$(k get pods)"
# A resource without a status part has no status endpoint.
code=$(curl -sk -o /dev/null -w '%{http_code}' --cacert "$home/ca/ca-cert.pem" --cert "$home/kubernetes/admin-cert.pem" \
  --key "$home/kubernetes/admin-key.pem" -X PUT -H 'Content-Type: application/json' -d '{"status":{}}' \
  https://localhost:6443/api/v1/namespaces/default/configmaps/settings/status)
[ "$code" = 404 ] || fail "configmap status update answered $code"

# Optimistic updates: a stale resourceVersion is a conflict; a merge patch keeps what it leaves out.
adm=(--cacert "$home/ca/ca-cert.pem" --cert "$home/kubernetes/admin-cert.pem" --key "$home/kubernetes/admin-key.pem")
cmurl=https://localhost:6443/api/v1/namespaces/default/configmaps/settings
out=$(curl -s "${adm[@]}" -X PUT -H 'Content-Type: application/json' \
  -d '{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"settings","resourceVersion":"1"},"data":{}}' "$cmurl")
expect '"reason":"Conflict"' "$out"
out=$(curl -s "${adm[@]}" -X PATCH -H 'Content-Type: application/merge-patch+json' -d '{"data":{"mode":"slow"}}' "$cmurl")
expect '"mode":"slow"' "$out"
expect '"level":"3"' "$out"

# Removing a namespace removes what it holds.
k create ns scratch >/dev/null 2>&1 || k create -f - --validate=false <<<'{"apiVersion":"v1","kind":"Namespace","metadata":{"name":"scratch"}}' >/dev/null
k create -n scratch -f - --validate=false <<<'{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"inside"}}' >/dev/null
k delete ns scratch >/dev/null
expect 'NotFound' "$(k get -n scratch cm inside 2>&1 || true)"

# Clients without a certificate reach only /version and the health checks.
code=$(curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:6443/api/v1/namespaces)
[ "$code" = 401 ] || [ "$code" = 403 ] || fail "anonymous list answered $code"
[ "$(curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:6443/version)" = 200 ] || fail "anonymous /version refused"
# Bodies are bounded.
head -c $((3 * 1024 * 1024 + 10)) /dev/zero | tr '\0' 'a' >"$work/big"
code=$(curl -sk -o /dev/null -w '%{http_code}' --cacert "$home/ca/ca-cert.pem" --cert "$home/kubernetes/admin-cert.pem" \
  --key "$home/kubernetes/admin-key.pem" -H 'Content-Type: application/json' --data-binary @"$work/big" \
  https://localhost:6443/api/v1/namespaces/default/configmaps)
[ "$code" = 413 ] || fail "oversized body answered $code"

# The CRD and its objects are served again after a restart on the same data.
stop
start
expect '^gear +7' "$(k get widgets)"
expect '^settings ' "$(k get cm)"

# kill -9 of the process leaves no etcd behind.
etcdpid=$(pgrep -P "$pid" -x etcd || true)
[ -n "$etcdpid" ] || fail "no etcd child found"
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
pid=
for _ in $(seq 40); do kill -0 "$etcdpid" 2>/dev/null || break; sleep 0.25; done
kill -0 "$etcdpid" 2>/dev/null && { kill -9 "$etcdpid"; fail "etcd outlived kill -9 of its parent"; }
umount "$work" && rmdir "$work"
echo PASS
