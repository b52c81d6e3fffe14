#!/usr/bin/env bash
# The simulator's CRD manifests: equal to the reviewed golden files, readable by kubectl, and
# structural (every schema node typed, every array with items).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${QM_BIN_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin/simulator_print_crds" >"$work/v1.json"
"$bin/simulator_print_crds" --v1beta1 >"$work/v1beta1.json"
diff -u "$here/crds.golden.json" "$work/v1.json"
diff -u "$here/crds-v1beta1.golden.json" "$work/v1beta1.json"

want=$'customresourcedefinition.apiextensions.k8s.io/nodeconfigs.simulator.quillmere.io\ncustomresourcedefinition.apiextensions.k8s.io/failedobjects.simulator.quillmere.io'
for f in v1 v1beta1; do
  got=$(KUBECONFIG=/dev/null kubectl annotate --local -f "$work/$f.json" -o name chk=1)
  [ "$got" = "$want" ] || { echo "kubectl read $f.json as: $got"; exit 1; }
done

python3 - "$work/v1.json" <<'PY'
import json, sys

def check(node, path):
    if node.get("x-kubernetes-preserve-unknown-fields") or node.get("x-kubernetes-int-or-string"):
        if "type" not in node and not node.get("x-kubernetes-int-or-string"):
            raise SystemExit(f"{path}: no type")
    elif "type" not in node:
        raise SystemExit(f"{path}: no type")
    if node.get("type") == "array":
        if "items" not in node:
            raise SystemExit(f"{path}: array without items")
        check(node["items"], path + ".items")
    for name, prop in node.get("properties", {}).items():
        check(prop, f"{path}.{name}")
    extra = node.get("additionalProperties")
    if isinstance(extra, dict):
        check(extra, path + ".additionalProperties")

doc = json.load(open(sys.argv[1]))
for crd in doc["items"]:
    for v in crd["spec"]["versions"]:
        check(v["schema"]["openAPIV3Schema"], crd["metadata"]["name"] + "/" + v["name"])
print("structural schemas:", len(doc["items"]))
PY
