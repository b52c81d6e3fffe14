/*
 * Keeps registration functions in one list behind a mutex and runs them after releasing it, so a
 * function may itself call Register without deadlock.
 */
#include "ostrand/pkg/schemes/schemes.h"

#include <mutex>
#include <vector>

#include "pennet/pkg/scheme/scheme.h"

namespace ostrand::schemes {

namespace {
std::mutex mu;
// Built on first use, so the list exists even when a static initializer elsewhere calls Register.
std::vector<unstructured::AddToSchemeFunc>& list() {
  static std::vector<unstructured::AddToSchemeFunc> l;
  return l;
}
}  // namespace

unstructured::Scheme& All() { return pennet::scheme::All(); }

support::Error Register(unstructured::AddToSchemeFunc f) {
  {
    std::lock_guard<std::mutex> g(mu);
    list().push_back(f);
  }
  // If f fails, it stays in the list, and AddToScheme will run it again.
  return f(All());
}

support::Error AddToScheme(unstructured::Scheme& scheme) {
  std::vector<unstructured::AddToSchemeFunc> copy;
  {
    std::lock_guard<std::mutex> g(mu);
    copy = list();
  }
  for (const auto& f : copy) {
    if (auto err = f(scheme)) return err;
  }
  return {};
}

std::size_t Registered() {
  std::lock_guard<std::mutex> g(mu);
  return list().size();
}

void Init() {
  pennet::scheme::Init();
  (void)list();
}

}  // namespace ostrand::schemes
