/*
 * Shortens C++ function names for printing. A symbol found by address, or the mangled name of a
 * callable's type, is demangled, split into scopes and cut down to its last two plus a lambda
 * suffix. The steps share no state, so each call stands alone.
 */
#include "bracken/utils/utils.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace bracken::utils {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, so the pointer must be released with free and
  // not delete.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  // A name that cannot be demangled is passed on in its raw form.
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Splits a qualified name at "::" outside of brackets, dropping argument lists and template
// arguments of each scope.
std::vector<std::string> scopes(const std::string& name) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c == '(' || c == '<') {
      depth++;
      continue;
    }
    if (c == ')' || c == '>') {
      depth--;
      continue;
    }
    if (depth > 0) continue;
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back(cur);
      cur.clear();
      i++;
      continue;
    }
    cur.push_back(c);
  }
  out.push_back(cur);
  return out;
}

}  // namespace

std::string ShortFunctionName(const std::string& demangled) {
  std::vector<std::string> parts;
  int lambdas = 0;
  std::string lambdaNo;
  for (auto& s : scopes(demangled)) {
    if (s.rfind("{lambda", 0) == 0) {
      auto hash = s.find('#');
      // Brackets are already gone here, so "{lambda()#1}" arrives as "{lambda#1}" and yields "1";
      // a lambda without a number counts as 1.
      lambdaNo = hash == std::string::npos ? "1" : s.substr(hash + 1, s.find('}') - hash - 1);
      lambdas++;
      continue;
    }
    // A scope such as "(anonymous namespace)" is left empty by the bracket removal and must not
    // take one of the two places.
    if (!s.empty()) parts.push_back(s);
  }
  std::string out;
  if (parts.size() >= 2) out = parts[parts.size() - 2] + ".";
  if (!parts.empty()) out += parts.back();
  // With nested lambdas only the number of the innermost one is printed.
  if (lambdas > 0) out += ".func" + lambdaNo;
  return out;
}

std::string FunctionNameAt(const void* addr) {
  Dl_info info;
  if (dladdr(addr, &info) == 0 || info.dli_sname == nullptr) return "";
  return ShortFunctionName(demangle(info.dli_sname));
}

std::string FunctionNameOfType(const std::type_info& type) { return ShortFunctionName(demangle(type.name())); }

}  // namespace bracken::utils
