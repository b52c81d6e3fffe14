// A cancellation context: the end of a client's life. A context is a cheap handle; copies share
// one state. A background context never ends. A cancellable one ends when its cancel function runs
// or when its parent ends, and then runs the callbacks registered on it once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace ferrowick::jsonrpc {

class Context {
 public:
  struct State;

  // Keeps a callback registered while it lives; dropping it unregisters the callback.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept { *this = std::move(o); }
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<Context::State> state_;
    uint64_t id_ = 0;
  };

  using CancelFunc = std::function<void()>;

  // A context that never ends.
  static Context Background();
  // A child of parent that ends when cancel runs or when the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);

  bool Done() const;
  // Runs fn once when the context ends (at once, on this thread, when it already has). fn must not
  // block; it runs on the thread that cancels.
  Subscription OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for the background context
};

}  // namespace ferrowick::jsonrpc
