// Error values: a message, an optional wrapped cause and an optional typed payload (an errno, an
// exit status, a protocol error code ...). Errors cross library boundaries as values, never as
// exceptions. The text of a wrapped error is "context: cause" unless the caller composes it.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace support {

class Error {
 public:
  Error() = default;  // no error

  // New error with the given text.
  static Error New(std::string text);
  // "context: cause". A null cause gives a null error.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose whole text the caller composed (the cause's text may stand anywhere in it) and
  // that still unwraps to cause.
  static Error WithCause(std::string text, const Error& cause);
  // An error that carries a typed payload, found again with As<P>() through any number of wraps.
  template <class P>
  static Error WithPayload(std::string text, P payload, const Error& cause = Error()) {
    return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, std::any(std::move(payload))}));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text of this error, causes included. Empty when there is no error.
  const std::string& Text() const;
  // The directly wrapped cause (null when none).
  Error Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

  // The first payload of type P along the chain, or nullptr.
  template <class P>
  const P* As() const {
    for (auto n = node_; n; n = n->cause) {
      if (const P* p = std::any_cast<P>(&n->payload)) return p;
    }
    return nullptr;
  }

  // True when sentinel is this error or one of its causes (identity, not text).
  bool Is(const Error& sentinel) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Typed payloads used across programs.
struct Errno {
  int value = 0;
};
struct ExitStatus {
  int code = 0;  // -1 when ended by a signal
  int signal = 0;
};
struct Timeout {};

// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);
// "context: <errno text>" carrying Errno{errnum}. An empty context gives the bare errno text.
Error ErrnoError(std::string_view context, int errnum);

// Ends the process with a message: a Result's value was read while it held none.
[[noreturn]] void ResultHasNoValue(const Error& err);

// A value or an error. Reading the value of a Result that holds an error is a programming error
// and ends the process with the error's text, never undefined behaviour.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}                   // NOLINT(implicit)
  Result(Error err) : err_(std::move(err)) {}                     // NOLINT(implicit)
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : value_(T(std::forward<U>(v))) {}                // NOLINT(implicit)

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T value_or(T other) const { return value_ ? *value_ : std::move(other); }

 private:
  T& checked() {
    if (!value_) ResultHasNoValue(err_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) ResultHasNoValue(err_);
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace support
