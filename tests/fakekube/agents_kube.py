#!/usr/bin/python3
"""The fake API server playing the DaemonSet controller and the node agents as well.

When a DaemonSet is created it gets one pod per node of the cluster (owned by the DaemonSet,
scheduled on its node) and its desiredNumberScheduled; then every agent, unless its node is listed
in the cluster file's "agents": {"silent": [...]}, POSTs a small zip to the manager URL taken from
the DaemonSet's FIELDPACK_MANAGER_URL, at "/nodes/<node>". The outcome of each upload is printed."""

import io
import json
import sys
import threading
import time
import urllib.request
import uuid
import zipfile

import fakekube


def node_zip(node):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("%s/host/etc/hostname" % node, node + "\n")
    return buf.getvalue()


class AgentKube(fakekube.FakeKube):
    def on_daemonset_created(self, obj):
        md = obj["metadata"]
        template = obj["spec"]["template"]
        nodes = [n["metadata"]["name"] for n in self.state.list("v1/nodes")]
        for node in nodes:
            self.state.create("v1/pods", {
                "metadata": {"name": "%s-%s" % (md["name"], node), "namespace": md["namespace"], "uid": str(uuid.uuid4()),
                             "labels": dict(template["metadata"]["labels"]),
                             "ownerReferences": [{"apiVersion": "apps/v1", "kind": "DaemonSet", "name": md["name"],
                                                  "uid": md["uid"], "controller": True, "blockOwnerDeletion": True}]},
                "spec": dict(template["spec"], nodeName=node),
                "status": {"phase": "Running"}})
        obj["status"] = {"currentNumberScheduled": len(nodes), "desiredNumberScheduled": len(nodes), "numberReady": len(nodes)}
        env = {e["name"]: e.get("value", "") for e in template["spec"]["containers"][0].get("env", [])}
        silent = set(self.cluster.get("agents", {}).get("silent", []))
        for node in nodes:
            if node not in silent:
                threading.Thread(target=self.upload, args=(env["FIELDPACK_MANAGER_URL"], node), daemon=True).start()

    def upload(self, url, node):
        time.sleep(0.5)
        req = urllib.request.Request(url + "/nodes/" + node, data=node_zip(node), method="POST")
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                code = r.status
        except Exception as e:  # noqa: BLE001 - any failure is the test's finding
            code = getattr(e, "code", str(e))
        print("agent %s upload: %s" % (node, code), flush=True)


if __name__ == "__main__":
    fakekube.FakeKube = AgentKube
    fakekube.main()
