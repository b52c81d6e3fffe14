// The typed values behind command-line flags, shared by the programs' flag parsers (whose
// grammars differ): each value writes through to the variable it was made for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/duration.h"
#include "support/error.h"

namespace support {

// Reads "1", "t", "T", "TRUE", "true", "True" as true and "0", "f", "F", "FALSE", "false", "False"
// as false; anything else gives nothing.
std::optional<bool> ParseBool(std::string_view text);

// The typed value behind a flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Error Set(std::string_view text) = 0;
  // The value as usage texts show it.
  virtual std::string String() const = 0;
  // The type word usage texts show ("string", "bool", "duration", "int", "float32"; "value" when a
  // value has none of its own).
  virtual std::string Type() const { return "value"; }
  // A switch: the flag alone sets it to true.
  virtual bool IsBool() const { return false; }
};

// The payload of the errors of the values below: the text does not read as the value's type. The
// error's text names the reader, for instance `strconv.ParseBool: parsing "x": invalid syntax`.
struct FlagSyntax {};

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* p_;
};

// Reads the texts ParseBool reads.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

// A duration in the compact form ("1m30s").
class DurationValue : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return FormatDuration(*p_); }
  std::string Type() const override { return "duration"; }

 private:
  Duration* p_;
};

// A 32-bit integer, decimal or with a base prefix (0x, a leading 0 for octal).
class IntValue : public FlagValue {
 public:
  explicit IntValue(int* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return "int"; }

 private:
  int* p_;
};

class Float32Value : public FlagValue {
 public:
  explicit Float32Value(float* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override;
  std::string Type() const override { return "float32"; }

 private:
  float* p_;
};

}  // namespace support
