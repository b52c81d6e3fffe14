// Printable names of functions for log lines and error texts ("sync.LockFile", "ns.LockFile.func1").
#pragma once

#include <string>
#include <type_traits>
#include <typeinfo>

namespace bracken::utils {

// The last two scopes of a demangled C++ name joined by a dot, with a lambda's number as ".funcN":
// "bracken::ns::LockFile(std::string const&)::{lambda()#1}" gives "ns.LockFile.func1".
std::string ShortFunctionName(const std::string& demangled);
// The name of the function at addr when the dynamic symbol table has it, else "".
std::string FunctionNameAt(const void* addr);
// The name of a callable's type (a lambda or a functor).
std::string FunctionNameOfType(const std::type_info& type);

// The printable name of a function; the empty text for a value that is not a function.
template <class T>
std::string GetFunctionName(const T& v) {
  if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
    return FunctionNameAt(reinterpret_cast<const void*>(v));
  } else if constexpr (std::is_function_v<T>) {
    return FunctionNameAt(reinterpret_cast<const void*>(&v));
  } else if constexpr (std::is_class_v<T> && requires { &T::operator(); }) {
    return FunctionNameOfType(typeid(T));
  } else {
    return "";
  }
}

}  // namespace bracken::utils
