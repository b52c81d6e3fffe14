// A small command-line parser for the quillmere command tree: commands with sub-commands, typed
// flags in the GNU long form ("--name value", "--name=value", a bool alone), flags that a command
// makes persistent for everything below it, a help flag and a help command on every tree, usage
// texts and error reports in one consistent form.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/duration.h"
#include "support/error.h"
#include "support/flag.h"

namespace quillmere::cmd {

using support::FlagValue;

struct Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // String() of the default
  std::shared_ptr<FlagValue> value;
  bool changed = false;  // given on the command line
};

// Flags in registration order; each writes through to the variable it was registered with.
class FlagSet {
 public:
  void String(std::string* p, std::string name, std::string def, std::string usage);
  void Bool(bool* p, std::string name, bool def, std::string usage);
  // Comma-separated values, fields quoted as in CSV; the first use on the command line replaces the
  // default, further uses add to it.
  void StringSlice(std::vector<std::string>* p, std::string name, std::vector<std::string> def, std::string usage);
  void Duration(support::Duration* p, std::string name, support::Duration def, std::string usage);
  void Float32(float* p, std::string name, float def, std::string usage);
  void Int(int* p, std::string name, int def, std::string usage);

  Flag* Lookup(std::string_view name);
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }
  bool Empty() const { return flags_.empty(); }

 private:
  void add(std::shared_ptr<FlagValue> v, std::string name, std::string usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
 public:
  using RunFunc = std::function<void(Command& cmd, const std::vector<std::string>& args)>;

  std::string Use;    // the command word, then any argument synopsis
  std::string Short;  // one line for the command lists
  std::string Long;   // the help text
  RunFunc Run;        // a command without one prints its help
  // Runs before Run of this command and of every command below it that has none of its own.
  RunFunc PersistentPreRun;

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistentFlags_; }

  Command* AddCommand(std::unique_ptr<Command> c);
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }

  std::string Name() const;
  std::string CommandPath() const;
  std::string UsageString();
  std::string HelpString();

  // Hooks run after flags are parsed and before any pre-run step, for every command that runs.
  void OnInitialize(std::function<void()> f) { initializers_.push_back(std::move(f)); }

  // Parses args (without the program name), runs the chosen command and gives the parse error, if
  // any, after reporting it with the usage on standard error.
  support::Error Execute(const std::vector<std::string>& args);

 private:
  Command* root();
  bool runnable() const { return static_cast<bool>(Run); }
  // The flags a command accepts: its own, its persistent ones and those its ancestors made persistent.
  std::vector<Flag*> allFlags();
  std::vector<Flag*> localFlags();
  std::vector<Flag*> inheritedFlags();
  Flag* findFlag(std::string_view name);
  support::Error parseFlags(const std::vector<std::string>& args, std::vector<std::string>* positional, bool* help);
  support::Result<Command*> find(const std::vector<std::string>& args, std::vector<std::string>* rest);
  void ensureHelp();

  FlagSet flags_;
  FlagSet persistentFlags_;
  std::vector<std::unique_ptr<Command>> commands_;
  Command* parent_ = nullptr;
  std::vector<std::function<void()>> initializers_;
  bool helpValue_ = false;
};

}  // namespace quillmere::cmd
