/*
 * Takes file locks through a namespace-joining runner and puts a deadline on the wait.
 * FileLock::Lock leaves the blocking call to a detached thread, and the two meet in a shared State
 * under its mutex: the thread stores a file or an error there, or unlocks what it got if the
 * deadline has passed. Unlock takes the file out of the same State, so there is something to
 * release only after a successful Lock.
 */
#include "bracken/ns/lock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bracken/ns/joiner.h"
#include "support/log.h"

namespace bracken::ns {

support::Result<std::shared_ptr<sync::File>> LockFile(const std::string& path) {
  const std::string wrap = "failed to lock file " + path;
  // path is captured by value because the function can still be running after RunFunc has timed
  // out and this frame is gone.
  auto r = RunFunc([path]() -> support::Result<std::any> {
        auto f = sync::LockFile(path);
        if (!f) return f.error();
        return std::any(*f);
      },
      std::chrono::seconds(5));
  if (!r) return support::Error::Wrap(wrap, r.error());
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong
  // type and a null file both end in the error below.
  auto* file = std::any_cast<std::shared_ptr<sync::File>>(&*r);
  if (!file || !*file) {
    return support::Error::Wrap(
        wrap, support::Error::New(fmt::format("failed casting result to std::shared_ptr<sync::File>: {}", r->type().name())));
  }
  return *file;
}

// Shared by Lock, its locking task (which may stay blocked long after Lock gave up) and Unlock.
struct FileLock::State {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<sync::File> file;
  support::Error err;
  bool finished = false;  // the locking task has an outcome
  bool abandoned = false;  // Lock passed its deadline
  bool done = false;
};

FileLock::FileLock(std::string filePath, support::Duration timeout)
    : FilePath(std::move(filePath)), Timeout(timeout), state_(std::make_shared<State>()) {}

std::shared_ptr<FileLock> NewLock(std::string filePath, support::Duration timeout) {
  return std::make_shared<FileLock>(std::move(filePath), timeout);
}

std::shared_ptr<sync::File> FileLock::File() const {
  std::lock_guard lk(state_->mu);
  return state_->file;
}

support::Error FileLock::Lock() {
  const std::string wrap = "failed to lock file " + FilePath;
  // The thread owns its own reference, so State survives even if the FileLock is destroyed while
  // the thread is still blocked.
  auto state = state_;
  std::thread([state, path = FilePath] {
    auto f = LockFile(path);
    // Taken only after LockFile has returned: holding it during the blocking call would keep Lock
    // from waking at its deadline.
    std::lock_guard lk(state->mu);
    state->finished = true;
    if (!f) {
      state->err = f.error();
    } else if (state->abandoned) {
      // Nobody waits for this lock any more: give it up at once.
      if (auto uerr = sync::UnlockFile(*f)) support::log::Std().WithError(uerr).Error("Failed to gracefully unlock file");
    } else {
      state->file = *f;
    }
    state->cv.notify_all();
  }).detach();

  std::unique_lock lk(state->mu);
  // The predicate is checked once more at the deadline, so a result that has just arrived still
  // counts. Otherwise abandoned is set under the same mutex, and the thread is sure to see it.
  if (!state->cv.wait_for(lk, Timeout, [&] { return state->finished; })) {
    state->abandoned = true;
    support::log::Std().Trace("Timeout waiting for file to lock");
    return support::Error::Wrap(wrap, support::Error::New(fmt::format("timed out waiting for file to lock {}", FilePath)));
  }
  if (state->err) return support::Error::Wrap(wrap, state->err);
  support::log::Std().With("file", FilePath).Trace("Locked file");
  return {};
}

void FileLock::Unlock() {
  std::lock_guard lk(state_->mu);
  if (state_->done) return;
  state_->done = true;
  support::log::Std().Trace("Received done signal to unlock file");
  if (state_->file) {
    if (auto err = sync::UnlockFile(state_->file)) {
      support::log::Std().WithError(err).Error("Failed to gracefully unlock file");
    }
    state_->file.reset();
  }
}

}  // namespace bracken::ns
