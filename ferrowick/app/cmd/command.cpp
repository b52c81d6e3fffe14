/*
 * Turns argv into a chain of Contexts, one per selected command, and runs the action at its end.
 * Parser moves a single cursor over the words: the application level reads its flags, then each
 * group and the final sub-command continue where the level above stopped. Given values are stored
 * per level under the flag's long name, and a Context answers a read by climbing from its own
 * level to the root. Help is handled before required flags are checked, and a syntax error returns
 * before the action is reached.
 */
#include "ferrowick/app/cmd/command.h"

#include <limits>

#include <fmt/format.h>

#include "ferrowick/app/cmd/help.h"
#include "support/text.h"

namespace ferrowick::cmd {
namespace {

// The alternative held by def must match kind, because reads pick the value by its type. The
// record starts out optional; Flag::Required() makes a marked copy.
Flag makeFlag(std::string name, FlagKind kind, std::string usage, Value def) {
  Flag f;
  f.name = std::move(name);
  f.kind = kind;
  f.usage = std::move(usage);
  f.def = std::move(def);
  return f;
}

// One constant per type with static lifetime, so the accessors that return references have
// something lasting to refer to when no value exists.
template <class T>
const T& zero() {
  static const T v{};
  return v;
}

// A value of another type reads as zero instead of throwing: Int64 on a flag declared with
// UintFlag gives 0, whatever was typed.
template <class T>
const T& valueAs(const Value* v) {
  if (v == nullptr) return zero<T>();
  if (const T* p = std::get_if<T>(v)) return *p;
  return zero<T>();
}

// Asked after the command's own flags fail to match, so a command that declares "h" or "help"
// itself keeps that name.
bool isHelp(std::string_view name) { return name == "help" || name == "h"; }

// Accepts exactly these spellings; "yes" or "tRUE" is an error, not false.
support::Result<bool> parseBool(std::string_view s) {
  static const char* const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes) {
    if (s == y) return true;
  }
  for (const char* n : no) {
    if (s == n) return false;
  }
  return support::Error::New("parse error");
}

}  // namespace

// For "timeout, t" the first pass cuts "timeout" at the comma and the second trims " t" to "t".
// Empty parts, as in "a,,b", are dropped.
std::vector<std::string> Flag::Names() const {
  std::vector<std::string> names;
  std::string_view rest = name;
  while (true) {
    size_t comma = rest.find(',');
    std::string part(support::TrimBlanks(rest.substr(0, comma)));
    if (!part.empty()) names.push_back(std::move(part));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Keeps the list non-empty, since LongName() takes front() without a check.
  if (names.empty()) names.emplace_back();
  return names;
}

Flag TextFlag(std::string name, std::string usage, std::string def) {
  return makeFlag(std::move(name), FlagKind::Text, std::move(usage), std::move(def));
}
Flag SwitchFlag(std::string name, std::string usage) {
  return makeFlag(std::move(name), FlagKind::Switch, std::move(usage), false);
}
Flag IntFlag(std::string name, std::string usage, int64_t def) {
  return makeFlag(std::move(name), FlagKind::Int, std::move(usage), def);
}
Flag UintFlag(std::string name, std::string usage, uint64_t def) {
  return makeFlag(std::move(name), FlagKind::Uint, std::move(usage), def);
}
Flag TextListFlag(std::string name, std::string usage) {
  return makeFlag(std::move(name), FlagKind::TextList, std::move(usage), std::vector<std::string>{});
}
Flag IntListFlag(std::string name, std::string usage) {
  return makeFlag(std::move(name), FlagKind::IntList, std::move(usage), std::vector<int64_t>{});
}

// Checks each character itself, so signs, blanks and prefixes such as "0x" are refused, and so is
// empty text.
support::Result<uint64_t> ParseUint(std::string_view text) {
  if (text.empty()) return support::Error::New("parse error");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return support::Error::New("parse error");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as the product itself would wrap. With v = 1844674407370955161,
    // digit 5 gives the bound 1844674407370955161 and passes, reaching the 64-bit maximum; digit 6
    // lowers the bound to 1844674407370955160 and fails.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return support::Error::New("value out of range");
    v = v * 10 + d;
  }
  return v;
}

// Strips at most one sign and leaves the rest to ParseUint, so "-" alone and "+-5" are parse
// errors.
support::Result<int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = ParseUint(text);
  if (!magnitude.ok()) return magnitude.error();
  constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without one.
  if (*magnitude > maxPositive + (negative ? 1 : 0)) return support::Error::New("value out of range");
  if (negative) return static_cast<int64_t>(0 - *magnitude);  // two's complement keeps INT64_MIN exact
  return static_cast<int64_t>(*magnitude);
}

// At each level a given value comes before the default, and a nearer level comes before a parent.
// A flag declared at both levels therefore reads as the nearer default even when the parent's was
// given. Names match the long name, so looking up an alias such as "t" finds nothing. The result
// points into a Context or its flag list and lives no longer than they do.
const Value* Context::lookup(std::string_view name) const {
  for (const Context* c = this; c != nullptr; c = c->parent_) {
    if (auto it = c->given_.find(name); it != c->given_.end()) return &it->second;
    if (c->flags_ == nullptr) continue;
    for (const Flag& f : *c->flags_) {
      if (f.LongName() == name) return &f.def;
    }
  }
  return nullptr;
}

const std::string& Context::String(std::string_view name) const { return valueAs<std::string>(lookup(name)); }
bool Context::Bool(std::string_view name) const { return valueAs<bool>(lookup(name)); }
int64_t Context::Int64(std::string_view name) const { return valueAs<int64_t>(lookup(name)); }
uint64_t Context::Uint64(std::string_view name) const { return valueAs<uint64_t>(lookup(name)); }
const std::vector<std::string>& Context::StringSlice(std::string_view name) const {
  return valueAs<std::vector<std::string>>(lookup(name));
}
const std::vector<int64_t>& Context::Int64Slice(std::string_view name) const {
  return valueAs<std::vector<int64_t>>(lookup(name));
}

// Looks at given values alone, so a default does not count, and a nearer command's default does
// not hide a parent's given flag.
bool Context::IsSet(std::string_view name) const {
  for (const Context* c = this; c != nullptr; c = c->parent_) {
    if (c->given_.count(name) != 0) return true;
  }
  return false;
}

// Walks argv once, filling a Context per command on the way down.
class Parser {
 public:
  // Keeps a reference to argv, which must outlive the parser.
  Parser(const std::vector<std::string>& argv, FILE* out) : argv_(argv), out_(out) {}

  support::Error RunApp(const App& app) {
    std::string prog = app.name;
    // An empty app name falls back to the executable: "/usr/local/bin/ferrowick" becomes
    // "ferrowick".
    if (prog.empty() && !argv_.empty()) {
      prog = argv_[0];
      if (size_t slash = prog.find_last_of('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
    }
    Context root(nullptr, &app.flags, prog);
    bool help = false;
    if (auto err = parseFlags(root, app.flags, false, &help)) return err;
    if (help) {
      WriteAppHelp(out_, app, prog);
      return {};
    }
    // Runs after the help exit but before the command word is examined, so the hook also fires
    // when that word is absent or unknown.
    if (app.before) app.before(root);
    if (pos_ >= argv_.size()) {
      WriteAppHelp(out_, app, prog);
      return {};
    }
    const Command* c = find(app.commands, argv_[pos_]);
    if (c == nullptr) return support::Error::New(fmt::format("command {} is not defined", argv_[pos_]));
    pos_++;
    return runCommand(*c, root);
  }

 private:
  static const Command* find(const std::vector<Command>& cmds, std::string_view word) {
    for (const Command& c : cmds) {
      // The test for an empty alias matters: without it an empty word on the command line would
      // select the first command that has none.
      if (c.name == word || (!c.alias.empty() && c.alias == word)) return &c;
    }
    return nullptr;
  }

  // Recurses once per group level. Each child Context points at its parent's, which sits in the
  // caller's stack frame and stays alive until the nested call returns.
  support::Error runCommand(const Command& cmd, const Context& parent) {
    Context ctx(&parent, &cmd.flags, parent.Path() + " " + cmd.name);
    bool help = false;
    if (!cmd.subcommands.empty()) {
      if (auto err = parseFlags(ctx, cmd.flags, false, &help)) return err;
      // Comes before the required check so that help can be shown without supplying those flags.
      if (help || pos_ >= argv_.size()) {
        WriteCommandHelp(out_, cmd, ctx.Path());
        return {};
      }
      if (auto err = checkRequired(ctx, cmd.flags)) return err;
      const Command* sub = find(cmd.subcommands, argv_[pos_]);
      if (sub == nullptr) {
        return support::Error::New(fmt::format("command {} is not defined for {}", argv_[pos_], ctx.Path()));
      }
      pos_++;
      return runCommand(*sub, ctx);
    }
    if (auto err = parseFlags(ctx, cmd.flags, true, &help)) return err;
    if (help) {
      WriteCommandHelp(out_, cmd, ctx.Path());
      return {};
    }
    if (auto err = checkRequired(ctx, cmd.flags)) return err;
    // The action returns nothing, so the parser reports success once it comes back.
    if (cmd.action) cmd.action(ctx);
    return {};
  }

  // Looks for the long name among this level's given values. An explicit empty value such as
  // --text= counts as present; a value given to a parent does not.
  static support::Error checkRequired(const Context& ctx, const std::vector<Flag>& flags) {
    std::vector<std::string> missing;
    for (const Flag& f : flags) {
      if (f.required && ctx.given_.count(f.LongName()) == 0) missing.push_back(f.LongName());
    }
    if (missing.size() == 1) return support::Error::New(fmt::format("Required flag \"{}\" not set", missing[0]));
    if (!missing.empty()) {
      return support::Error::New(fmt::format("Required flags \"{}\" not set", fmt::join(missing, ", ")));
    }
    return {};
  }

  // Reads flags from pos_. A group or the application stops at its first positional word (the
  // command to select); a sub-command collects positionals and goes on to the end.
  support::Error parseFlags(Context& ctx, const std::vector<Flag>& flags, bool interleaved, bool* help) {
    while (pos_ < argv_.size()) {
      const std::string& tok = argv_[pos_];
      // In a group the marker is merely consumed and the next word selects the sub-command; in a
      // sub-command the remaining words all become positionals, dashes included.
      if (tok == "--") {
        pos_++;
        if (interleaved) {
          ctx.args_.insert(ctx.args_.end(), argv_.begin() + static_cast<long>(pos_), argv_.end());
          pos_ = argv_.size();
        }
        return {};
      }
      // A lone "-" and an empty word count as positionals. The length test also guarantees that
      // parseOne can read the second character.
      if (tok.size() < 2 || tok[0] != '-') {
        if (!interleaved) return {};
        ctx.args_.push_back(tok);
        pos_++;
        continue;
      }
      // Steps past the flag first, because parseOne may take the following word as its value.
      pos_++;
      if (auto err = parseOne(ctx, flags, tok, help)) return err;
    }
    return {};
  }

  // Handles one flag word, already consumed by the caller, and takes one more from argv when the
  // flag needs a value that is not written after "=".
  support::Error parseOne(Context& ctx, const std::vector<Flag>& flags, const std::string& tok, bool* help) {
    std::string_view body = tok;
    // One or two dashes are removed; a third, as in "---timeout", is left at the front and
    // rejected below as bad syntax.
    body.remove_prefix(body[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return support::Error::New(fmt::format("bad flag syntax: {}", tok));
    }
    std::string_view name = body;
    std::optional<std::string> inline_value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inline_value = std::string(body.substr(eq + 1));
    }
    const Flag* flag = nullptr;
    for (const Flag& f : flags) {
      for (const std::string& n : f.Names()) {
        if (n == name) flag = &f;
      }
    }
    if (flag == nullptr) {
      if (isHelp(name)) {
        *help = true;
        return {};
      }
      return support::Error::New(fmt::format("flag provided but not defined: -{}", name));
    }
    auto invalid = [&](std::string_view value, const support::Error& why) {
      return support::Error::New(fmt::format("invalid value \"{}\" for flag -{}: {}", value, name, why.Text()));
    };
    // Storing under the long name makes -t and --timeout share one entry, the one that lookups and
    // the required check search for.
    const std::string key = flag->LongName();
    // A switch does not consume the next word: in "--force false" the word "false" is left for the
    // caller. Turning it off takes --force=false.
    if (flag->kind == FlagKind::Switch) {
      bool v = true;
      if (inline_value) {
        auto b = parseBool(*inline_value);
        if (!b.ok()) return invalid(*inline_value, b.error());
        v = *b;
      }
      ctx.given_[key] = v;
      return {};
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (pos_ < argv_.size()) {
      // Taken whatever it looks like, so "--cluster -1" gives -1 and a following "--" would be the
      // value too.
      value = argv_[pos_++];
    } else {
      return support::Error::New(fmt::format("flag needs an argument: -{}", name));
    }
    switch (flag->kind) {
      case FlagKind::Text:
        ctx.given_[key] = value;
        break;
      case FlagKind::Int: {
        auto n = ParseInt(value);
        if (!n.ok()) return invalid(value, n.error());
        ctx.given_[key] = *n;
        break;
      }
      case FlagKind::Uint: {
        auto n = ParseUint(value);
        if (!n.ok()) return invalid(value, n.error());
        ctx.given_[key] = *n;
        break;
      }
      case FlagKind::TextList: {
        // Creates the list on the first occurrence and finds it again on later ones, so values
        // gather in command-line order; the other kinds overwrite.
        auto [it, fresh] = ctx.given_.try_emplace(key, std::vector<std::string>{});
        std::get<std::vector<std::string>>(it->second).push_back(value);
        break;
      }
      case FlagKind::IntList: {
        auto n = ParseInt(value);
        if (!n.ok()) return invalid(value, n.error());
        auto [it, fresh] = ctx.given_.try_emplace(key, std::vector<int64_t>{});
        std::get<std::vector<int64_t>>(it->second).push_back(*n);
        break;
      }
      // Handled above; listed so that the switch names every kind.
      case FlagKind::Switch:
        break;
    }
    return {};
  }

  const std::vector<std::string>& argv_;
  FILE* out_;
  // Index of the next unread word, shared by all levels; it starts at 1 to skip the executable.
  size_t pos_ = 1;
};

support::Error Run(const App& app, const std::vector<std::string>& argv, FILE* out) {
  return Parser(argv, out).RunApp(app);
}

}  // namespace ferrowick::cmd
