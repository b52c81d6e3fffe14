#!/usr/bin/python3
"""The manager against a simulator holding a generated cluster, next to
`kubectl cluster-info dump --all-namespaces --output-directory` against the same API server in
the same run. Prints each side's wall time and peak memory and the two ratios (manager/kubectl).

The cluster's size comes from BENCH_NAMESPACES, BENCH_PODS, BENCH_CONTAINERS and BENCH_LOG_LINES
(defaults 10, 10, 2, 2000). The manager's wall time runs from its start until its status reads
"done"; kubectl's until it exits. Peak memory is each process's maximum resident set, as wait4
reports it (the manager's includes its zip child)."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.environ.get("QM_SOURCE_DIR", os.path.join(HERE, "../..")), "tests/roundtrip"))
import simcluster as sc  # noqa: E402
sys.path.insert(0, HERE)
import gen_bundle  # noqa: E402

WORK = "/tmp/collect_bench"


def timed_kubectl(sim, outdir):
    start = time.time()
    proc = subprocess.Popen(["kubectl", "--kubeconfig", os.path.join(sim.sim_home, "admin.kubeconfig"), "cluster-info",
                             "dump", "--all-namespaces", "--output-directory", outdir],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, rusage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.time() - start
    if proc.returncode != 0:
        raise RuntimeError("kubectl cluster-info dump failed: %s" % proc.stderr.read().decode(errors="replace"))
    return elapsed, rusage.ru_maxrss


def timed_manager(sim, kube, namespaces, run):
    outdir = os.path.join(WORK, "manager-%d" % run)
    controller = sc.AgentController(kube, sc.MANAGER_NAMESPACE, gen_bundle.node_archive)
    controller.start()
    start = time.time()
    mgr = sc.Manager(WORK, "bench%d" % run, namespaces, outdir)
    try:
        st = mgr.wait_done(3600)
        elapsed = time.time() - start
    finally:
        mgr.stop()
        controller.stop()
    if st.get("Phase") != "done" or st.get("Error"):
        raise RuntimeError("manager run failed: %s\n%s" % (st, mgr.log()[-3000:]))
    return elapsed, mgr.rusage.ru_maxrss, st


def size_of(path):
    total = 0
    for d, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(d, f)) for f in files)
    return total


def main():
    sc.enter_namespaces()
    shape = [int(os.environ.get(k, d)) for k, d in (("BENCH_NAMESPACES", 10), ("BENCH_PODS", 10),
                                                     ("BENCH_CONTAINERS", 2), ("BENCH_LOG_LINES", 2000))]
    os.makedirs(WORK, exist_ok=True)
    bundle = os.path.join(WORK, "bundle")
    namespaces = gen_bundle.generate(bundle, *shape)
    print("generated cluster: %d namespaces x %d pods x %d containers, %d log lines each, %.1f MB of logs" %
          (*shape, size_of(os.path.join(bundle, "logs")) / 1e6), flush=True)
    with sc.Simulator("sim", bundle, WORK) as sim:
        t0 = time.time()
        kube = sim.start(timeout=1800)
        print("simulator loaded in %.1fs" % (time.time() - t0), flush=True)
        sc.prepare_manager(sim, kube, "bench0")
        for run in range(2):
            kubectl_s, kubectl_kb = timed_kubectl(sim, os.path.join(WORK, "dump-%d" % run))
            # A second run needs its own manager pod: the DaemonSet's owner is looked up by bundle name.
            if run > 0:
                sc.prepare_manager(sim, kube, "bench%d" % run)
            manager_s, manager_kb, st = timed_manager(sim, kube, namespaces, run)
            print("run %d: manager %.2fs, %.1f MB peak, archive %.1f MB | kubectl cluster-info dump %.2fs, %.1f MB peak "
                  "(%.1f MB written)" % (run, manager_s, manager_kb / 1024, st["FileSize"] / 1e6, kubectl_s,
                                         kubectl_kb / 1024, size_of(os.path.join(WORK, "dump-%d" % run)) / 1e6))
            print("run %d ratios (manager / kubectl): wall time %.2f, peak memory %.2f" %
                  (run, manager_s / kubectl_s, manager_kb / kubectl_kb), flush=True)


if __name__ == "__main__":
    main()
