#!/usr/bin/python3
"""Memory benchmark of log collection: one container whose log is 1 GiB, served by the fake API
server, collected by the cluster bundle writer. Prints the writer's peak resident memory and time
beside those of curl fetching the same log in the same run, and their ratios.

Uses the programs of QM_BENCH_BIN_DIR, else <repo>/build/bin (an unsanitised build: the
sanitisers' shadow memory would dominate the figure), else QM_BIN_DIR."""

import os
import shutil
import subprocess
import sys
import time

SRC = os.environ.get("QM_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
sys.path.insert(0, os.path.join(SRC, "tests/fakekube"))
import cluster_fixture as fx  # noqa: E402
import harness  # noqa: E402

SIZE = 1 << 30


def bin_dir():
    for d in (os.environ.get("QM_BENCH_BIN_DIR"), os.path.join(SRC, "build/bin"), os.environ.get("QM_BIN_DIR")):
        if d and os.path.exists(os.path.join(d, "collect_driver")):
            return d
    sys.exit("collect_driver not built")


def measure(argv, env):
    start = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read().decode()
    if p.returncode != 0:
        sys.exit("%s failed: %s" % (argv[0], err))
    return usage.ru_maxrss / 1024.0, time.monotonic() - start


def main():
    harness.enter_namespaces()
    out = os.path.join(os.environ.get("QM_BUILD_DIR", "/tmp"), "bench-collect-log")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    cluster = fx.cluster("bench")
    cluster["objects"]["v1/pods"] = [fx.pod("default", "big", ["log"])]
    cluster["logs"] = {"default/big/log": {"generate": SIZE}}
    cluster["groups"] = [{"name": "", "versions": ["v1"]}]
    cluster["resources"] = {"v1": [r for r in cluster["resources"]["v1"] if r["name"] in ("namespaces", "pods")]}
    try:
        with harness.FakeCluster(cluster) as kube:
            d = bin_dir()
            work = os.path.join(out, "bundle")
            os.makedirs(work)
            rss, secs = measure([os.path.join(d, "collect_driver"), work, fx.POD_NAMESPACE], kube.env)
            got = os.path.getsize(os.path.join(work, "logs/default/big/log.log"))
            if got != SIZE:
                sys.exit("log file holds %d bytes, want %d" % (got, SIZE))
            os.remove(os.path.join(work, "logs/default/big/log.log"))
            peer = os.path.join(out, "curl.log")
            crss, csecs = measure(["curl", "-sS", "--fail", "--cacert", harness.SA_DIR + "/ca.crt",
                                   "-H", "Authorization: Bearer " + harness.TOKEN, "-o", peer,
                                   "https://127.0.0.1:6443/api/v1/namespaces/default/pods/big/log?container=log&timestamps=true"],
                                  kube.env)
            print("programs from %s" % d)
            print("collect_driver: peak RSS %.1f MiB, %.1f s for a %d MiB log" % (rss, secs, SIZE >> 20))
            print("curl (peer):    peak RSS %.1f MiB, %.1f s" % (crss, csecs))
            print("ratio RSS collect_driver/curl: %.2f; time ratio: %.2f" % (rss / crss, secs / csecs))
            print("under 64 MiB: %s" % ("yes" if rss < 64 else "NO"))
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
