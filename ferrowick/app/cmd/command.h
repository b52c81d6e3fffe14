// Command records for ferrowick: one declaration per command drives parsing, help and dispatch.
//
// Written by hand rather than on CLI11, whose model differs where ferrowick needs exact behaviour:
// a word that names another command must stay a positional argument of the sub-command, a list
// flag takes exactly one value per occurrence, unsigned flags refuse signs and blanks, and global
// flags count only before the command name.
//
// Declaring a command group (one builder per group and per sub-command):
//
//   namespace ferrowick::dmsetup {
//   cmd::Command Cmd() {
//     return {
//         .name = "dmsetup",
//         .flags = {cmd::TextFlag("host-proc", "The host proc path ...", "/proc")},
//         .subcommands = {CreateCmd(), RemoveCmd()},
//     };
//   }
//   cmd::Command CreateCmd() {
//     return {
//         .name = "create",
//         .usage = "Create a device mapper device ...",
//         .flags = {cmd::TextFlag("table", "One-line table directly on the command line.").Required()},
//         .action = [](cmd::Context& c) {
//           std::string name = c.FirstArg();          // "" when no positional argument
//           std::string proc = c.String("host-proc");  // found on the parent command
//           std::string table = c.String("table");
//           ...
//         },
//     };
//   }
//   }  // namespace ferrowick::dmsetup
//
// Flag names are "long" or "long, s" (the blank is optional); both -name and --name are accepted,
// values as "--name value" or "--name=value", switches as "--name" or "--name=false". Flags may
// stand before or after positional arguments of a sub-command; "--" ends the flags. A group's own
// flags stand between its name and the sub-command's name. A Context reads a flag by its long
// name from its own command first and then from each parent up to the application (the global
// flags). Required flags must appear on the command line; a default never satisfies them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"

namespace ferrowick::cmd {

enum class FlagKind { Text, Switch, Int, Uint, TextList, IntList };

using Value = std::variant<std::string, bool, int64_t, uint64_t, std::vector<std::string>, std::vector<int64_t>>;

struct Flag {
  std::string name;  // "timeout, t": long name, then optional aliases
  FlagKind kind = FlagKind::Text;
  std::string usage;
  Value def;
  bool required = false;

  Flag Required() const {
    Flag f = *this;
    f.required = true;
    return f;
  }
  // The names split at commas with blanks trimmed; the first is the long name.
  std::vector<std::string> Names() const;
  std::string LongName() const { return Names().front(); }
};

Flag TextFlag(std::string name, std::string usage, std::string def = "");
Flag SwitchFlag(std::string name, std::string usage);
Flag IntFlag(std::string name, std::string usage, int64_t def = 0);
Flag UintFlag(std::string name, std::string usage, uint64_t def = 0);
Flag TextListFlag(std::string name, std::string usage);
Flag IntListFlag(std::string name, std::string usage);

class Context;
// An action ends the process itself on failure, so it returns nothing.
using Action = std::function<void(Context&)>;

struct Command {
  std::string name;
  std::string alias;  // one more word that selects the command
  std::string usage;
  std::vector<Flag> flags;
  std::vector<Command> subcommands;  // a group has sub-commands and no action
  Action action;
};

struct App {
  std::string name;          // the program's name in the help; the executable's base name when empty
  std::vector<Flag> flags;   // global flags, recognised only before the command name
  Action before;             // runs once after the global flags are parsed, before any command
  std::vector<Command> commands;
};

// The parsed command line as one command sees it.
class Context {
 public:
  Context(const Context* parent, const std::vector<Flag>* flags, std::string path)
      : parent_(parent), flags_(flags), path_(std::move(path)) {}

  // Values by long name: the given value, else the default of the nearest command (this one, then
  // its parents) that defines the flag; a zero value when none does.
  const std::string& String(std::string_view name) const;
  bool Bool(std::string_view name) const;
  int64_t Int64(std::string_view name) const;
  uint64_t Uint64(std::string_view name) const;
  const std::vector<std::string>& StringSlice(std::string_view name) const;
  const std::vector<int64_t>& Int64Slice(std::string_view name) const;
  // True when the flag stood on the command line of this command or a parent.
  bool IsSet(std::string_view name) const;

  const std::vector<std::string>& Args() const { return args_; }
  // The first positional argument, or the empty text.
  std::string FirstArg() const { return args_.empty() ? std::string() : args_.front(); }
  const Context* Parent() const { return parent_; }
  // The words that selected this command ("ferrowick bdev get").
  const std::string& Path() const { return path_; }

 private:
  friend class Parser;
  const Value* lookup(std::string_view name) const;

  const Context* parent_;
  const std::vector<Flag>* flags_;
  std::string path_;
  std::map<std::string, Value, std::less<>> given_;
  std::vector<std::string> args_;
};

// Runs the command tree on argv (argv[0] is the executable). A help request (-h, --help, a command
// line without a command, a group without a sub-command) writes help to out and succeeds. A
// command line that the parser rejects gives its error and runs nothing.
support::Error Run(const App& app, const std::vector<std::string>& argv, FILE* out = stdout);

// Numbers as flags read them: decimal digits only, no blanks; unsigned values take no sign.
support::Result<uint64_t> ParseUint(std::string_view text);
support::Result<int64_t> ParseInt(std::string_view text);

}  // namespace ferrowick::cmd
