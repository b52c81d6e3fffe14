"""Shared pieces of the Python end-to-end scripts: a private network and mount namespace with a
tmpfs work folder, processes started with their output kept in files and stopped by pid, waiting
for a condition or a listening port, and ok/FAIL check lines with a closing summary."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time


def text_of(f):
    """What a process wrote so far to the file f."""
    f.flush()
    with open(f.name) as g:
        return g.read()


def wait_for(pred, timeout=10.0, interval=0.05):
    """Waits until pred() holds; False when the time-out passes first."""
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(interval)
    return False


def port_open(port, host="127.0.0.1"):
    """Whether something accepts connections at host:port."""
    try:
        socket.create_connection((host, port), timeout=0.5).close()
        return True
    except OSError:
        return False


def wait_port(port, timeout=15.0, host="127.0.0.1"):
    """Waits until something listens at host:port."""
    return wait_for(lambda: port_open(port, host), timeout)


def stop(p, sig=signal.SIGTERM, timeout=10):
    """Stops the process p by its pid: sig first, SIGKILL when it outlives the time-out."""
    if p.poll() is None:
        p.send_signal(sig)
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def enter_namespace(marker):
    """Re-runs the calling script inside new network and mount namespaces (once) and brings up lo."""
    if os.environ.get(marker) != "1":
        env = dict(os.environ, **{marker: "1"})
        script = os.path.abspath(sys.argv[0])
        os.execvpe("unshare", ["unshare", "-m", "-n", "--", sys.executable, script] + sys.argv[1:], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class Run:
    """The work folder, the started processes and the failed checks of one script."""

    def __init__(self, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", self.work], check=True)
        self.procs = []
        self.failures = []

    def check(self, cond, what, detail=""):
        if not cond:
            self.failures.append(what)
            print(f"FAIL: {what}\n{detail}", flush=True)
        else:
            print(f"ok: {what}", flush=True)

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self, cmd, name, env=None):
        out = open(os.path.join(self.work, name + ".out"), "w+")
        err = open(os.path.join(self.work, name + ".err"), "w+")
        p = subprocess.Popen(cmd, stdout=out, stderr=err, cwd=self.work, env=dict(os.environ, **(env or {})))
        p.name, p.outfile, p.errfile = name, out, err
        self.procs.append(p)
        return p

    text_of = staticmethod(text_of)

    def wait_line(self, p, text, timeout=30):
        """Waits until the process prints text on standard output."""
        end = time.time() + timeout
        while time.time() < end:
            if text in self.text_of(p.outfile):
                return True
            if p.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    stop = staticmethod(lambda p: stop(p))

    def dump(self):
        for p in self.procs:
            for f in (p.outfile, p.errfile):
                text = self.text_of(f)
                if text:
                    print(f"--- {p.name} {os.path.basename(f.name)} ---\n{text[-4000:]}")

    def close(self, show_output=False):
        """Stops every process still running, removes the work folder."""
        for p in self.procs:
            self.stop(p)
        if show_output:
            self.dump()
        for p in self.procs:
            p.outfile.close()
            p.errfile.close()
        subprocess.run(["umount", self.work])
        os.rmdir(self.work)

    def run_steps(self, *steps):
        """Runs the steps, stops everything, prints the summary and ends the script with its status."""
        try:
            for step in steps:
                step()
        finally:
            self.close(show_output=bool(self.failures))
        if self.failures:
            print(f"{len(self.failures)} check(s) failed")
            sys.exit(1)
        print("all checks passed")
