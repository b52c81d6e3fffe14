/*
 * Finds a program, starts it with pipes on its standard streams and collects what it writes. Run
 * calls LookPath and buildEnv first, forks, learns over a close-on-exec pipe whether the exec
 * worked, then moves data in one poll loop until both outputs close, and last reaps the child and
 * turns its status into an error. When the time-out passes, the pid and the pipe ends still open
 * go to drainInBackground, which owns them from then on.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "support/quote.h"

extern char** environ;

namespace support {
namespace {

// stat follows symlinks, and one execute bit of any class is enough. A file that only another user
// may run passes here and fails later in execve.
bool isExecutable(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Later entries replace earlier ones but keep the first one's place: A=1, B=2, A=3 gives A=3, B=2.
// An entry without "=" counts as a key as a whole.
std::vector<std::string> buildEnv(const Command& cmd) {
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  auto add = [&](const std::string& kv) {
    auto eq = kv.find('=');
    std::string k = eq == std::string::npos ? kv : kv.substr(0, eq);
    if (!values.count(k)) keys.push_back(k);
    values[k] = kv;
  };
  if (!cmd.clearEnv) {
    for (char** e = environ; e && *e; e++) add(*e);
  }
  for (const auto& kv : cmd.env) add(kv);
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(values[k]);
  return out;
}

void setNonBlock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Drains the remaining output of a child whose caller gave up waiting, then reaps it.
void drainInBackground(int pid, int outFd, int errFd, int inFd) {
  // The thread outlives Run, so it captures plain numbers by value. It discards the output;
  // without a reader the child would block on a full pipe.
  std::thread([pid, outFd, errFd, inFd] {
    if (inFd >= 0) close(inFd);
    char buf[65536];
    std::vector<pollfd> fds;
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    while (!fds.empty()) {
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      for (size_t i = 0; i < fds.size();) {
        if (fds[i].revents) {
          ssize_t n = read(fds[i].fd, buf, sizeof buf);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close(fds[i].fd);
            fds.erase(fds.begin() + static_cast<long>(i));
            // erase moved the next descriptor into slot i, so i must not advance.
            continue;
          }
        }
        i++;
      }
    }
    int status;
    // Without this wait the ended child would stay a zombie for as long as we run.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

// The fixed words do not depend on the C library's wording or locale; strsignal serves the
// remaining numbers.
std::string SignalText(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGBUS: return "bus error";
    default: {
      const char* s = strsignal(sig);
      return s ? s : "signal " + std::to_string(sig);
    }
  }
}

// Searches our own PATH, not one set in Command::env. The default list applies only when PATH is
// unset.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return Error::New("exec: " + Quote(name) + ": " + ErrnoText(access(name.c_str(), F_OK) == 0 ? EACCES : ENOENT));
  }
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // The <= lets a trailing empty entry be tried: in "/bin:" start reaches 5, the size, and the
  // empty piece becomes ".".
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (isExecutable(full)) return full;
    start = end + 1;
  }
  return Error::New("exec: " + Quote(name) + ": executable file not found in $PATH");
}

ProcessResult Run(const Command& cmd) {
  ProcessResult res;
  auto found = LookPath(cmd.program);
  if (!found) {
    res.path = cmd.program;
    res.error = found.error();
    return res;
  }
  res.path = *found;

  // Everything the child needs is built before the fork: in a threaded process the child may make
  // only async-signal-safe calls, so it must not allocate.
  std::vector<std::string> argvS;
  argvS.push_back(cmd.program);
  argvS.insert(argvS.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // argv points into the strings of argvS, so argvS must not change from here on. The first
  // argument is the name as given, not the resolved path.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = buildEnv(cmd);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outP[2], errP[2], inP[2] = {-1, -1};
  // Close-on-exec keeps these ends out of children started by other threads; an inherited write
  // end would delay our end of file.
  if (pipe2(outP, O_CLOEXEC) != 0) {
    res.error = ErrnoError("pipe", errno);
    return res;
  }
  if (pipe2(errP, O_CLOEXEC) != 0) {
    close(outP[0]);
    close(outP[1]);
    res.error = ErrnoError("pipe", errno);
    return res;
  }
  bool feed = cmd.stdinText.has_value();
  if (feed && pipe2(inP, O_CLOEXEC) != 0) {
    for (int fd : {outP[0], outP[1], errP[0], errP[1]}) close(fd);
    res.error = ErrnoError("pipe", errno);
    return res;
  }
  int nullFd = (!feed && cmd.stdinFd < 0) ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  // stdinText goes before stdinFd. A descriptor passed by the caller stays open on our side.
  int childIn = feed ? inP[0] : (cmd.stdinFd >= 0 ? cmd.stdinFd : nullFd);
  // The child reports a failed exec through this pipe.
  int execP[2];
  if (pipe2(execP, O_CLOEXEC) != 0) {
    res.error = ErrnoError("pipe", errno);
    return res;
  }
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  const char* file = res.path.c_str();
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    if (cmd.parentDeathSignal) {
      prctl(PR_SET_PDEATHSIG, cmd.parentDeathSignal);
      // If the parent ended before prctl took effect, the signal would not come, so a changed
      // parent pid ends the child here.
      if (getppid() != parent) _exit(127);
    }
    if (cmd.newProcessGroup) setpgid(0, 0);
    sigset_t all;
    // Blocked and ignored signals survive an exec, so both are reset for the new program.
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // The copies made by dup2 do not carry the close-on-exec flag, so they stay open in the new
    // program.
    if (childIn >= 0) dup2(childIn, 0);
    dup2(outP[1], 1);
    dup2(errP[1], 2);
    int err = 0;
    if (dir && chdir(dir) != 0) err = errno;
    if (!err) {
      // Returns only on failure. On success the exec closes execP[1] and the parent reads end of
      // file.
      execve(file, argv.data(), envp.data());
      err = errno;
    }
    ssize_t w = write(execP[1], &err, sizeof err);
    (void)w;
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent.
    _exit(127);
  }
  // Saved at once, since the closes below may change errno.
  int forkErr = errno;
  // While we hold write ends ourselves, the reads below would not see end of file.
  close(execP[1]);
  close(outP[1]);
  close(errP[1]);
  if (inP[0] >= 0) close(inP[0]);
  if (nullFd >= 0) close(nullFd);
  if (pid < 0) {
    close(execP[0]);
    for (int fd : {outP[0], errP[0], inP[1]})
      if (fd >= 0) close(fd);
    res.error = ErrnoError("fork/exec " + res.path, forkErr);
    return res;
  }
  res.pid = pid;
  int childErr = 0;
  ssize_t got;
  // Blocks until the exec succeeds (0 bytes) or the child sends its errno.
  while ((got = read(execP[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  close(execP[0]);
  if (got == sizeof childErr) {
    int status;
    waitpid(pid, &status, 0);
    for (int fd : {outP[0], errP[0], inP[1]})
      if (fd >= 0) close(fd);
    // The child sends only a number, so the failed step is worked out here: a folder we cannot
    // enter is reported as the chdir, anything else as the exec.
    res.error = ErrnoError(dir && childErr != 0 && access(dir, X_OK) != 0 ? "chdir " + cmd.dir : "fork/exec " + res.path,
                           childErr);
    return res;
  }

  // Writing to a pipe whose reader has gone raises SIGPIPE: keep it blocked in this thread and
  // take the EPIPE instead.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);

  int inFd = feed ? inP[1] : -1;
  size_t inOff = 0;
  const std::string& inText = feed ? *cmd.stdinText : std::string();
  if (inFd >= 0) {
    // A blocking write of a long text could deadlock: we would wait for the child to read while it
    // waits for us to empty its output.
    setNonBlock(inFd);
    if (inText.empty()) {
      close(inFd);
      inFd = -1;
    }
  }
  setNonBlock(outP[0]);
  setNonBlock(errP[0]);
  int outFd = outP[0], errFd = errP[0];
  // The clock starts after the exec has succeeded. With a timeout of 0 the deadline is not
  // consulted.
  auto deadline = std::chrono::steady_clock::now() + cmd.timeout;
  bool timedOut = false;
  char buf[65536];
  // Only the outputs keep the loop going; unread input does not.
  while (outFd >= 0 || errFd >= 0) {
    std::vector<pollfd> fds;
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    int wait = -1;
    if (cmd.timeout.count() > 0) {
      // Rounds down to whole milliseconds, so with 0.4 ms left the time is already up.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      // The cap keeps the value within int, about 12 days; a longer wait simply takes another
      // turn.
      wait = static_cast<int>(std::min<long>(left.count(), 1 << 30));
    }
    int n = poll(fds.data(), fds.size(), wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == inFd) {
        ssize_t w = write(inFd, inText.data() + inOff, inText.size() - inOff);
        if (w > 0) inOff += static_cast<size_t>(w);
        // A failed write such as EPIPE means the child stopped reading. That ends the feeding and
        // is not reported as an error.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || inOff == inText.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t r = read(p.fd, buf, sizeof buf);
      if (r > 0) {
        (p.fd == outFd ? res.out : res.errOut).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(p.fd);
        (p.fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  // Take any SIGPIPE raised by our writes before restoring the mask.
  timespec zero{0, 0};
  while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);

  if (timedOut) {
    // Output read so far stays in res, and the descriptors must not be touched here again.
    drainInBackground(pid, outFd, errFd, inFd);
    res.error = Error::WithPayload("timeout", Timeout{});
    return res;
  }
  // Still open when the child closed its outputs before taking all its input; a child waiting for
  // end of input would otherwise not finish.
  if (inFd >= 0) close(inFd);
  int status = 0;
  if (cmd.timeout.count() > 0) {
    // The pipes closed, but the program may still run (it may have passed them on or closed them).
    while (true) {
      // waitpid has no time limit, so it is polled every 2 ms until the deadline.
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        drainInBackground(pid, -1, -1, -1);
        res.error = Error::WithPayload("timeout", Timeout{});
        return res;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } else {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
    if (res.exitCode != 0) {
      res.error = Error::WithPayload("exit status " + std::to_string(res.exitCode), ExitStatus{res.exitCode, 0});
    }
  } else if (WIFSIGNALED(status)) {
    // exitCode keeps its initial -1 for a child ended by a signal.
    res.signal = WTERMSIG(status);
    res.error = Error::WithPayload("signal: " + SignalText(res.signal), ExitStatus{-1, res.signal});
  }
  return res;
}

}  // namespace support
