/*
 * Turns a command line into values written straight into variables the caller registered. The
 * typed registration methods store the default first and then go through Var, which records its
 * text for the usage. Parse hands an index to parseOne, which moves it past whatever it consumed
 * and sets the flag's value, so register every flag before parsing. An error stops the walk but
 * leaves the flags before it set. Usage is built from the defined flags in formal_, while actual_
 * records those seen.
 */
#include "portreeve/util/flagset.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "support/quote.h"

namespace portreeve::util {
namespace {

// The built-in values' syntax errors read "parse error" here, whatever reader they name.
std::string valueError(const support::Error& err) { return err.As<support::FlagSyntax>() ? "parse error" : err.Text(); }

}  // namespace

std::string ListValue::String() const {
  std::string out;
  for (size_t i = 0; i < target_->size(); i++) {
    if (i) out += sep_;
    out += (*target_)[i];
  }
  return out;
}

// One shared instance, so that ParseOrExit can recognise a help request with Is.
const support::Error& FlagSet::ErrHelp() {
  static const support::Error err = support::Error::New("flag: help requested");
  return err;
}

void FlagSet::String(std::string* target, const std::string& name, std::string def, const std::string& usage) {
  *target = std::move(def);
  Var(std::make_shared<support::StringValue>(target), name, usage);
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string& usage) {
  *target = def;
  Var(std::make_shared<support::BoolValue>(target), name, usage);
}

void FlagSet::Duration(support::Duration* target, const std::string& name, support::Duration def,
                       const std::string& usage) {
  *target = def;
  Var(std::make_shared<support::DurationValue>(target), name, usage);
}

void FlagSet::Var(std::shared_ptr<FlagValue> value, const std::string& name, const std::string& usage) {
  // Taken before any parsing, so the usage shows the starting value even after the flag is set.
  std::string def = value->String();
  // A flag defined twice is a programming error, caught at start-up.
  if (formal_.count(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  formal_[name] = Flag{name, usage, std::move(value), def};
}

const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

support::Error FlagSet::fail(const std::string& text) { return support::Error::New(text); }

// Handles one flag at args[i]. On success i stands past the flag and any value it took; done means
// parsing ends, with i at the first argument left over.
support::Error FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& done) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return {};
  }
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      i++;
      done = true;
      return {};
    }
  }
  std::string name = s.substr(minuses);
  // Rejects forms such as "---x", "-=v" and "--=v", which have no usable name.
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
  i++;
  bool hasValue = false;
  std::string value;
  // Only the first "=" splits, so "-a=b=c" sets a to "b=c"; "-a=" gives an empty value, which
  // still counts as given.
  size_t eq = name.find('=');
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") return ErrHelp();
    return fail("flag provided but not defined: -" + name);
  }
  FlagValue& fv = *it->second.value;
  // A switch never takes the next argument: in "-v false", v becomes true and "false" ends the
  // parsing as the first leftover.
  if (fv.IsBool()) {
    if (hasValue) {
      if (auto err = fv.Set(value)) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", support::Quote(value), name, valueError(err)));
      }
    } else if (auto err = fv.Set("true")) {
      return fail(fmt::format("invalid boolean flag {}: {}", name, valueError(err)));
    }
  } else {
    // The next argument is taken whatever it looks like, so in "-name -v" the value of name is
    // "-v".
    if (!hasValue && i < args.size()) {
      hasValue = true;
      value = args[i++];
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (auto err = fv.Set(value)) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", support::Quote(value), name, valueError(err)));
    }
  }
  // Reached only after Set succeeded, so a rejected value does not mark the flag as set.
  actual_[name] = true;
  return {};
}

support::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    bool done = false;
    if (auto err = parseOne(args, i, done)) return err;
    if (done) break;
  }
  // Replaced only when the whole parse succeeds; after an error Args() keeps its former contents.
  args_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return {};
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  support::Error err = Parse(args);
  if (!err) return;
  std::string out;
  // A help request prints the usage alone, without an error line.
  if (!err.Is(ErrHelp())) out = err.Text() + "\n";
  out += Usage();
  if (::write(2, out.data(), out.size()) < 0) {
  }
  std::exit(err.Is(ErrHelp()) ? 0 : 2);
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    // Switches show no type word.
    std::string type = f.value->IsBool() ? "" : f.value->Type();
    if (!type.empty()) line += " " + type;
    // Short entries keep the usage on the same line, as operators are used to.
    if (line.size() <= 4) {
      // A one-letter switch such as "  -v" is exactly four characters; "  -v string" is eleven and
      // takes the next branch.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string usage = f.usage;
    // The search resumes after the newline just inserted; starting at p again would find it
    // forever.
    for (size_t p = usage.find('\n'); p != std::string::npos; p = usage.find('\n', p + 1)) usage.replace(p, 1, "\n    \t");
    line += usage;
    // Defaults are compared as text, and those that read as empty or zero are left out of the
    // usage.
    bool zero = f.defValue.empty() || f.defValue == "false" || f.defValue == "0" || f.defValue == "0s";
    if (!zero) {
      // Quotes keep spaces and special characters in a string default visible.
      if (type == "string") {
        line += " (default " + support::Quote(f.defValue) + ")";
      } else {
        line += " (default " + f.defValue + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace portreeve::util
