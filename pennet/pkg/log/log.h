// Two replaceable logging hooks of the controller run-time library, each taking a format text with
// printf-style verbs (%d, %s, %v, %q, %f, %x, %%) and its arguments. They start on the plain line logger
// (standard error, local date and time in front); the controller library moves them onto the
// levelled logger at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pennet::log {

// One formatting argument.
struct Arg {
  enum class Kind { Int, Uint, Float, Bool, Text } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;

  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Arg(T v) : kind(Kind::Int), i(v) {}  // NOLINT(implicit)
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Arg(T v) : kind(Kind::Uint), u(v) {}  // NOLINT(implicit)
  Arg(double v) : kind(Kind::Float), f(v) {}  // NOLINT(implicit)
  Arg(bool v) : kind(Kind::Bool), b(v) {}     // NOLINT(implicit)
  Arg(std::string v) : kind(Kind::Text), s(std::move(v)) {}  // NOLINT(implicit)
  Arg(const char* v) : kind(Kind::Text), s(v) {}            // NOLINT(implicit)
  Arg(std::string_view v) : kind(Kind::Text), s(v) {}       // NOLINT(implicit)
};

using Hook = std::function<void(std::string_view format, const std::vector<Arg>& args)>;

// Process-wide and replaceable; set up by Init.
extern Hook InfoHook;
extern Hook ErrorHook;

// Formats the supported verbs with their arguments; a verb without an argument prints
// %!v(MISSING).
std::string Sprintf(std::string_view format, const std::vector<Arg>& args);

// Writes one line through the plain line logger: local "YYYY/MM/DD hh:mm:ss " and the text.
void PlainLine(std::string_view text);

template <class... A>
void Infof(std::string_view format, A&&... args) {
  InfoHook(format, {Arg(std::forward<A>(args))...});
}
template <class... A>
void Errorf(std::string_view format, A&&... args) {
  ErrorHook(format, {Arg(std::forward<A>(args))...});
}

// Hooks start as "INFO: " / "ERROR: " + format + a line break through the plain line logger.
void Init();

}  // namespace pennet::log
