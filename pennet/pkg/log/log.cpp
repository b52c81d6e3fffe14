/*
 * Turns a format and typed arguments into one message and writes it, prefixed by level, through
 * two replaceable hooks. Both hooks are empty until Init runs, and calling an empty std::function
 * throws, so Init or another assignment must come before Infof or Errorf. A mismatch between verbs
 * and arguments never fails; it leaves a marker in the text.
 */
#include "pennet/pkg/log/log.h"

#include <cstdio>

#include <fmt/format.h>

#include "support/log.h"
#include "support/quote.h"

namespace pennet::log {

Hook InfoHook;
Hook ErrorHook;

namespace {

// The argument's kind is looked at first, then the verb; a verb without a special case prints the
// plain value. An int 3 under %f gives "%!f(int=3)".
std::string text(const Arg& a, char verb) {
  switch (a.kind) {
    case Arg::Kind::Int:
      if (verb == 'x') return fmt::format("{:x}", a.i);
      if (verb == 'f') return fmt::format("%!f(int={})", a.i);
      return std::to_string(a.i);
    case Arg::Kind::Uint:
      if (verb == 'x') return fmt::format("{:x}", a.u);
      return std::to_string(a.u);
    case Arg::Kind::Float:
      if (verb == 'f') return fmt::format("{:.6f}", a.f);
      return fmt::format("{}", a.f);
    case Arg::Kind::Bool:
      return a.b ? "true" : "false";
    case Arg::Kind::Text:
      if (verb == 'q') return support::Quote(a.s);
      if (verb == 'd') return "%!d(string=" + a.s + ")";
      return a.s;
  }
  return "";
}

}  // namespace

std::string Sprintf(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    // A lone % at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    // Exactly one character after % is the verb; widths and precisions are not parsed.
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
    } else {
      out += text(args[next++], verb);
    }
  }
  // Sprintf("%d", {1, 2}) gives "1%!(EXTRA 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t i = next; i < args.size(); i++) out += (i > next ? ", " : "") + text(args[i], 'v');
    out += ")";
  }
  return out;
}

void PlainLine(std::string_view line) { support::log::WriteLine(stderr, support::log::PlainTime() + " " + std::string(line)); }

void Init() {
  InfoHook = [](std::string_view format, const std::vector<Arg>& args) {
    PlainLine(Sprintf("INFO: " + std::string(format) + "\n", args));
  };
  ErrorHook = [](std::string_view format, const std::vector<Arg>& args) {
    PlainLine(Sprintf("ERROR: " + std::string(format) + "\n", args));
  };
}

}  // namespace pennet::log
