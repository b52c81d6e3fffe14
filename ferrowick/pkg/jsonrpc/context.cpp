/*
 * Keeps the shared state behind context handles: a done flag and the callbacks to run when it is
 * set. A child registers its own cancel function as a callback on its parent, so ending a parent
 * ends its descendants.
 */
#include "ferrowick/pkg/jsonrpc/context.h"

#include <map>
#include <mutex>
#include <vector>

namespace ferrowick::jsonrpc {

struct Context::State {
  std::mutex mu;
  bool done = false;
  uint64_t nextID = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Subscription parentSub;

  void Cancel() {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      // Callbacks are moved out under the lock and run after it is released, so they may use this
      // context without deadlock. A Reset that comes after the swap no longer stops its callback.
      run.swap(callbacks);
    }
    for (auto& [id, fn] : run) fn();
  }
};

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Subscription::Reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(nullptr); }

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto st = std::make_shared<State>();
  // A strong pointer would form a cycle: parent state, callback, child state, parentSub, parent
  // state.
  std::weak_ptr<State> weak = st;
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel();
  };
  st->parentSub = parent.OnDone(cancel);
  return {Context(st), cancel};
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Context::Subscription Context::OnDone(std::function<void()> fn) const {
  Subscription sub;
  if (!state_) return sub;
  {
    std::lock_guard lock(state_->mu);
    // Checking and registering under one lock means a concurrent Cancel either finds fn in the map
    // or is seen here as done.
    if (!state_->done) {
      uint64_t id = state_->nextID++;
      state_->callbacks.emplace(id, std::move(fn));
      sub.state_ = state_;
      sub.id_ = id;
      return sub;
    }
  }
  fn();
  return sub;
}

}  // namespace ferrowick::jsonrpc
