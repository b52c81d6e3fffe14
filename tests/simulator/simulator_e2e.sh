#!/usr/bin/env bash
# The simulator on the sample bundle, browsed with real kubectl in a private network and mount
# namespace: every kind of content the bundle holds, the fake kubelet's routes and refusals, the
# two-signal stop, a second run on the same data that creates nothing new, and --skip-load.
source "$(dirname "$0")/lib.sh"

start run1
out=$(tr '\r' '\n' <"$work/run1.out")
for label in "Step 1/4: Cluster CRDs" "Step 1/4: Cluster objects" "Step 2/4: Namespaced non-pods" \
             "Step 2/4: Namespaced pods and events" "Step 3/4: NodeZipObjects \(no status\)" \
             "Step 3/4: NodeZipObjects \(status\)" "Step 4/4: CreatedFailedObjectsList"; do
  expect "^\[$label\] [0-9]+/[0-9]+$" "$out"
done
expect '^\[Step 2/4: Namespaced pods and events\] 3/3$' "$out"
expect '^Time to load all objects: [0-9.]+(ms|s|µs|ns) seconds\. \([0-9]+ objects/s\)$' "$out"
expect 'msg="All resources loaded successfully"' "$out"
expect 'level=info msg="Sleeping for 5 seconds before applying cluster objects"' "$out"

pods=$(k get pods -A)
expect '^shop +web-0 +2/2 +Running +2 ' "$pods"
expect '^shop +web-1 +2/2 +Running +0 ' "$pods"
expect '^fieldpack-node-info +worker-1 +2/2 +Running ' "$pods"
expect '^web +2/2 +2 +2 .* nginx,sidecar +nginx:1.25,busybox:1.36 +app=web' "$(k -n shop get deploy -o wide)"
desc=$(k -n shop describe pod web-0)
expect 'Restart Count: +2' "$desc"
expect 'simulator.quillmere.io/creationTimestamp: 2024-04-02T10:31:00Z' "$desc"
expect 'Node: +worker-1/127.0.0.1' "$desc"
expect 'worker process started$' "$(k -n shop logs web-0 -c nginx)"
expect 'test failed$' "$(k -n shop logs web-0 -c nginx -p)"
expect '^widgets.example.com ' "$(k get crd)"
expect '^blue-widget +large' "$(k -n shop get widgets)"
expect '^red-widget +small' "$(k -n shop get wd)"
expect '^kubernetes +ClusterIP +10\.43\.0\.1 ' "$(k get svc kubernetes)"
expect 'BackOff +pod/web-0' "$(k -n shop get events)"
job=$(k -n shop get job db-migrate -o yaml)
expect 'simulator.quillmere.io/controller-uid: 3f1e2d4c' "$job"
reject 'selector:' "$job"
cm=$(k -n shop get cm web-settings -o yaml)
expect 'retries: "3"' "$cm"
reject 'banner' "$cm"
node=$(k -n fieldpack-node-info get pods,nodeconfigs)
expect '^pod/worker-1 +2/2 +Running' "$node"
expect '^nodeconfig.simulator.quillmere.io/worker-1 ' "$node"
expect 'fileName: worker-1/configs/kubelet.conf' "$(k -n fieldpack-node-info get nodeconfig worker-1 -o yaml)"
expect 'node worker-1 ready$' "$(k -n fieldpack-node-info logs worker-1 -c kubelet)"
expect 'containerd successfully booted' "$(k -n fieldpack-node-info logs worker-1 -c containerd)"
failed=$(k get failedobjects failedobjects -o yaml)
expect '^kind: FailedObject' "$failed"
reject 'error:' "$failed"

# The fake kubelet, straight: whole files whatever the options, its fixed answers, names only
# inside the bundle, TLS 1.2 at least.
kl=https://127.0.0.1:10250
[ "$(curl -sk "$kl/containerLogs/shop/web-0/nginx?tailLines=1")" = "$(cat "$bundle/logs/shop/web-0/nginx.log")" ] || fail "tail lines not ignored"
expect 'chunked' "$(curl -sk -D - -o /dev/null "$kl/containerLogs/shop/web-0/nginx")"
[ "$(curl -sk -w '%{http_code} ' "$kl/pods")" = "501 not implemented501 " ] || fail "/pods"
[ "$(curl -sk -w ' %{http_code}' "$kl/stats/summary")" = "404 request not found 404" ] || fail "/stats/summary"
[ "$(curl -sk -w '%{http_code}' -X POST "$kl/exec/shop/web-0/nginx?command=ls")" = 200 ] || fail "exec"
missing=$(curl -sk -w ' %{http_code}' "$kl/containerLogs/shop/web-0/nothere")
expect '^error getting container logs\?\): open .*/logs/shop/web-0/nothere.log: no such file or directory 500$' "$missing"
expect 'could not find log file name nothere.log 500$' "$(curl -sk -w ' %{http_code}' "$kl/containerLogs/fieldpack-node-info/worker-1/nothere")"
for bad in "shop/..%2F..%2Fetc/passwd" "shop/../../etc/passwd" "..%2Fhome/web-0/nginx" "shop/web-0/..%2Fweb-1%2Fnginx" "shop/Web-0/nginx"; do
  code=$(curl -sk --path-as-is -o /dev/null -w '%{http_code}' "$kl/containerLogs/$bad")
  [ "$code" = 400 ] || [ "$code" = 404 ] || fail "name $bad not refused ($code)"
done
ln -s /etc/passwd "$bundle/logs/shop/web-1/escape.log"
expect 'lies outside the bundle 500$' "$(curl -sk -w ' %{http_code}' "$kl/containerLogs/shop/web-1/escape")"
if openssl s_client -connect 127.0.0.1:10250 -tls1_1 -cipher 'DEFAULT@SECLEVEL=0' </dev/null >/dev/null 2>&1; then fail "TLS 1.1 accepted"; fi
openssl s_client -connect 127.0.0.1:10250 -tls1_2 </dev/null >/dev/null 2>&1 || fail "TLS 1.2 refused"
expect 'Get logs for podName web-0 with opts &PodLogOptions\{Container:nginx,.*Previous:true' "$(cat "$work/run1.err")"
uids=$(k get pods,deploy,cm,jobs,widgets,nodeconfigs -A -o jsonpath='{range .items[*]}{.metadata.uid}{"\n"}{end}' | sort)
failedRV=$(k get failedobjects failedobjects -o jsonpath='{.metadata.uid}')
stop

# A second run on the same data: everything is found, nothing is made anew.
start run2
[ "$(k get pods,deploy,cm,jobs,widgets,nodeconfigs -A -o jsonpath='{range .items[*]}{.metadata.uid}{"\n"}{end}' | sort)" = "$uids" ] || fail "second run created objects anew"
[ "$(k get failedobjects failedobjects -o jsonpath='{.metadata.uid}')" = "$failedRV" ] || fail "failed-object list replaced"
expect 'test failed$' "$(k -n shop logs web-0 -c nginx -p)"
expect 'msg="All resources loaded successfully"' "$(cat "$work/run2.out")"
stop

# --skip-load serves what etcd holds and prints no progress. With the metrics variable the
# registered collectors are exposed under /metrics, to authenticated clients only.
PELLOW_PROMETHEUS_METRICS=true start run3 --skip-load
expect '^web-0 ' "$(k -n shop get pods)"
reject 'Step 1/4|All resources loaded|Time to load' "$(cat "$work/run3.out")"
k get --raw /metrics >"$work/metrics.txt" || fail "kubectl get --raw /metrics"
reject '^[^#]' "$(grep -vE '^(workqueue|pennet_controller)_' "$work/metrics.txt")"
admin=(--cacert "$HOME/.sim/ca/ca-cert.pem" --cert "$HOME/.sim/kubernetes/admin-cert.pem" --key "$HOME/.sim/kubernetes/admin-key.pem")
expect '^content-type: text/plain; version=0\.0\.4; charset=utf-8' "$(curl -s "${admin[@]}" -D - -o /dev/null https://localhost:6443/metrics | tr -d '\r' | tr 'A-Z' 'a-z')"
[ "$(curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:6443/metrics)" = 401 ] || fail "/metrics served without authentication"
stop
echo PASS
