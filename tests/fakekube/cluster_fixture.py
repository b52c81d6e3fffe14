"""The test cluster of the collection tests: a few namespaces, pods with logs, resources in
preferred and non-preferred versions, a create-only resource, Secrets of two kinds and the
hyper-converged product's settings."""

MARROWBY_GROUP = "marrowby.corvane.io"
MACHINE_PLAN = "corvane.io/machine-plan"
POD_NAMESPACE = "fieldpack-system"
NAMESPACE_UID = "0b5c2f7e-8d4a-4f3e-9a55-2f5e3c1d7a10"


def ns(name, uid=None):
    return {"metadata": {"name": name, "uid": uid or ("uid-" + name), "creationTimestamp": "2024-05-01T09:00:00Z"},
            "spec": {"finalizers": ["kubernetes"]}, "status": {"phase": "Active"}}


def pod(namespace, name, containers, restarts=None):
    restarts = restarts or {}
    return {"metadata": {"name": name, "namespace": namespace, "labels": {"app": name}},
            "spec": {"containers": [{"name": c, "image": "img:" + c} for c in containers],
                     "initContainers": [{"name": "init", "image": "img:init"}]},
            "status": {"phase": "Running", "podIP": "10.0.0.1",
                       "containerStatuses": [{"name": c, "restartCount": restarts.get(c, 0)} for c in containers]}}


# ConfigMap data that exercises the rewriting and the YAML scalar rules.
TRICKY = {
    "metadata": {"name": "tricky", "namespace": "default", "labels": {"empty": "", "app": "x"},
                 "annotations": {"note": "", "quoted": "say \"hi\"", "endsInQuote": "value \"q\""}},
    "data": {"empty": "", "null-word": "null", "bool": "true", "yes": "yes", "number": "12", "float": "1.5",
             "time": "2024-05-01T09:30:00Z", "multi": "line one\nline two\n", "colon": "a: b", "hash": "# c",
             "lead": " space", "unicode": "grüße", "base60": "1:20", "tab": "a\tb", "star": "*x"},
    "count": 1234567, "small": 42, "ratio": 0.25, "million": 1000000, "negative": -3,
    "nullMember": None, "x1": None, "key": None, "list": ["a", "", None],
    "nested": {"inner": None, "after": 1, "last": None},
}


def cluster(case):
    groups = [
        {"name": "", "versions": ["v1"]},
        {"name": "apps", "versions": ["v1"]},
        {"name": "widgets.example.io", "versions": ["v2", "v1"], "preferred": "v2"},
        {"name": "other.io", "versions": ["v1"]},
        {"name": "reviews.example.io", "versions": ["v1"]},
        {"name": MARROWBY_GROUP, "versions": ["v1beta1"]},
    ]
    if case == "discovery-fault":
        groups.append({"name": "metrics.k8s.io", "versions": ["v1beta1"]})
    rw = ["get", "list", "watch", "create", "delete"]
    resources = {
        "v1": [
            {"name": "namespaces", "kind": "Namespace", "namespaced": False, "verbs": rw},
            {"name": "nodes", "kind": "Node", "namespaced": False, "verbs": rw},
            {"name": "pods", "kind": "Pod", "namespaced": True, "verbs": rw},
            {"name": "pods/log", "kind": "Pod", "namespaced": True, "verbs": ["get"]},
            {"name": "configmaps", "kind": "ConfigMap", "namespaced": True, "verbs": rw},
            {"name": "secrets", "kind": "Secret", "namespaced": True, "verbs": rw},
            {"name": "services", "kind": "Service", "namespaced": True, "verbs": rw},
        ],
        "apps/v1": [
            {"name": "daemonsets", "kind": "DaemonSet", "namespaced": True, "verbs": rw},
            {"name": "deployments", "kind": "Deployment", "namespaced": True, "verbs": rw},
        ],
        "widgets.example.io/v2": [{"name": "widgets", "kind": "Widget", "namespaced": True, "verbs": rw}],
        "widgets.example.io/v1": [
            {"name": "widgets", "kind": "Widget", "namespaced": True, "verbs": rw},
            {"name": "gadgets", "kind": "Gadget", "namespaced": True, "verbs": rw},
        ],
        "other.io/v1": [{"name": "othersecrets", "kind": "Secret", "namespaced": True, "verbs": rw}],
        "reviews.example.io/v1": [{"name": "tokenreviews", "kind": "TokenReview", "namespaced": False, "verbs": ["create"]}],
        MARROWBY_GROUP + "/v1beta1": [{"name": "settings", "kind": "Setting", "namespaced": False, "verbs": rw}],
        "metrics.k8s.io/v1beta1": [{"name": "pods", "kind": "PodMetrics", "namespaced": True, "verbs": ["get", "list"]}],
    }
    settings = [{"metadata": {"name": n}, "value": "v-" + n}
                for n in ["ui-index", "ssl-certificates", "additional-ca", "containerd-registry", "cluster-registration-url", "backup-target"]]
    objects = {
        "v1/namespaces": [ns("default"), ns("kube-system"), ns("pellow-system"), ns("app1"),
                          ns(POD_NAMESPACE, NAMESPACE_UID), ns("skein-local")],
        "v1/nodes": [{"metadata": {"name": "node-1"}, "status": {"capacity": {"cpu": "4"}}}],
        "v1/pods": [
            pod("default", "pod-a", ["c1", "c2"], {"c1": 2}),
            pod("default", "pod-b", ["main"]),
            pod("kube-system", "pod-k", ["k"]),
        ],
        "v1/configmaps": [TRICKY, {"metadata": {"name": "plain", "namespace": "kube-system"}, "data": {"a": "b"}}],
        "v1/secrets": [{"metadata": {"name": "core-secret", "namespace": "default"}, "data": {"password": "c2VjcmV0"}},
                       {"metadata": {"name": "plan-1", "namespace": "skein-local"}, "type": MACHINE_PLAN,
                        "data": {"applied-checksum": "YQ==", "plan": "c2VjcmV0"}},
                       {"metadata": {"name": "other-1", "namespace": "skein-local"}, "type": "Opaque",
                        "data": {"token": "c2VjcmV0"}}],
        "v1/services": [{"metadata": {"name": "svc", "namespace": "default"}}],
        "apps/v1/daemonsets": [{"metadata": {"name": "ds", "namespace": "default"}, "spec": {"x": 1}}],
        "apps/v1/deployments": [{"metadata": {"name": "dep", "namespace": "default"}}],
        "widgets.example.io/v2/widgets": [{"metadata": {"name": "w", "namespace": "default"}}],
        "widgets.example.io/v1/widgets": [{"metadata": {"name": "w", "namespace": "default"}}],
        "widgets.example.io/v1/gadgets": [{"metadata": {"name": "g", "namespace": "default"}}],
        "other.io/v1/othersecrets": [{
            "metadata": {"name": "os", "namespace": "default",
                         "annotations": {"kubectl.kubernetes.io/last-applied-configuration": "{\"data\":{\"password\":\"c2VjcmV0\"}}",
                                         "team": "storage"}},
            "data": {"password": "c2VjcmV0", "applied-checksum": "YQ==", "failure-count": "MA=="}}],
        MARROWBY_GROUP + "/v1beta1/settings": settings,
    }
    logs = {
        "default/pod-a/c1": {"lines": ["c1 current 1", "c1 current 2"], "previous": ["c1 previous"]},
        "default/pod-a/c2": {"lines": ["c2 only"]},
        "default/pod-b/main": {"lines": ["never read"]},
        "kube-system/pod-k/k": {"lines": ["kube line"]},
    }
    faults = {}
    if case == "full":
        faults = {
            "lists": {"/api/v1/namespaces/default/services": {"status": 403, "message": "services is forbidden: User \"system:serviceaccount:fieldpack-system:default\" cannot list resource \"services\""},
                      "/apis/apps/v1/namespaces/default/deployments": {"nonjson": True}},
            "logs": {"default/pod-b/main": 500},
            "rotateTokenAfter": 5,
        }
    elif case == "discovery-fault":
        faults = {"groupVersions": {"metrics.k8s.io/v1beta1": 503},
                  # Restart counts of pod-a cannot be read, and the pod list of kube-system fails.
                  "paths": {"/api/v1/namespaces/default/pods/pod-a": 500, "/api/v1/namespaces/kube-system/pods": 500}}
    out = {"version": {"major": "1", "minor": "29", "gitVersion": "v1.29.3"}, "groups": groups, "resources": resources,
           "objects": objects, "logs": logs, "faults": faults}
    if case == "manager":
        prom = pod("pellow-monitoring-system", "prometheus-0", ["prometheus"])
        prom["metadata"]["labels"] = {"app.kubernetes.io/name": "prometheus"}
        prom["status"]["podIP"] = "127.0.0.1"
        objects["v1/pods"].append(prom)
        out["prometheus"] = {"port": 9090, "alerts": PROMETHEUS_ALERTS}
    return out


PROMETHEUS_ALERTS = [
    {"labels": {"alertname": "NodeDown", "severity": "critical"}, "annotations": {"summary": "node-1 is down"},
     "state": "firing", "activeAt": "2024-05-01T09:30:00.250000000Z", "value": "1e+00"},
    {"labels": {"alertname": "Watchdog"}, "annotations": {}, "state": "firing",
     "activeAt": "2024-05-01T08:00:00Z", "value": "1e+00"},
]

# The alerts file the manager writes for PROMETHEUS_ALERTS.
PROMETHEUS_FILE = (
    '[\n\t{\n\t\t"activeAt": "2024-05-01T09:30:00.25Z",\n\t\t"annotations": {\n\t\t\t"summary": "node-1 is down"\n\t\t},\n'
    '\t\t"labels": {\n\t\t\t"alertname": "NodeDown",\n\t\t\t"severity": "critical"\n\t\t},\n'
    '\t\t"state": "firing",\n\t\t"value": "1e+00"\n\t},\n'
    '\t{\n\t\t"activeAt": "2024-05-01T08:00:00Z",\n\t\t"annotations": {},\n\t\t"labels": {\n'
    '\t\t\t"alertname": "Watchdog"\n\t\t},\n\t\t"state": "firing",\n\t\t"value": "1e+00"\n\t}\n]')
