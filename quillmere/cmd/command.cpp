/*
 * Runs a tree of commands: it picks the command the arguments name, applies its flags, and then
 * prints help or calls the command. Execute drives this through find, which strips sub-command
 * names, and parseFlags, which writes values straight into the variables the flags were bound to.
 * Both look flags up through findFlag, so they agree on which long flags take a following word.
 * Root initializers, the nearest PersistentPreRun and Run follow in that order, after parsing has
 * succeeded. Bound variables are held by pointer and must outlive their flags.
 */
#include "quillmere/cmd/command.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "support/quote.h"

namespace quillmere::cmd {
namespace {

// Commands are listed at least this wide in the command lists.
constexpr size_t kMinNamePadding = 11;

// One CSV record: fields split at ",", a field that starts with a quote runs to its closing quote
// with "" standing for one quote. The record ends at a line break outside quotes.
support::Result<std::vector<std::string>> readCSV(std::string_view s) {
  // Empty input gives no fields at all, whereas "a," gives two, the second one empty.
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t i = 0;
  int column = 1;
  for (;;) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      size_t start = i;
      i++;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '"') {
          // A doubled quote inside a quoted field is one literal quote: "a""b" yields a"b.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          closed = true;
          i++;
          break;
        }
        field.push_back(s[i++]);
      }
      if (!closed) {
        return support::Error::New(fmt::format("parse error on line 1, column {}: extraneous or missing \" in quoted-field",
                                               static_cast<int>(s.size()) + 1));
      }
      // After the closing quote only a comma, a line break or the end may follow, so "a"b is an
      // error.
      if (i < s.size() && s[i] != ',' && s[i] != '\n' && s[i] != '\r') {
        return support::Error::New(fmt::format("parse error on line 1, column {}: extraneous or missing \" in quoted-field",
                                               static_cast<int>(start + 1) + column - 1));
      }
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\n' && s[i] != '\r') {
        // A quote inside an unquoted field is refused: a"b fails at column 2.
        if (s[i] == '"') {
          return support::Error::New(fmt::format("parse error on line 1, column {}: bare \" in non-quoted-field", i + 1));
        }
        field.push_back(s[i++]);
      }
    }
    out.push_back(std::move(field));
    // Anything but a comma ends the record, and text after a line break is dropped without an
    // error.
    if (i >= s.size() || s[i] != ',') break;
    i++;
    column = static_cast<int>(i) + 1;
  }
  return out;
}

// The counterpart of readCSV. A field is quoted when it holds a comma, quote or line break, or
// starts with a space or tab. An empty field is written as nothing, so the list a, empty, "b,c"
// prints as a,,"b,c".
std::string writeCSV(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out.push_back(',');
    const std::string& f = v[i];
    bool quote = !f.empty() && (f.find_first_of(",\"\r\n") != std::string::npos || f[0] == ' ' || f[0] == '\t');
    if (!quote) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

// A list flag that may be repeated. The first successful Set replaces the default and later ones
// append: with default x, the values "a,b" and then "c" leave a, b, c. An empty first value
// therefore clears the default. The vector belongs to the caller.
class stringSliceValue : public FlagValue {
 public:
  explicit stringSliceValue(std::vector<std::string>* p) : p_(p) {}
  support::Error Set(std::string_view t) override {
    auto v = readCSV(t);
    if (!v.ok()) return v.error();
    // This is reached only after the text parsed, so a bad value changes neither the list nor
    // changed_.
    if (!changed_) {
      *p_ = std::move(*v);
    } else {
      p_->insert(p_->end(), v->begin(), v->end());
    }
    changed_ = true;
    return {};
  }
  std::string String() const override { return "[" + writeCSV(*p_) + "]"; }
  std::string Type() const override { return "strings"; }

 private:
  std::vector<std::string>* p_;
  bool changed_ = false;
};

// Tells whether help should leave out the default. It compares the text taken from String() at
// registration, which is why an empty list is "[]" here. Types not named, such as numbers, count
// "0" or empty text as zero.
bool defaultIsZero(const Flag& f) {
  const std::string t = f.value->Type();
  if (t == "bool") return f.defValue == "false";
  if (t == "duration") return f.defValue == "0" || f.defValue == "0s";
  if (t == "strings") return f.defValue == "[]";
  if (t == "string") return f.defValue.empty();
  return f.defValue == "0" || f.defValue.empty();
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// The flag table of a help text, names aligned, sorted by name.
std::string flagUsages(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    // Both prefixes put the leading dashes of the long name in the same column. A bool shows no
    // type because it needs no argument.
    std::string head = f->name == "help" ? "  -h, --help" : "      --" + f->name;
    std::string type = f->value->Type();
    if (type != "bool") head += " " + type;
    maxlen = std::max(maxlen, head.size());
    std::string usage = f->usage;
    if (!defaultIsZero(*f)) {
      usage += type == "string" ? fmt::format(" (default {})", support::Quote(f->defValue))
                                : fmt::format(" (default {})", f->defValue);
    }
    lines.push_back({std::move(head), std::move(usage)});
  }
  // The second pass needs the widest head from the first. With a widest head of 20, a head of 12
  // gets 11 spaces, so its usage starts at column 23, and continuation lines are indented by the
  // same 23.
  std::string out;
  for (const auto& l : lines) {
    std::string usage;
    for (char c : l.usage) {
      usage.push_back(c);
      if (c == '\n') usage += std::string(maxlen + 3, ' ');
    }
    out += l.head + std::string(maxlen - l.head.size() + 3, ' ') + usage + "\n";
  }
  return trimRight(out);
}

}  // namespace

// The default text is read back from the bound variable, so the typed methods below must store the
// default there before calling this. Names are not checked for duplicates; Lookup returns the
// first one added.
void FlagSet::add(std::shared_ptr<FlagValue> v, std::string name, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->defValue = v->String();
  f->value = std::move(v);
  flags_.push_back(std::move(f));
}

void FlagSet::String(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  add(std::make_shared<support::StringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Bool(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  add(std::make_shared<support::BoolValue>(p), std::move(name), std::move(usage));
}

void FlagSet::StringSlice(std::vector<std::string>* p, std::string name, std::vector<std::string> def, std::string usage) {
  *p = std::move(def);
  add(std::make_shared<stringSliceValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Duration(support::Duration* p, std::string name, support::Duration def, std::string usage) {
  *p = def;
  add(std::make_shared<support::DurationValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Float32(float* p, std::string name, float def, std::string usage) {
  *p = def;
  add(std::make_shared<support::Float32Value>(p), std::move(name), std::move(usage));
}

void FlagSet::Int(int* p, std::string name, int def, std::string usage) {
  *p = def;
  add(std::make_shared<support::IntValue>(p), std::move(name), std::move(usage));
}

// The pointer stays valid when more flags are added, because the list holds owning pointers and
// not the flags themselves.
Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// Takes ownership and links the child to this command. The returned pointer stays valid as the
// list grows, so callers can keep it to add deeper commands.
Command* Command::AddCommand(std::unique_ptr<Command> c) {
  c->parent_ = this;
  commands_.push_back(std::move(c));
  return commands_.back().get();
}

Command* Command::root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

// The name is the first word of Use: "help [command]" gives "help". Without a space, find returns
// npos and the whole text is taken.
std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

// Recurses to the root, giving for example "app serve" for serve under app.
std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

// Adds the help flag on first use, when Use is already filled in, and leaves a flag named help in
// flags_ alone. localFlags calls this, so findFlag("help") finds a flag even if nobody registered
// one.
void Command::ensureHelp() {
  if (!flags_.Lookup("help")) flags_.Bool(&helpValue_, "help", false, "help for " + Name());
}

std::vector<Flag*> Command::localFlags() {
  ensureHelp();
  std::vector<Flag*> out;
  for (auto& f : flags_.All()) out.push_back(f.get());
  for (auto& f : persistentFlags_.All()) out.push_back(f.get());
  return out;
}

// Collects persistent flags from the parent upwards, nearest first. A parent's ordinary flags are
// not inherited.
std::vector<Flag*> Command::inheritedFlags() {
  std::vector<Flag*> out;
  for (Command* p = parent_; p; p = p->parent_) {
    for (auto& f : p->persistentFlags_.All()) out.push_back(f.get());
  }
  return out;
}

// The command's own flags come before inherited ones, so findFlag lets the nearer of two equal
// names win.
std::vector<Flag*> Command::allFlags() {
  auto out = localFlags();
  auto inh = inheritedFlags();
  out.insert(out.end(), inh.begin(), inh.end());
  return out;
}

Flag* Command::findFlag(std::string_view name) {
  for (Flag* f : allFlags()) {
    if (f->name == name) return f;
  }
  return nullptr;
}

std::string Command::UsageString() {
  std::string out = "Usage:";
  bool hasSub = !commands_.empty();
  if (runnable()) {
    // For Use "serve [dir]" under app this prints "app serve [dir] [flags]". A Use that already
    // contains "[flags]" decides its position itself.
    std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    out += "\n  " + line;
  }
  if (hasSub) out += "\n  " + CommandPath() + " [command]";
  if (hasSub) {
    // Sorting works on a separate list of pointers, so commands_ keeps the order in which commands
    // were added.
    std::vector<Command*> cmds;
    for (auto& c : commands_) cmds.push_back(c.get());
    std::sort(cmds.begin(), cmds.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
    size_t pad = kMinNamePadding;
    for (auto* c : cmds) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (auto* c : cmds) out += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->Short);
  }
  auto local = localFlags();
  if (!local.empty()) out += "\n\nFlags:\n" + flagUsages(local);
  auto inherited = inheritedFlags();
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + flagUsages(inherited);
  if (hasSub) out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", CommandPath());
  return out + "\n";
}

// Long is preferred and Short is the fallback. Trimming the text first leaves exactly one blank
// line before the usage.
std::string Command::HelpString() {
  std::string out;
  std::string text = trimRight(Long.empty() ? Short : Long);
  if (!text.empty()) out += text + "\n\n";
  if (runnable() || !commands_.empty()) out += UsageString();
  return out;
}

// The command that args name: flags are passed over (a long flag without "=" that is not a known
// bool takes the next word as its value), the first other word must name a sub-command.
support::Result<Command*> Command::find(const std::vector<std::string>& args, std::vector<std::string>* rest) {
  // Each round looks for one sub-command name, removes it and starts again from the front with
  // that command. It ends when no word is left that names a child.
  Command* c = this;
  std::vector<std::string> remaining = args;
  for (;;) {
    std::string next;
    size_t nextIndex = 0;
    for (size_t i = 0; i < remaining.size(); i++) {
      const std::string& s = remaining[i];
      if (s == "--") break;
      if (s.starts_with("--") && s.find('=') == std::string::npos) {
        Flag* f = c->findFlag(std::string_view(s).substr(2));
        // This skips the flag's value so that it is not taken for a command name. An unknown flag
        // is treated the same way; parseFlags reports it later. If the value is missing, the index
        // just passes the end.
        if (!f || !f->value->IsBool()) i++;
        continue;
      }
      // A two-character short flag other than -h is also assumed to take the next word.
      if (s.starts_with("-") && s.size() == 2 && s != "-h") {
        i++;
        continue;
      }
      if (!s.empty() && !s.starts_with("-")) {
        next = s;
        nextIndex = i;
        break;
      }
    }
    if (next.empty()) break;
    Command* sub = nullptr;
    // The loop does not stop at a match, so of two children with the same name the later one is
    // used.
    for (auto& cc : c->commands_) {
      if (cc->Name() == next) sub = cc.get();
    }
    if (!sub) {
      // Only a root that has sub-commands refuses an unknown word. Elsewhere the word stays in the
      // list and becomes a positional argument.
      if (!c->parent_ && !c->commands_.empty()) {
        return support::Error::New(fmt::format("unknown command {} for {}", support::Quote(next), support::Quote(c->CommandPath())));
      }
      break;
    }
    // Only the name is removed, so "--level 3 serve dir" leaves "--level 3 dir" for the
    // sub-command to parse. A flag placed before the name must thus be known to the sub-command as
    // its own or an inherited one.
    remaining.erase(remaining.begin() + static_cast<long>(nextIndex));
    c = sub;
  }
  *rest = std::move(remaining);
  return c;
}

// Splits args into flags and positional words, which may be mixed. Values are applied as they are
// read, so after an error the flags before it keep their new values.
support::Error Command::parseFlags(const std::vector<std::string>& args, std::vector<std::string>* positional, bool* help) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s == "--") {
      positional->insert(positional->end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // A lone "-" and an empty argument count as positional words.
    if (s.size() < 2 || s[0] != '-') {
      positional->push_back(s);
      continue;
    }
    std::string name;
    std::optional<std::string> value;
    if (s.starts_with("--")) {
      std::string_view body = std::string_view(s).substr(2);
      // The split is at the first "=", so "--set=a=b" gives the value "a=b". "--set=" gives an
      // empty value, which differs from giving none.
      auto eq = body.find('=');
      name = std::string(body.substr(0, eq));
      if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return support::Error::New(fmt::format("bad flag syntax: {}", s));
      }
      Flag* f = findFlag(name);
      if (!f) return support::Error::New(fmt::format("unknown flag: --{}", name));
      if (!value) {
        // A bool flag does not take the next word: "--verbose false" sets it to true and leaves
        // "false" as a positional word. Other flags take the next word even if it starts with a
        // dash, so "--count -5" passes "-5".
        if (f->value->IsBool()) {
          value = "true";
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return support::Error::New(fmt::format("flag needs an argument: {}", s));
        }
      }
      if (auto err = f->value->Set(*value)) {
        return support::Error::New(
            fmt::format("invalid argument {} for {} flag: {}", support::Quote(*value), support::Quote("--" + name), err.Text()));
      }
      f->changed = true;
      // The value is read after Set, so "--help=false" does not ask for help.
      if (name == "help") *help = helpValue_;
      continue;
    }
    // Short forms: only -h exists.
    std::string_view shorts = std::string_view(s).substr(1);
    if (shorts[0] != 'h') return support::Error::New(fmt::format("unknown shorthand flag: '{}' in {}", shorts[0], s));
    if (shorts.size() > 1 && shorts[1] == '=') {
      Flag* f = findFlag("help");
      if (auto err = f->value->Set(shorts.substr(2))) {
        return support::Error::New(fmt::format("invalid argument {} for {} flag: {}", support::Quote(std::string(shorts.substr(2))),
                                               support::Quote("-h, --help"), err.Text()));
      }
      *help = helpValue_;
      continue;
    }
    // Short flags cannot be grouped: "-hv" fails on the "v".
    if (shorts.size() > 1) return support::Error::New(fmt::format("unknown shorthand flag: '{}' in {}", shorts[1], s));
    *help = true;
  }
  return {};
}

// Parse errors are printed to stderr here as well as returned, so the caller need not print them
// again. Run reports no status, so a command that ran gives an empty error.
support::Error Command::Execute(const std::vector<std::string>& args) {
  // The help command, added once to a tree that has sub-commands.
  if (!parent_ && !commands_.empty()) {
    bool hasHelp = false;
    // The check is by name, so an application's own help command is kept and a second Execute adds
    // nothing. The command must exist before find runs, or "help" would be an unknown command.
    for (auto& c : commands_) hasHelp = hasHelp || c->Name() == "help";
    if (!hasHelp) {
      auto h = std::make_unique<Command>();
      h->Use = "help [command]";
      h->Short = "Help about any command";
      h->Long = "Help provides help for any command in the application.\nSimply type " + Name() +
                " help [path to command] for full details.";
      // Capturing this is sound because the help command is owned by this one.
      h->Run = [this](Command& self, const std::vector<std::string>& rest) {
        std::vector<std::string> left;
        auto target = find(rest, &left);
        // Words that find could not match make the topic unknown, so "help serve extra" fails if
        // serve has no child called extra. With no words, find returns this command and its own
        // help is shown.
        if (!target.ok() || !left.empty()) {
          std::fprintf(stdout, "Unknown help topic %s\n", support::Quote(rest.empty() ? "" : rest[0]).c_str());
          std::fputs((UsageString() + "\n").c_str(), stdout);
          return;
        }
        (void)self;
        std::fputs((*target)->HelpString().c_str(), stdout);
      };
      AddCommand(std::move(h));
    }
  }

  std::vector<std::string> rest;
  auto found = find(args, &rest);
  if (!found.ok()) {
    std::fprintf(stderr, "Error: %s\nRun '%s --help' for usage.\n", found.error().Text().c_str(), CommandPath().c_str());
    return found.error();
  }
  Command* c = *found;
  std::vector<std::string> positional;
  bool help = false;
  if (auto err = c->parseFlags(rest, &positional, &help)) {
    std::fprintf(stderr, "Error: %s\n%s\n", err.Text().c_str(), c->UsageString().c_str());
    return err;
  }
  // Help takes precedence over running. A command without Run prints its help and counts as
  // success, and the initializers are not run in either case.
  if (help || !c->runnable()) {
    std::fputs(c->HelpString().c_str(), stdout);
    return {};
  }
  // Initializers come from the root even when Execute is called on a sub-command. They run after
  // parsing, so they see the final flag values.
  for (auto& init : root()->initializers_) init();
  // The search starts at the chosen command and stops at the first hook found, so a command's own
  // hook hides those of its ancestors. The hook receives the chosen command, not the one that
  // defines it.
  for (Command* p = c; p; p = p->parent_) {
    if (p->PersistentPreRun) {
      p->PersistentPreRun(*c, positional);
      break;
    }
  }
  c->Run(*c, positional);
  return {};
}

}  // namespace quillmere::cmd
