/*
 * Formats command and flag records as plain-text help. Records are first turned into pairs of left
 * and right text, and writeRows then aligns the pairs of one section. Application and command help
 * share these row builders, so a change to them shows in both.
 */
#include "ferrowick/app/cmd/help.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/quote.h"

namespace ferrowick::cmd {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

void writeRows(FILE* out, const Rows& rows) {
  // The longest left text sets the column. With "--debug" (7) and "--help, -h" (10), width is 10:
  // the first gets 5 blanks and the second 2, so both right texts start at the same place. The
  // subtraction cannot wrap, because width is at least as large as each left size.
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [left, right] : rows) {
    std::string line = "   " + left;
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    fmt::print(out, "{}\n", line);
  }
}

std::string defaultText(const Flag& f) {
  switch (f.kind) {
    case FlagKind::Text: {
      // An empty text default yields no "(default: ...)" note, whereas a numeric default of 0 is
      // shown. The variant in def must hold the type that kind announces, or std::get throws.
      const auto& s = std::get<std::string>(f.def);
      return s.empty() ? std::string() : support::Quote(s);
    }
    case FlagKind::Int:
      return std::to_string(std::get<int64_t>(f.def));
    case FlagKind::Uint:
      return std::to_string(std::get<uint64_t>(f.def));
    default:
      return {};
  }
}

Rows flagRows(const std::vector<Flag>& flags) {
  Rows rows;
  for (const Flag& f : flags) {
    std::string text = f.usage;
    // Puts a blank before the part unless the text is still empty, so a flag without usage text
    // starts directly with its first note.
    auto append = [&](const std::string& part) {
      if (!text.empty()) text += " ";
      text += part;
    };
    if (std::string d = defaultText(f); !d.empty()) append("(default: " + d + ")");
    if (f.kind == FlagKind::TextList || f.kind == FlagKind::IntList) append("(repeatable)");
    if (f.required) append("(required)");
    rows.emplace_back(FlagSynopsis(f), text);
  }
  // Help has no record in the flag list, so its row is added by hand after the declared ones.
  rows.emplace_back("--help, -h", "show help");
  return rows;
}

Rows commandRows(const std::vector<Command>& cmds) {
  Rows rows;
  for (const Command& c : cmds) rows.emplace_back(c.alias.empty() ? c.name : c.name + ", " + c.alias, c.usage);
  return rows;
}

}  // namespace

std::string FlagSynopsis(const Flag& f) {
  std::vector<std::string> parts;
  for (const std::string& n : f.Names()) {
    std::string p = (n.size() == 1 ? "-" : "--") + n;
    if (f.kind != FlagKind::Switch) p += " value";
    parts.push_back(std::move(p));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

void WriteAppHelp(FILE* out, const App& app, const std::string& prog) {
  fmt::print(out, "NAME:\n   {}\n\nUSAGE:\n   {} [global options] command [command options] [arguments...]\n\n", prog, prog);
  if (!app.commands.empty()) {
    fmt::print(out, "COMMANDS:\n");
    writeRows(out, commandRows(app.commands));
    fmt::print(out, "\n");
  }
  fmt::print(out, "GLOBAL OPTIONS:\n");
  writeRows(out, flagRows(app.flags));
}

void WriteCommandHelp(FILE* out, const Command& cmd, const std::string& path) {
  fmt::print(out, "NAME:\n   {}{}\n\n", path, cmd.usage.empty() ? "" : " - " + cmd.usage);
  if (cmd.subcommands.empty()) {
    fmt::print(out, "USAGE:\n   {} [command options] [arguments...]\n\n", path);
  } else {
    fmt::print(out, "USAGE:\n   {} [command options] command [command options] [arguments...]\n\n", path);
    fmt::print(out, "COMMANDS:\n");
    writeRows(out, commandRows(cmd.subcommands));
    fmt::print(out, "\n");
  }
  fmt::print(out, "OPTIONS:\n");
  writeRows(out, flagRows(cmd.flags));
}

}  // namespace ferrowick::cmd
