#!/usr/bin/env bash
# Start-up paths of the simulator beyond the sample bundle's happy path: a bundle without the
# default Services file falls back to the default service range with two warnings; a bundle whose
# own CRD hides the failed-object kind makes the last load step fail, which is reported as an
# error and not as success; --reset starts again from empty data (and is no error without any); a
# taken kubelet port ends the run with status 1.
source "$(dirname "$0")/lib.sh"

# A cluster that had an older release of the simulator's kinds installed: its CRD for
# failedobjects serves only v1alpha1, and being in the bundle it is created before ours.
cp "$bundle/yamls/cluster/apiextensions.k8s.io/v1/customresourcedefinitions.yaml" "$work/crds.yaml"
cat >>"$bundle/yamls/cluster/apiextensions.k8s.io/v1/customresourcedefinitions.yaml" <<'YAML'
---
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: failedobjects.simulator.quillmere.io
spec:
  group: simulator.quillmere.io
  names: {kind: FailedObject, listKind: FailedObjectList, plural: failedobjects, singular: failedobject}
  scope: Cluster
  versions:
  - name: v1alpha1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
YAML
mv "$bundle/yamls/namespaced/default/v1/services.yaml" "$work/services.yaml"

# --reset of a simulator home that does not exist yet is no error.
[ ! -e "$HOME/.sim" ] || fail "the simulator home exists before the first run"
start run1 --reset
out=$(tr '\r' '\n' <"$work/run1.out")
expect 'level=warning msg="Failed to get service cluster IP" error=".*yamls/namespaced/default/v1/services.yaml: no such file or directory"' "$out"
expect 'level=warning msg="Cannot find service cluster IP, using default: 10.53.0.1"' "$out"
expect '^kubernetes +ClusterIP +10\.53\.0\.1 ' "$(k get svc kubernetes)"
expect 'level=error msg="Error storing the list of failed objects" error=".*no matches for kind \\"FailedObject\\" in version \\"simulator.quillmere.io/v1\\"' "$out"
reject 'All resources loaded successfully' "$out"
expect 'msg="Time to load all objects: .* seconds"' "$out"
# Everything before the last step is served all the same.
expect '^web-0 ' "$(k -n shop get pods)"
stop

# --reset clears the data of the run before: our own CRD and the failed-object list come back.
cp "$work/crds.yaml" "$bundle/yamls/cluster/apiextensions.k8s.io/v1/customresourcedefinitions.yaml"
mv "$work/services.yaml" "$bundle/yamls/namespaced/default/v1/services.yaml"
start run2 --reset
out=$(tr '\r' '\n' <"$work/run2.out")
expect 'msg="All resources loaded successfully"' "$out"
reject 'Cannot find service cluster IP' "$out"
expect '^kind: FailedObject' "$(k get failedobjects.v1.simulator.quillmere.io failedobjects -o yaml)"
expect '^kubernetes +ClusterIP +10\.43\.0\.1 ' "$(k get svc kubernetes)"
stop

# The kubelet's port taken: the kubelet fails, the API server is told to stop, and the run ends
# with status 1 (on the namespace wait's time-out or on the group's error, whichever comes first).
/usr/bin/python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 10250)); s.listen()
time.sleep(120)' &
holder=$!
for _ in $(seq 40); do (exec 3<>/dev/tcp/127.0.0.1/10250) 2>/dev/null && break; sleep 0.1; done
rc=0
timeout 90 "$bin" simulator --bundle-path "$bundle" --skip-load >"$work/run3.out" 2>"$work/run3.err" || rc=$?
kill "$holder"
wait "$holder" 2>/dev/null || true
[ "$rc" = 1 ] || fail "a taken kubelet port ended the run with $rc"
expect 'level=fatal msg="(timed out waiting for apiserver to be ready: .*|Error from apiserver or kublet subroutine: .*[Aa]ddress already in use.*)"' "$(cat "$work/run3.out")"
echo PASS
