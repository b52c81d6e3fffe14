// Cancellation contexts: a tree of cancellable scopes shared between threads. Cancelling a context
// cancels every context derived from it; waits made through a context wake at once when it ends.
// Long operations poll Done() (or register a callback) so that a cancelled caller stops early.
// Header-only so that every program can use it without a link dependency of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <vector>

#include "support/error.h"

namespace support {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static ContextPtr Background();
  // A context that ends when Cancel is called on it or when its parent ends.
  static ContextPtr WithCancel(const ContextPtr& parent);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Done() const;
  // "context canceled" once the context has ended, else no error.
  Error Err() const;

  // Sleeps for d or until the context ends; false when it ended.
  bool SleepFor(std::chrono::nanoseconds d) const;

  // Runs fn (on the cancelling thread) when the context ends, or at once when it already has.
  // The returned id removes the callback again with RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveCallback(uint64_t id);

  // The error value of a cancelled context, the same object every time (test with Error::Is).
  static const Error& Canceled();

 private:
  Context() = default;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  bool never_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  std::weak_ptr<Context> parent_;
  uint64_t parentCallback_ = 0;
};

inline const Error& Context::Canceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

inline ContextPtr Context::Background() {
  static const ContextPtr bg = [] {
    ContextPtr c(new Context());
    c->never_ = true;
    return c;
  }();
  return bg;
}

inline ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr c(new Context());
  if (parent && !parent->never_) {
    c->parent_ = parent;
    std::weak_ptr<Context> weak = c;
    c->parentCallback_ = parent->OnCancel([weak] {
      if (auto child = weak.lock()) child->Cancel();
    });
  }
  return c;
}

inline Context::~Context() {
  if (auto p = parent_.lock()) p->RemoveCallback(parentCallback_);
}

inline void Context::Cancel() {
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (done_ || never_) return;
    done_ = true;
    fns.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : fns) fn();
}

inline bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

inline Error Context::Err() const { return Done() ? Canceled() : Error(); }

inline bool Context::SleepFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [this] { return done_; });
  return !done_;
}

inline uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (never_) return 0;
    if (!done_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

inline void Context::RemoveCallback(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace support
