// A command-line flag set with the rules operators of the proxy know:
// "-f" and "--f" alike, "-f=v" or "-f v" (a switch takes only "-f" or "-f=v"), parsing stops at
// the first argument that is not a flag or after "--", and a flag counts as set whenever it stands
// on the command line. Hand-written: CLI11 and getopt follow other conventions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/duration.h"
#include "support/error.h"
#include "support/flag.h"

namespace portreeve::util {

using support::FlagValue;

// Repeatable list flag: each occurrence appends one element, commas are not split.
// String() joins the elements with separator (",", or " " for the provider's lists).
class ListValue : public FlagValue {
 public:
  explicit ListValue(std::vector<std::string>* target, std::string separator = ",")
      : target_(target), sep_(std::move(separator)) {}
  support::Error Set(std::string_view text) override {
    target_->emplace_back(text);
    return {};
  }
  std::string String() const override;
  const std::vector<std::string>& Get() const { return *target_; }

 private:
  std::vector<std::string>* target_;
  std::string sep_;
};

struct Flag {
  std::string name;
  std::string usage;
  std::shared_ptr<FlagValue> value;
  std::string defValue;  // the value's text at registration
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registration; the target variables must outlive the set. The defaults are stored at once.
  void String(std::string* target, const std::string& name, std::string def, const std::string& usage);
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);
  void Duration(support::Duration* target, const std::string& name, support::Duration def, const std::string& usage);
  void Var(std::shared_ptr<FlagValue> value, const std::string& name, const std::string& usage);

  // Parses arguments (without the program name). Returns ErrHelp() for "-h"/"-help" when no such
  // flag is defined; any other error is a malformed command line.
  support::Error Parse(const std::vector<std::string>& args);
  // Parse, then on error print the error and the usage to standard error and end the process:
  // status 0 for help, 2 otherwise.
  void ParseOrExit(const std::vector<std::string>& args);

  static const support::Error& ErrHelp();

  // Whether the flag stood on the command line.
  bool IsSet(const std::string& name) const { return actual_.count(name) != 0; }
  const Flag* Lookup(const std::string& name) const;
  const std::vector<std::string>& Args() const { return args_; }
  // "Usage of <name>:" and one entry per flag in name order.
  std::string Usage() const;

 private:
  support::Error parseOne(const std::vector<std::string>& args, size_t& i, bool& done);
  support::Error fail(const std::string& text);

  std::string name_;
  std::map<std::string, Flag> formal_;
  std::map<std::string, bool> actual_;
  std::vector<std::string> args_;
};

}  // namespace portreeve::util
