// A cancellation context shared by the threads of one operation: cancelling it wakes every waiter
// and runs the callbacks registered on it once, and a context derived from another ends when its
// parent ends. Handles are cheap to copy and safe to use from any thread. Header-only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/duration.h"
#include "support/error.h"

namespace support {

class Context {
  struct State;

 public:
  struct WithCancelResult;

  // Keeps a callback registered while it lives; dropping it unregisters the callback.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept { *this = std::move(o); }
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        Reset();
        state_ = std::move(o.state_);
        id_ = o.id_;
        o.id_ = 0;
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }
    void Reset() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mu);
        state_->callbacks.erase(id_);
      }
      state_.reset();
      id_ = 0;
    }

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // A context that never ends; also what a default-constructed one is.
  Context() = default;
  static Context Background() { return Context(nullptr); }
  // A child of parent and the function that cancels it (cancelling twice is harmless).
  static WithCancelResult WithCancel(const Context& parent);

  bool Done() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->done;
  }
  // Canceled() once cancelled, no error before.
  Error Err() const { return Done() ? Canceled() : Error(); }
  // Blocks until the context ends (for ever for Background).
  void Wait() const {
    while (!WaitFor(std::chrono::hours(24))) {
    }
  }
  // Blocks until the context ends or d has passed; true when the context has ended.
  bool WaitFor(Duration d) const {
    if (!state_) {
      std::this_thread::sleep_for(d);
      return false;
    }
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, d, [&] { return state_->done; });
  }

  // Runs fn once when the context ends (at once, on this thread, when it already has; never for
  // Background). fn must not block: it runs on the thread that cancels.
  Subscription OnDone(std::function<void()> fn) const {
    Subscription sub;
    if (!state_) return sub;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->done) {
        sub.id_ = state_->nextID++;
        state_->callbacks.emplace(sub.id_, std::move(fn));
        sub.state_ = state_;
        return sub;
      }
    }
    fn();
    return sub;
  }

  // The one error value that Err of every cancelled context returns ("context canceled").
  static const Error& Canceled() {
    static const Error err = Error::New("context canceled");
    return err;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::weak_ptr<State>> children;
    uint64_t nextID = 1;
    std::map<uint64_t, std::function<void()>> callbacks;

    void cancel() {
      std::vector<std::weak_ptr<State>> kids;
      std::map<uint64_t, std::function<void()>> run;
      {
        std::lock_guard lock(mu);
        if (done) return;
        done = true;
        kids.swap(children);
        run.swap(callbacks);
      }
      cv.notify_all();
      for (auto& w : kids) {
        if (auto k = w.lock()) k->cancel();
      }
      for (auto& [id, fn] : run) fn();
    }
  };

  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

struct Context::WithCancelResult {
  Context ctx;
  std::function<void()> cancel;
};

inline Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (parent.state_) {
    std::lock_guard lock(parent.state_->mu);
    if (parent.state_->done) {
      s->done = true;
    } else {
      // Children that have gone away are dropped so a long-lived parent does not grow without bound.
      std::erase_if(parent.state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      parent.state_->children.push_back(s);
    }
  }
  return {Context(s), [s] { s->cancel(); }};
}

}  // namespace support
