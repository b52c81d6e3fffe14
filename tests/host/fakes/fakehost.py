"""Shared by the fakes of the test host: the argument log and the loop devices they attach, listed
in /run/fakehost/loops.list so that the host's clean-up detaches exactly these."""
import os
import subprocess

ROOT = "/run/fakehost"


def log_args(program, args):
    os.makedirs(ROOT + "/log", exist_ok=True)
    with open(ROOT + "/log/%s.log" % program, "a") as f:
        f.write(" ".join(args) + "\n")


def attach(backing):
    dev = subprocess.check_output(["losetup", "-f", "--show", backing]).decode().strip()
    with open(ROOT + "/loops.list", "a") as f:
        f.write(dev + "\n")
    return dev


def detach(dev):
    subprocess.call(["losetup", "-d", dev])
    try:
        with open(ROOT + "/loops.list") as f:
            kept = [l for l in f.read().split() if l != dev]
        with open(ROOT + "/loops.list", "w") as f:
            f.write("".join(l + "\n" for l in kept))
    except FileNotFoundError:
        pass
