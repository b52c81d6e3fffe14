/*
 * Runs a function on a worker thread that has entered another process's namespaces, and hands its
 * result to the waiting caller. Run starts the worker, which opens the namespace files, joins the
 * targets, calls the function and reverts. Caller and worker meet in a RunState guarded by its
 * mutex, while the lists of open files are used by the worker without a lock. The origin files
 * must be opened before anything is joined, since they are the way back.
 */
#include "bracken/ns/joiner.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bracken/proc/proc.h"
#include "support/log.h"

namespace bracken::ns {
namespace {

support::log::Logger& logger() { return support::log::Std(); }

std::string describe(const Joiner& j) {
  return fmt::format("{{namespace:{} fd:{} flags:{} isJoined:{}}}", j.namespace_.String(), j.fd, j.flags, j.isJoined);
}

std::string join(const std::string& a, const std::string& b) {
  return (std::filesystem::path(a) / b).lexically_normal().string();
}

}  // namespace

// RunFunc calls through this variable. No lock guards it, so replace it only while no RunFunc is
// in progress.
NewJoinerFunc NewJoiner = newJoiner;

// Stops at the first failure and leaves the namespaces entered so far joined. Entries marked
// isJoined are skipped, so a repeated call continues with the rest.
support::Error Joiners::Join() {
  for (auto& j : list_) {
    if (j->isJoined) {
      logger().Trace(fmt::format("Already joined namespace: {}", j->namespace_.String()));
      continue;
    }
    if (j->namespace_ == types::NamespaceMnt) {
      // setns into a mount namespace refuses a thread that shares its file-system attributes
      // with the rest of the process; unsharing first gives this thread its own.
      if (unshare(CLONE_NEWNS) != 0) {
        return support::Error::Wrap(fmt::format("failed to unshare namespace: {}", j->namespace_.String()),
                                    support::ErrnoError("", errno));
      }
    }
    if (setns(j->fd, 0) != 0) {
      return support::Error::Wrap(fmt::format("failed to set namespace: {}", j->namespace_.String()),
                                  support::ErrnoError("", errno));
    }
    j->isJoined = true;
    logger().Trace(fmt::format("Joined namespace: {}", j->namespace_.String()));
  }
  return {};
}

// Goes back in the opposite order: files opened as mnt, net are joined as net, mnt. The list stays
// reversed afterwards.
support::Error Joiners::JoinReverse() {
  std::reverse(list_.begin(), list_.end());
  return Join();
}

// The copy shares its Joiner objects with this list, so a change to fd or isJoined shows in both.
Joiners Joiners::ReverseOrder() const {
  Joiners out;
  out.list_.assign(list_.rbegin(), list_.rend());
  return out;
}

support::Result<int> Joiners::OpenFile(const std::string& path) const {
  // O_CLOEXEC keeps the namespace files from being inherited by programs that the function starts.
  int fd = openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::ErrnoError("open " + path, errno);
  return fd;
}

void Joiners::CloseFiles() {
  for (auto& j : list_) {
    // -1 marks an entry already closed, which makes a second call harmless.
    if (j->fd == -1) continue;
    if (close(j->fd) != 0) {
      logger().WithError(support::ErrnoError("", errno)).Warning(fmt::format("Failed to close {} namespace file", j->namespace_.String()));
      continue;
    }
    j->fd = -1;
  }
}

// Only writes a trace line per entry; fd and isJoined keep their values.
support::Error Joiners::Reset() const {
  for (const auto& j : list_) logger().Trace(fmt::format("Resetting namespace: {}", describe(*j)));
  return {};
}

// Must run on the thread that will join, because the origin files are those of the calling thread.
// Both files of a namespace are opened up front: once the mount namespace changes, the /proc paths
// would resolve in another tree. On an error the files opened so far stay in the lists, and Run
// calls Revert to close them.
support::Error JoinerDescriptor::OpenNamespaceFiles() {
  long tid = syscall(SYS_gettid);
  for (const auto& n : namespaces) {
    logger().Trace(fmt::format("Opening {} namespace file", n.String()));
    std::string own = fmt::format("/proc/{}/task/{}/ns/{}", getpid(), tid, n.String());
    auto ofd = origin.OpenFile(own);
    if (!ofd) return support::Error::Wrap(fmt::format("failed to open process thread file {}", own), ofd.error());
    origin.list().push_back(std::make_shared<Joiner>(Joiner{n, *ofd, n.Flag(), false}));
    std::string theirs = join(directory, n.String());
    auto tfd = target.OpenFile(theirs);
    if (!tfd) return support::Error::Wrap(fmt::format("failed to open namespace file {}", theirs), tfd.error());
    target.list().push_back(std::make_shared<Joiner>(Joiner{n, *tfd, n.Flag(), false}));
  }
  return {};
}

support::Error JoinerDescriptor::Join() { return support::Error::Wrap("failed to join namespaces", target.Join()); }

support::Error JoinerDescriptor::Revert() {
  if (!hasTarget) return {};
  logger().Trace("Reverting namespaces");
  support::Error err = origin.JoinReverse();
  if (!err) {
    // Runs after the origin namespaces are back, so the path is looked up in the original mount
    // tree.
    struct stat st;
    if (stat(directory.c_str(), &st) != 0) err = support::ErrnoError("stat " + directory, errno);
  }
  if (err) {
    err = support::Error::Wrap("failed to revert namespaces", err);
  } else {
    logger().Trace(fmt::format("Reverted to {} namespace", directory));
  }
  // Files are closed whether or not the way back succeeded.
  target.CloseFiles();
  target.Reset();
  origin.CloseFiles();
  origin.Reset();
  return err;
}

// What the caller and the worker of one run share. The worker may outlive the caller (after a
// time-out), so the state lives as long as either of them.
struct JoinerDescriptor::RunState {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // the stop signal: set once, by the caller or when the worker is done
  bool done = false;
  // Tells a delivered result from the empty value that outcome starts with.
  bool hasOutcome = false;
  support::Result<std::any> outcome = std::any();
};

// Use one Run at a time per descriptor: after a time-out the old worker still works on its lists.
// The function should report failure through its Result, since an exception leaving the worker
// thread would end the process.
support::Result<std::any> JoinerDescriptor::Run(Function fn) {
  auto state = std::make_shared<RunState>();
  state_ = state;
  // Keeps the descriptor alive for a worker that outlives the caller; it requires that a
  // shared_ptr already owns this object.
  auto self = shared_from_this();
  auto deliver = [state](support::Result<std::any> r) {
    std::lock_guard lk(state->mu);
    if (state->stopped) return;  // nobody waits any more: dropped
    state->outcome = std::move(r);
    state->hasOutcome = true;
    state->cv.notify_all();
  };
  // Captures shared pointers and a copy of the call, with no reference to this stack frame,
  // because the thread may be detached after Run returns.
  std::thread worker([self, state, deliver, call = fn.call] {
    if (auto err = self->OpenNamespaceFiles()) {
      self->Revert();
      deliver(support::Error::Wrap("failed to open namespace files", err));
    } else {
      logger().Trace("Joining target namespaces");
      if (auto jerr = self->Join()) {
        deliver(jerr);
      } else {
        bool stopped;
        {
          std::lock_guard lk(state->mu);
          stopped = state->stopped;
        }
        // If the deadline passed during the join, the function is not started. Once started it is
        // not interrupted, and deliver drops a late result.
        if (!stopped) deliver(call());
      }
      self->Revert();
    }
    std::lock_guard lk(state->mu);
    state->done = true;
    state->stopped = true;
    state->cv.notify_all();
  });

  std::unique_lock lk(state->mu);
  // The predicate covers spurious wake-ups and a worker that finished before the wait began.
  bool woke = state->cv.wait_for(lk, timeout, [&] { return state->hasOutcome || state->done; });
  if (!woke) {
    state->stopped = true;
    lk.unlock();
    // Destroying a joinable std::thread would terminate the process, so it is detached here and
    // joined on the normal path.
    worker.detach();
    return support::Error::New(fmt::format("timeout running function: {}", fn.name));
  }
  bool hasOutcome = state->hasOutcome;
  auto outcome = std::move(state->outcome);
  state->stopped = true;
  // The worker takes this mutex once more before it ends, so joining with the lock held would
  // deadlock. The join also means that Run returns only after Revert, whose time the deadline does
  // not cover.
  lk.unlock();
  worker.join();
  if (!hasOutcome) {
    logger().Trace(fmt::format("Received stop signal while running function: {}", fn.name));
    return std::any();
  }
  if (!outcome) return support::Error::Wrap(fmt::format("failed function: {}", fn.name), outcome.error());
  logger().Trace(fmt::format("Completed function {} in namespace: {}", fn.name, outcome->type().name()));
  return outcome;
}

support::Result<std::shared_ptr<JoinerInterface>> newJoiner(const std::string& procDirectory,
                                                            support::Duration timeout) {
  support::log::Std()
      .With("procDirectory", procDirectory)
      .With("timeout", support::FormatDuration(timeout))
      .Trace("Initializing new namespace joiner");
  auto j = std::make_shared<JoinerDescriptor>();
  // Only zero selects the default; a negative time-out is kept and expires at once.
  j->timeout = timeout == support::Duration::zero() ? types::NsJoinerDefaultTimeout : timeout;
  // With an empty procDirectory the namespace list stays empty, so Run still uses a worker thread
  // but calls the function in the namespaces it already has, and Revert returns early.
  if (!procDirectory.empty()) {
    j->directory = proc::GetHostNamespaceDirectory(procDirectory);
    j->pid = proc::GetHostNamespacePID(procDirectory);
    j->namespaces = {types::NamespaceMnt, types::NamespaceNet};
    j->hasTarget = true;
  }
  return std::shared_ptr<JoinerInterface>(j);
}

support::Result<std::any> RunFunc(Function fn, support::Duration /*timeout*/) {
  // Each call builds its own joiner, so with newJoiner concurrent calls share no file lists.
  auto j = NewJoiner("/host/proc", support::Duration::zero());
  if (!j) return j.error();
  return (*j)->Run(std::move(fn));
}

}  // namespace bracken::ns
