"""What a benchmark reads of a server process: its thread count and resident memory."""


def proc_status(pid):
    """Threads and resident bytes of process pid, from /proc."""
    vals = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            vals[k] = v.strip()
    return int(vals["Threads"]), int(vals["VmRSS"].split()[0]) * 1024
