#!/usr/bin/python3
"""Writes a generated bundle folder: one Ready node, NS namespaces each holding PODS pods of
CONTAINERS containers with LINES-line logs (every third container restarted once, with a previous
log), a ConfigMap, a Service and a Deployment; the default Service "kubernetes" and one node
archive. Manifests are written as JSON, which reads as YAML.

  gen_bundle.py <folder> [namespaces pods containers lines]"""

import io
import json
import os
import sys
import zipfile

CREATED = "2024-05-01T09:00:00Z"


def write_list(path, items):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"apiVersion": "v1", "kind": "List", "metadata": {"resourceVersion": "1"}, "items": items}, f)


def meta(name, ns=None, **extra):
    md = {"name": name, "uid": "00000000-0000-4000-8000-%012x" % (hash((ns, name)) & 0xffffffffffff),
          "creationTimestamp": CREATED, "resourceVersion": "1"}
    if ns:
        md["namespace"] = ns
    md.update(extra)
    return md


def log_text(ns, pod, container, lines, previous=False):
    tag = "previous " if previous else ""
    return "".join("2024-05-01T09:%02d:%02d.%06dZ %s%s/%s/%s line %d: request served in %dms status=200\n" %
                   (i // 60 % 60, i % 60, i * 7919 % 1000000, tag, ns, pod, container, i, i * 37 % 500)
                   for i in range(lines))


def generate(root, namespaces, pods, containers, lines):
    y = os.path.join(root, "yamls")
    names = ["bench-%03d" % i for i in range(namespaces)]
    write_list(os.path.join(y, "cluster/v1/namespaces.yaml"),
               [{"apiVersion": "v1", "kind": "Namespace", "metadata": meta(n, labels={"kubernetes.io/metadata.name": n}),
                 "spec": {"finalizers": ["kubernetes"]}, "status": {"phase": "Active"}} for n in names])
    write_list(os.path.join(y, "cluster/v1/nodes.yaml"), [{
        "apiVersion": "v1", "kind": "Node", "metadata": meta("worker-1", labels={"kubernetes.io/hostname": "worker-1"}),
        "spec": {"podCIDR": "10.42.0.0/24"},
        "status": {"addresses": [{"address": "127.0.0.1", "type": "InternalIP"}],
                   "conditions": [{"type": "Ready", "status": "True", "reason": "KubeletReady"}],
                   "daemonEndpoints": {"kubeletEndpoint": {"Port": 10250}}}}])
    write_list(os.path.join(y, "namespaced/default/v1/services.yaml"), [{
        "apiVersion": "v1", "kind": "Service", "metadata": meta("kubernetes", "default"),
        "spec": {"clusterIP": "10.43.0.1", "ports": [{"name": "https", "port": 443, "protocol": "TCP", "targetPort": 6443}],
                 "type": "ClusterIP"}}])
    for ns in names:
        cs = ["c%d" % c for c in range(containers)]
        pod_items = []
        for p in range(pods):
            pod = "app-%03d" % p
            statuses = []
            for i, c in enumerate(cs):
                restarted = (p * containers + i) % 3 == 0
                d = os.path.join(root, "logs", ns, pod)
                os.makedirs(d, exist_ok=True)
                with open(os.path.join(d, c + ".log"), "w") as f:
                    f.write(log_text(ns, pod, c, lines))
                if restarted:
                    with open(os.path.join(d, c + ".log.1"), "w") as f:
                        f.write(log_text(ns, pod, c, lines // 4, previous=True))
                statuses.append({"name": c, "ready": True, "restartCount": 1 if restarted else 0, "image": "app:1",
                                 "state": {"running": {"startedAt": CREATED}}})
            pod_items.append({"apiVersion": "v1", "kind": "Pod",
                              "metadata": meta(pod, ns, labels={"app": "app", "pod": pod}),
                              "spec": {"nodeName": "worker-1", "containers": [{"name": c, "image": "app:1"} for c in cs]},
                              "status": {"phase": "Running", "podIP": "10.42.0.%d" % (p % 250 + 2),
                                         "containerStatuses": statuses}})
        write_list(os.path.join(y, "namespaced", ns, "v1/pods.yaml"), pod_items)
        write_list(os.path.join(y, "namespaced", ns, "v1/configmaps.yaml"), [{
            "apiVersion": "v1", "kind": "ConfigMap", "metadata": meta("settings", ns),
            "data": {"key-%d" % i: "value %d" % i for i in range(20)}}])
        write_list(os.path.join(y, "namespaced", ns, "v1/services.yaml"), [{
            "apiVersion": "v1", "kind": "Service", "metadata": meta("app", ns),
            "spec": {"clusterIP": "10.43.1.1", "selector": {"app": "app"}, "ports": [{"port": 80, "protocol": "TCP"}]}}])
        write_list(os.path.join(y, "namespaced", ns, "apps/v1/deployments.yaml"), [{
            "apiVersion": "apps/v1", "kind": "Deployment", "metadata": meta("app", ns),
            "spec": {"replicas": pods, "selector": {"matchLabels": {"app": "app"}},
                     "template": {"metadata": {"labels": {"app": "app"}},
                                  "spec": {"containers": [{"name": c, "image": "app:1"} for c in cs]}}},
            "status": {"replicas": pods, "readyReplicas": pods}}])
    os.makedirs(os.path.join(root, "nodes"), exist_ok=True)
    with open(os.path.join(root, "nodes/worker-1.zip"), "wb") as f:
        f.write(node_archive("worker-1"))
    with open(os.path.join(root, "metadata.yaml"), "w") as f:
        f.write("bundlename: bench\nbundleversion: 0.1.0\nkubernetesversion: v1.32.0\n")
    return names


def node_archive(node):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("%s/logs/kubelet.log" % node, "node %s ready\n" % node)
        z.writestr("%s/configs/kubelet.conf" % node, "maxPods: 110\n")
    return buf.getvalue()


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[2:6]] or [10, 10, 2, 2000]
    print(generate(sys.argv[1], *args))
