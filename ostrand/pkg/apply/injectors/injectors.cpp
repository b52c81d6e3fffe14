/*
 * Named functions are kept in one map behind one mutex, which each operation holds for its whole
 * body.
 */
#include "ostrand/pkg/apply/injectors/injectors.h"

#include <map>
#include <mutex>

namespace ostrand::apply::injectors {

namespace {
std::mutex mu;
// Callers hold mu first; the map is built on the first call.
std::map<std::string, ConfigInjector>& table() {
  static std::map<std::string, ConfigInjector> t;
  return t;
}
}  // namespace

void Register(const std::string& name, ConfigInjector injector) {
  std::lock_guard<std::mutex> g(mu);
  // A name registered twice keeps the later function.
  table()[name] = std::move(injector);
}

ConfigInjector Get(const std::string& name) {
  std::lock_guard<std::mutex> g(mu);
  auto it = table().find(name);
  return it == table().end() ? ConfigInjector() : it->second;
}

std::size_t Len() {
  std::lock_guard<std::mutex> g(mu);
  return table().size();
}

void Init() {
  std::lock_guard<std::mutex> g(mu);
  table().clear();
}

}  // namespace ostrand::apply::injectors
