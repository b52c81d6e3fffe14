#!/usr/bin/env bash
# The simulator's API server where it must behave like Kubernetes, with real kubectl on a bundle
# that holds events of both groups: one stored object read in every served version (events through
# describe, get and field selectors; an autoscaler written back through autoscaling/v1), and
# validation: node Pods refused while loading become failed objects; invalid writes get a 422.
source "$(dirname "$0")/lib.sh"

# The manager collects the preferred version of both event groups; the same event may be in both.
mkdir -p "$bundle/yamls/namespaced/shop/events.k8s.io/v1"
cat >"$bundle/yamls/namespaced/shop/events.k8s.io/v1/events.yaml" <<'YAML'
apiVersion: events.k8s.io/v1
items:
- apiVersion: events.k8s.io/v1
  kind: Event
  metadata:
    creationTimestamp: "2024-04-02T10:31:00Z"
    name: web-0.17c2a1b2c3d4e5f6
    namespace: shop
  eventTime: "null"
  note: Back-off restarting failed container nginx in pod web-0_shop
  reason: BackOff
  regarding: {apiVersion: v1, kind: Pod, name: web-0, namespace: shop, uid: 6d1f0c2a-0009-4a3e-9a55-000000000002}
  deprecatedSource: {component: kubelet, host: worker-1}
  deprecatedCount: 3
  reportingController: kubelet
  reportingInstance: worker-1
  type: Warning
- apiVersion: events.k8s.io/v1
  kind: Event
  metadata:
    creationTimestamp: "2024-04-02T10:32:00Z"
    name: web-1.17c2a1b2c3d4e5f7
    namespace: shop
  eventTime: "2024-04-02T10:32:00.000000Z"
  note: Successfully pulled image "nginx:1.25"
  reason: Pulled
  regarding: {apiVersion: v1, kind: Pod, name: web-1, namespace: shop, uid: 6d1f0c2a-0009-4a3e-9a55-000000000000, fieldPath: "spec.containers{nginx}"}
  reportingController: kubelet
  reportingInstance: worker-1
  action: Pulling
  type: Normal
kind: List
metadata: {resourceVersion: "9002"}
YAML

# An event collected only through the core group.
mkdir -p "$bundle/yamls/namespaced/default/v1"
cat >"$bundle/yamls/namespaced/default/v1/events.yaml" <<'YAML'
apiVersion: v1
items:
- apiVersion: v1
  kind: Event
  metadata: {name: kubernetes.17c2a1b2c3d4e5f8, namespace: default, creationTimestamp: "2024-04-02T10:33:00Z"}
  involvedObject: {apiVersion: v1, kind: Service, name: kubernetes, namespace: default}
  message: Cluster IP 10.43.0.1 allocated
  reason: ClusterIPAllocated
  reportingComponent: ipallocator-repair-controller
  type: Normal
kind: List
metadata: {resourceVersion: "9003"}
YAML

# Node archives whose log files give container names the API server refuses: app.log and app.log.1
# both give "app"; Kernel.log gives a name with a capital.
for node in worker-2 worker-3; do mkdir -p "$work/zip/$node/logs"; done
echo one >"$work/zip/worker-2/logs/app.log"
echo two >"$work/zip/worker-2/logs/app.log.1"
echo boot >"$work/zip/worker-3/logs/Kernel.log"
(cd "$work/zip" && zip -qr "$bundle/nodes/worker-2.zip" worker-2 && zip -qr "$bundle/nodes/worker-3.zip" worker-3)

start run1
out=$(tr '\r' '\n' <"$work/run1.out")
expect 'msg="All resources loaded successfully"' "$out"
dup='Pod \\"worker-2\\" is invalid: spec.containers\[1\]\.name: Duplicate value: \\"app\\"'
upper='Pod \\"worker-3\\" is invalid: spec.containers\[0\]\.name: Invalid value: \\"Kernel\\": a lowercase RFC 1123 label must consist of'
expect "level=error msg=\"error during creation of resource worker-2 with gvr /v1, Resource=pods\" error=\".*$dup" "$out"
expect "level=error msg=\"error during creation of resource worker-3 with gvr /v1, Resource=pods\" error=\".*$upper" "$out"
failed=$(k get failedobjects)
expect '^failedobjects ' "$failed"
failed=$(k get failedobjects failedobjects -o jsonpath='{range .spec[*]}{.gvk}|{.namespace}|{.name}|{.error}{"\n"}{end}')
expect '^/v1, Kind=Pod\|fieldpack-node-info\|worker-2\|.*Pod "worker-2" is invalid: spec.containers\[1\]\.name: Duplicate value: "app"' "$failed"
expect '^/v1, Kind=Pod\|fieldpack-node-info\|worker-3\|.*Pod "worker-3" is invalid: spec.containers\[0\]\.name: Invalid value: "Kernel"' "$failed"
[ "$(wc -l <<<"$failed")" = 2 ] || fail "failed objects: $failed"
expect '^worker-1 ' "$(k -n fieldpack-node-info get pods)"
reject 'worker-[23]' "$(k -n fieldpack-node-info get pods)"
expect '^worker-3 ' "$(k -n fieldpack-node-info get nodeconfigs)"

# Events of both groups read through the core group: describe finds them by the pod's reference.
desc=$(k -n shop describe pod web-0)
expect 'Warning +BackOff .* Back-off restarting failed container nginx in pod web-0_shop' "$desc"
reject 'Events: +<none>' "$desc"
expect 'Normal +Pulled .* Successfully pulled image "nginx:1\.25"' "$(k -n shop describe pod web-1)"
events=$(k -n shop get events)
expect 'MESSAGE' "$events"
expect 'pod/web-0 +Back-off restarting failed container' "$events"
expect 'pod/web-1 +Successfully pulled image' "$events"
out=$(k -n shop get events --field-selector involvedObject.name=web-1 -o name)
[ "$out" = "event/web-1.17c2a1b2c3d4e5f7" ] || fail "involvedObject.name selector gave: $out"
# ... and through events.k8s.io, in its own shape.
yaml=$(k -n shop get events.v1.events.k8s.io -o yaml)
expect '^  note: Back-off restarting failed container' "$yaml"
expect '^  regarding:' "$yaml"
expect '^  reportingController: kubelet' "$yaml"
reject '^  (message|involvedObject|source):' "$yaml"
out=$(k -n shop get events.v1.events.k8s.io --field-selector regarding.name=web-0,reportingController=kubelet -o name)
[ "$out" = "event.events.k8s.io/web-0.17c2a1b2c3d4e5f6" ] || fail "regarding.name selector gave: $out"
# Each version takes its own field labels; another label is a bad request.
expect 'BadRequest.*field label not supported: regarding.name' "$(k -n shop get events --field-selector regarding.name=web-0 2>&1 || true)"
expect 'field label not supported: involvedObject.name' "$(k -n shop get events.v1.events.k8s.io --field-selector involvedObject.name=web-0 2>&1 || true)"
admin=(--cacert "$HOME/.sim/ca/ca-cert.pem" --cert "$HOME/.sim/kubernetes/admin-cert.pem" --key "$HOME/.sim/kubernetes/admin-key.pem")
api=https://localhost:6443
[ "$(curl -s "${admin[@]}" -o /dev/null -w '%{http_code}' "$api/api/v1/events?fieldSelector=note%3Dx")" = 400 ] || fail "unsupported label not answered 400"
yaml=$(k -n default get events.v1.events.k8s.io -o yaml)
expect '^  note: Cluster IP 10\.43\.0\.1 allocated' "$yaml"
expect '^    kind: Service' "$yaml"
expect '^  reportingController: ipallocator-repair-controller' "$yaml"
core=$(k -n shop get events.v1. web-1.17c2a1b2c3d4e5f7 -o yaml)
expect '^message: Successfully pulled image' "$core"
expect '^involvedObject:' "$core"
expect '^reportingComponent: kubelet' "$core"

# A watch in one version sees an object written in the other, converted and selected in its shape.
k -n shop get events.v1.events.k8s.io -w --field-selector regarding.name=web-1,type=Warning -o yaml >"$work/watch.out" 2>&1 &
watcher=$!
sleep 1.5
k create --validate=false -f - <<'YAML' >/dev/null
apiVersion: v1
kind: Event
metadata: {name: web-1.late, namespace: shop}
involvedObject: {apiVersion: v1, kind: Pod, name: web-1, namespace: shop}
message: Readiness probe failed
reason: Unhealthy
type: Warning
YAML
for _ in $(seq 40); do grep -q 'note: Readiness probe failed' "$work/watch.out" && break; sleep 0.25; done
kill "$watcher"; wait "$watcher" 2>/dev/null || true
expect '^note: Readiness probe failed' "$(cat "$work/watch.out")"
reject 'Successfully pulled' "$(cat "$work/watch.out")"

# An autoscaler written as v2 with two metrics, read as v1 and written back, keeps both.
k create -f - --validate=false <<'YAML' >/dev/null
apiVersion: autoscaling/v2
kind: HorizontalPodAutoscaler
metadata: {name: web, namespace: shop}
spec:
  scaleTargetRef: {apiVersion: apps/v1, kind: Deployment, name: web}
  minReplicas: 2
  maxReplicas: 6
  metrics:
  - type: Resource
    resource: {name: cpu, target: {type: Utilization, averageUtilization: 60}}
  - type: Resource
    resource: {name: memory, target: {type: AverageValue, averageValue: 500Mi}}
YAML
v1=$(k -n shop get horizontalpodautoscalers.v1.autoscaling web -o json)
expect '"targetCPUUtilizationPercentage": 60' "$v1"
expect 'autoscaling.alpha.kubernetes.io/metrics' "$v1"
sed 's/"maxReplicas": 6/"maxReplicas": 8/' <<<"$v1" | k replace -f - --validate=false >/dev/null
v2=$(k -n shop get horizontalpodautoscalers.v2.autoscaling web -o jsonpath='{.spec.maxReplicas} {range .spec.metrics[*]}{.resource.name}={.resource.target.type} {end}')
[ "$v2" = "8 memory=AverageValue cpu=Utilization " ] || fail "autoscaler after a v1 round trip: $v2"
reject 'autoscaling.alpha' "$(k -n shop get horizontalpodautoscalers.v2.autoscaling web -o yaml)"
# A definition loaded as apiextensions.k8s.io/v1 reads in the single-schema shape of v1beta1.
crd=$(k get customresourcedefinitions.v1beta1.apiextensions.k8s.io widgets.example.com -o yaml)
expect '^apiVersion: apiextensions.k8s.io/v1beta1' "$crd"
expect '^  version: v1$' "$crd"
expect '^  - JSONPath: \.spec\.size' "$crd"
expect '^  validation:' "$crd"
expect '^    - jsonPath: \.spec\.size' "$(k get crd widgets.example.com -o yaml)"

# A create or an update of an invalid object is answered 422 with the Status of the real server.
bad=$(curl -s "${admin[@]}" -w '\n%{http_code}' -H 'Content-Type: application/json' "$api/api/v1/namespaces/shop/pods" \
  -d '{"apiVersion":"v1","kind":"Pod","metadata":{"name":"bad","labels":{"ok":"-no"}},"spec":{"containers":[{"name":"a","image":"i"},{"name":"a"}]}}')
[ "$(tail -1 <<<"$bad")" = 422 ] || fail "invalid pod answered: $bad"
/usr/bin/python3 - "$(head -1 <<<"$bad")" <<'PY' || fail "422 Status shape: $bad"
import json, sys
s = json.loads(sys.argv[1])
assert s["kind"] == "Status" and s["apiVersion"] == "v1" and s["status"] == "Failure", s
assert s["reason"] == "Invalid" and s["code"] == 422, s
assert s["message"].startswith('Pod "bad" is invalid: [metadata.labels: Invalid value: "-no": a valid label must'), s["message"]
assert s["message"].endswith(', spec.containers[1].name: Duplicate value: "a", spec.containers[1].image: Required value]'), s["message"]
d = s["details"]
assert d["name"] == "bad" and d["kind"] == "Pod" and "group" not in d, d
assert [(c["reason"], c["field"]) for c in d["causes"]] == [
    ("FieldValueInvalid", "metadata.labels"), ("FieldValueDuplicate", "spec.containers[1].name"),
    ("FieldValueRequired", "spec.containers[1].image")], d["causes"]
assert d["causes"][1]["message"] == 'Duplicate value: "a"', d["causes"]
PY
out=$(k -n shop create --validate=false -f - 2>&1 <<'YAML' || true
apiVersion: v1
kind: Service
metadata: {name: 1st-web}
spec: {ports: [{port: 80}]}
YAML
)
expect '^The Service "1st-web" is invalid: metadata.name: Invalid value: "1st-web": a DNS-1035 label must' "$out"
expect 'is invalid: metadata.labels: Invalid value: "bad key"' "$(k -n shop label cm web-settings 'bad key=x' 2>&1 || true)"
k -n shop get pod web-0 -o json | sed 's/"name": "sidecar"/"name": "nginx"/' >"$work/dup.json"
expect 'The Pod "web-0" is invalid: spec.containers\[1\]\.name: Duplicate value: "nginx"' "$(k replace --validate=false -f "$work/dup.json" 2>&1 || true)"
stop
echo PASS
