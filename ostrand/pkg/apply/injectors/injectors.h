// The process-wide table of configuration injectors: named functions an apply engine may run over
// the objects it is about to apply. Empty at start; nothing in this system registers one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ostrand/pkg/unstructured/unstructured.h"
#include "support/error.h"

namespace ostrand::apply::injectors {

using ConfigInjector = std::function<support::Error(std::vector<unstructured::ObjectPtr>& objects)>;

void Register(const std::string& name, ConfigInjector injector);
// The injector of that name, or an empty function.
ConfigInjector Get(const std::string& name);
std::size_t Len();
// Makes the table empty.
void Init();

}  // namespace ostrand::apply::injectors
