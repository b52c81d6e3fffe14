/*
 * Turns JSON values into block-style YAML text and turns YAML scalars back into values, with one
 * set of resolution rules serving both directions. When writing, the emitter walks the value
 * recursively, asks StringStyle how to write each string or key, and sends numbers through
 * FormatFloat. StringStyle in turn asks ResolvePlain whether the bare text would read back as
 * something else, so a change to the resolver also changes what gets quoted. When reading,
 * ReadOptions hands ScalarValue and keyText to the streaming decoder as callbacks, and ScalarValue
 * sends plain text through PlainScalarValue. Apart from constant tables there is no shared state;
 * an emitter holds just its stream and its sort flag for one document.
 */
#include "quillmere/pkg/bundle/yaml.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "support/quote.h"

namespace quillmere::bundle {
namespace {

using support::json::Json;
using support::json::OrderedJson;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetterASCII(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- plain scalar resolution --------------------------------------------------------------

struct MapEntry {
  // Matched whole and case-sensitively: "Yes" is a boolean, while "yEs" is not in the table and
  // stays a string.
  std::string_view text;
  PlainKind kind;
};
// The words that resolve to something other than a string without being parsed. ResolvePlain looks
// here only after the first character has given it a hint, so a new word that starts with some
// other character also needs a hint there, or it is never found.
constexpr MapEntry kResolveMap[] = {
    {"y", PlainKind::Bool},     {"Y", PlainKind::Bool},     {"yes", PlainKind::Bool},   {"Yes", PlainKind::Bool},
    {"YES", PlainKind::Bool},   {"true", PlainKind::Bool},  {"True", PlainKind::Bool},  {"TRUE", PlainKind::Bool},
    {"on", PlainKind::Bool},    {"On", PlainKind::Bool},    {"ON", PlainKind::Bool},    {"n", PlainKind::Bool},
    {"N", PlainKind::Bool},     {"no", PlainKind::Bool},    {"No", PlainKind::Bool},    {"NO", PlainKind::Bool},
    {"false", PlainKind::Bool}, {"False", PlainKind::Bool}, {"FALSE", PlainKind::Bool}, {"off", PlainKind::Bool},
    {"Off", PlainKind::Bool},   {"OFF", PlainKind::Bool},   {"", PlainKind::Null},      {"~", PlainKind::Null},
    {"null", PlainKind::Null},  {"Null", PlainKind::Null},  {"NULL", PlainKind::Null},  {".nan", PlainKind::Float},
    {".NaN", PlainKind::Float}, {".NAN", PlainKind::Float}, {".inf", PlainKind::Float}, {".Inf", PlainKind::Float},
    {".INF", PlainKind::Float}, {"+.inf", PlainKind::Float}, {"+.Inf", PlainKind::Float}, {"+.INF", PlainKind::Float},
    {"-.inf", PlainKind::Float}, {"-.Inf", PlainKind::Float}, {"-.INF", PlainKind::Float}, {"<<", PlainKind::Merge},
};
// The boolean words that mean true; a word the table above calls Bool and that is absent here
// reads as false. A new true word therefore has to go into both lists.
constexpr std::string_view kTrueWords[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};

std::optional<PlainKind> lookupMap(std::string_view s) {
  for (const auto& e : kResolveMap) {
    if (e.text == s) return e.kind;
  }
  return std::nullopt;
}

// Integer text with an optional sign and a 0x, 0o, 0b or 0 (octal) prefix, as the resolver reads it.
template <class T>
std::optional<T> parseInt(std::string_view s, bool allowSign) {
  // Callers strip underscores beforehand, so one left in the text fails the digit test. Examples:
  // "0x1F" gives 31, "0b101" gives 5, "0o17" and "017" both give 15, and "08" is refused because 8
  // is not an octal digit.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (allowSign && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s[0] == '0') {
    // Setting bit 0x20 lower-cases the prefix letter, so "0X1F" works too. At least three
    // characters are needed so that a digit follows the prefix; a bare "0x" falls to the octal
    // branch and fails on the x.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      // For the text "0" this leaves no digits at all, and the loop below then yields 0 as wanted.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The 128-bit accumulator lets the range test run after the multiplication: the value is at most
  // UINT64_MAX before each step, so multiplying by 16 and adding a digit cannot overflow.
  unsigned __int128 n = 0;
  for (char c : s) {
    int d;
    if (isDigit(c)) {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    n = n * base + d;
    if (n > static_cast<unsigned __int128>(UINT64_MAX)) return std::nullopt;
  }
  if constexpr (std::is_signed_v<T>) {
    if (neg) {
      // The negative range reaches one further than the positive one, so "-9223372036854775808" is
      // accepted. The negation is done in 128 bits because the magnitude does not fit a signed
      // 64-bit integer.
      if (n > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
      return static_cast<T>(-static_cast<__int128>(n));
    }
    if (n > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  }
  return static_cast<T>(n);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool yamlStyleFloat(std::string_view s) {
  // A grammar check only; the value comes from parseFloat. "1.", ".5" and "1e+06" pass, while ".",
  // "1e" and "1.5x" fail, since digits are needed where each scan compares its start and the whole
  // text must be used up.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t st = i;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == st) return false;
  } else {
    size_t st = i;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == st) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && isDigit(s[i])) i++;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t st = i;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == st) return false;
  }
  return i == s.size();
}

// A decimal float that parses without overflow.
std::optional<double> parseFloat(std::string_view s) {
  std::string t(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // Leftover text means it was not purely a number; this also catches an embedded NUL, where
  // strtod stops early.
  if (end != t.c_str() + t.size()) return std::nullopt;
  // ERANGE is reported for underflow as well, so the infinity test limits the refusal to overflow;
  // a number too small for a double is kept as the tiny or zero result.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// Reads 1 or 2 digits.
bool num12(std::string_view s, size_t& i, int& out) {
  // Moves i past what it read. A third digit is left in place, and the separator or end test that
  // follows in isTimestamp then rejects the text.
  if (i >= s.size() || !isDigit(s[i])) return false;
  out = s[i++] - '0';
  if (i < s.size() && isDigit(s[i])) out = out * 10 + (s[i++] - '0');
  return true;
}

// The month must already be known to lie in 1 to 12, because it indexes the table; isTimestamp
// checks that before calling.
int daysIn(int month, int year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return days[month - 1];
}

// The timestamp forms a reader takes from plain text: 2006-1-2, 2006-1-2 15:4:5[.frac],
// 2006-1-2T15:4:5[.frac]Z07:00 (T or t).
bool isTimestamp(std::string_view s) {
  if (s.size() < 5) return false;
  for (int k = 0; k < 4; k++) {
    if (!isDigit(s[k])) return false;
  }
  if (s[4] != '-') return false;
  // The year is needed for the leap day: "2024-2-29" is a timestamp, but "2023-2-29" is not and so
  // remains an ordinary string.
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  size_t i = 5;
  int month, day;
  if (!num12(s, i, month) || month < 1 || month > 12) return false;
  if (i >= s.size() || s[i++] != '-') return false;
  if (!num12(s, i, day) || day < 1 || day > daysIn(month, year)) return false;
  if (i == s.size()) return true;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int h, m, sec;
  if (!num12(s, i, h) || h > 23) return false;
  if (i >= s.size() || s[i++] != ':') return false;
  if (!num12(s, i, m) || m > 59) return false;
  if (i >= s.size() || s[i++] != ':') return false;
  if (!num12(s, i, sec) || sec > 59) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t st = i;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == st) return false;
  }
  // The form with a space takes no zone, so "2024-1-2 3:4:5" matches and the same text with a
  // trailing Z does not. The T form below requires either Z or a numeric offset.
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  i++;
  // The offset must be exactly two digits, a colon and two digits, such as +05:30. The helper
  // checks bounds itself, so probing near the end of the text is fine.
  auto two = [&](size_t at) { return at + 1 < s.size() && isDigit(s[at]) && isDigit(s[at + 1]); };
  if (!two(i) || i + 2 >= s.size() || s[i + 2] != ':' || !two(i + 3)) return false;
  return i + 5 == s.size();
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool isBase60Float(std::string_view s) {
  // Recognizes base-60 numbers of YAML 1.1 such as "12:30" or "1:20:30.5". ResolvePlain treats
  // them as strings, so this test serves only the writer, in StringStyle.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i >= s.size() || !isDigit(s[i])) return false;
  i++;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) i++;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    i++;
    // Two digits are taken when the first is 0 to 5, otherwise one. In "1:75" only the 7 is
    // consumed, the 5 is neither a colon nor a dot, and the match fails at the end test.
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && isDigit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && isDigit(s[i])) {
      i++;
    } else {
      return false;
    }
    groups++;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) i++;
  }
  return i == s.size();
}

// ---- scalar analysis ------------------------------------------------------------------------

// Characters a YAML document may hold as they are (tab and most control characters excepted).
bool printable(int32_t cp) {
  return cp == 0x0A || (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
}
bool isBreak(int32_t cp) { return cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029; }
// The value -2 is the mark analyze uses for a position past the end, so the end of the string
// counts as blank just like a space or a break.
bool isBlankZ(int32_t cp) { return cp == ' ' || cp == '\t' || cp == 0 || cp == -2 || isBreak(cp); }

// Sequences that fail to decode go in as negative values and clear valid, without stopping the
// scan. analyze acts on the flag; KeyLess ignores it and compares the values as they are.
std::vector<int32_t> codePoints(std::string_view s, bool& valid) {
  std::vector<int32_t> cps;
  valid = true;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t cp = support::DecodeRune(s, i, &len);
    if (cp < 0) valid = false;
    cps.push_back(cp);
    i += len;
  }
  return cps;
}

// Which styles can carry a string unchanged, judged by its characters alone; whether the text
// would resolve to another type is a separate question that StringStyle asks. Both permissions
// start true and are only ever withdrawn. Double quotes need no flag, being the fallback.
struct Analysis {
  bool blockPlain = true;
  bool blockAllowed = true;
  bool lineBreaks = false;
};

Analysis analyze(std::string_view s) {
  Analysis a;
  bool valid;
  std::vector<int32_t> cps = codePoints(s, valid);
  if (!valid) {
    a.blockPlain = a.blockAllowed = false;
    return a;
  }
  bool blockIndicators = false, special = false;
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, prevSpace = false, prevBreak = false;
  // At the start of a line these are document markers, so such text must not stand bare.
  if (s.starts_with("---") || s.starts_with("...")) blockIndicators = true;
  bool precededByWS = true;
  auto at = [&](size_t i) -> int32_t { return i < cps.size() ? cps[i] : -2; };
  for (size_t i = 0; i < cps.size(); i++) {
    int32_t c = cps[i];
    bool followedByWS = isBlankZ(at(i + 1));
    // Indicators depend on position. A leading "[" or "&" starts other syntax, yet inside block
    // text it is harmless. A colon counts only before a blank or the end, and a hash only after a
    // blank: "a:b" and "a#b" may stay plain, while "a: b", "a:" and "a #b" may not.
    if (i == 0) {
      if (c == '#' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '&' || c == '*' || c == '!' ||
          c == '|' || c == '>' || c == '\'' || c == '"' || c == '%' || c == '@' || c == '`') {
        blockIndicators = true;
      }
      if ((c == '?' || c == ':' || c == '-') && followedByWS) blockIndicators = true;
    } else {
      if (c == ':' && followedByWS) blockIndicators = true;
      if (c == '#' && precededByWS) blockIndicators = true;
    }
    // Tab and carriage return are not printable by the test above, so a string holding either ends
    // up double-quoted, even if it has several lines.
    if (!printable(c)) special = true;
    if (isBreak(c)) a.lineBreaks = true;
    bool last = i + 1 == cps.size();
    if (c == ' ') {
      if (i == 0) leadingSpace = true;
      if (last) trailingSpace = true;
      // Records the order of neighbouring spaces and breaks. A space after a break is just
      // indentation inside a literal block and rules out only the plain style; a space before a
      // break rules out the literal style too, so "a \nb" is double-quoted.
      if (prevBreak) breakSpace = true;
      prevSpace = true;
      prevBreak = false;
    } else if (isBreak(c)) {
      if (i == 0) leadingBreak = true;
      if (last) trailingBreak = true;
      if (prevSpace) spaceBreak = true;
      prevBreak = true;
      prevSpace = false;
    } else {
      prevSpace = prevBreak = false;
    }
    precededByWS = isBlankZ(c);
  }
  if (leadingSpace || leadingBreak || trailingSpace || trailingBreak) a.blockPlain = false;
  if (trailingSpace) a.blockAllowed = false;
  if (breakSpace) a.blockPlain = false;
  if (spaceBreak || special) a.blockPlain = a.blockAllowed = false;
  if (a.lineBreaks) a.blockPlain = false;
  if (blockIndicators) a.blockPlain = false;
  return a;
}

// ---- key order ---------------------------------------------------------------------------

bool letter(int32_t cp) { return (cp < 0x80 && isLetterASCII(static_cast<char>(cp))) || cp >= 0xAA; }
// ASCII digits only, because keyLessSeq computes values by subtracting '0'.
bool digitCP(int32_t cp) { return cp >= '0' && cp <= '9'; }

}  // namespace

PlainKind ResolvePlain(std::string_view s) {
  // The first character decides which tests can apply, so ordinary words leave early. S is a sign,
  // D a digit, M a letter or mark that starts a table word, and N empty text.
  char hint = 0;
  if (s.empty()) {
    hint = 'N';
  } else {
    char c = s[0];
    if (c == '+' || c == '-') hint = 'S';
    else if (isDigit(c)) hint = 'D';
    else if (std::string_view("yYnNtTfFoO~<").find(c) != std::string_view::npos) hint = 'M';
    else if (c == '.') hint = '.';
  }
  if (hint == 0) return PlainKind::String;
  if (auto k = lookupMap(s)) return *k;
  // No grammar check is needed here: strtod must use the whole text, and after a leading dot it
  // can only read a decimal fraction.
  if (hint == '.') return parseFloat(s) ? PlainKind::Float : PlainKind::String;
  if (hint == 'D' || hint == 'S') {
    if (isTimestamp(s)) return PlainKind::Timestamp;
    // Underscores may separate digits, so "1_000" is the integer 1000. Timestamps are tested on
    // the untouched text first.
    std::string plain;
    for (char c : s) {
      if (c != '_') plain.push_back(c);
    }
    // Signed is tried first; the unsigned attempt takes no sign and adds only the values above
    // INT64_MAX.
    if (parseInt<int64_t>(plain, true) || parseInt<uint64_t>(plain, false)) return PlainKind::Int;
    // The grammar check has to come first because strtod alone would also accept words such as
    // "+inf" and hexadecimal floats. Integers too large for 64 bits arrive here and become floats,
    // as does "08", which failed as octal.
    if (yamlStyleFloat(plain) && parseFloat(plain)) return PlainKind::Float;
  }
  return PlainKind::String;
}

Json PlainScalarValue(std::string_view s) {
  switch (ResolvePlain(s)) {
    case PlainKind::Null:
      return nullptr;
    case PlainKind::Bool:
      return std::find(std::begin(kTrueWords), std::end(kTrueWords), s) != std::end(kTrueWords);
    case PlainKind::Int: {
      std::string plain;
      for (char c : s) {
        if (c != '_') plain.push_back(c);
      }
      if (auto v = parseInt<int64_t>(plain, true)) return *v;
      // Dereferenced without a test: ResolvePlain returned Int only because one of these same two
      // parses succeeded on the same stripped text. The parses here and there must stay in step.
      return *parseInt<uint64_t>(plain, false);
    }
    case PlainKind::Float: {
      // A Float found in the table is one of the NaN or infinity words, which parseFloat cannot
      // read because of their dot.
      if (auto k = lookupMap(s)) {
        (void)k;
        if (s.find("nan") != std::string_view::npos || s.find("NaN") != std::string_view::npos ||
            s.find("NAN") != std::string_view::npos) {
          return std::nan("");
        }
        return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
      }
      std::string plain;
      for (char c : s) {
        if (c != '_') plain.push_back(c);
      }
      // Repeats the resolver's choice: text with a leading dot was tested with its underscores in
      // place, the rest without them. Whatever was resolved as Float therefore parses again, and
      // the fallback 0 is not reached.
      return parseFloat(s[0] == '.' ? std::string(s) : plain).value_or(0);
    }
    default:
      return std::string(s);
  }
}

ScalarStyle StringStyle(std::string_view s, bool mappingKey) {
  Analysis a = analyze(s);
  // Text with a newline can be a literal block only as a value, since a mapping key has to stay on
  // one line. Such text is never plain, so the resolver need not be asked.
  if (s.find('\n') != std::string_view::npos) {
    return (!mappingKey && a.blockAllowed) ? ScalarStyle::Literal : ScalarStyle::DoubleQuoted;
  }
  // Both questions must be passed: the bare text has to resolve to a string, and its characters
  // must allow the plain style. "true", "017" and "2024-01-02" fail the first and "a: b" the
  // second. Base-60 forms such as "12:30" are quoted for the sake of YAML 1.1 readers that would
  // take them as numbers.
  bool canUsePlain = ResolvePlain(s) == PlainKind::String && !isBase60Float(s);
  return (canUsePlain && a.blockPlain) ? ScalarStyle::Plain : ScalarStyle::DoubleQuoted;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t cp = support::DecodeRune(s, i, &len);
    if (cp < 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
    } else if (cp == '"' || cp == '\\' || isBreak(cp) || cp == 0xFEFF || !printable(cp)) {
      switch (cp) {
        case 0: out += "\\0"; break;
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0B: out += "\\v"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case 0x1B: out += "\\e"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x85: out += "\\N"; break;
        case 0xA0: out += "\\_"; break;
        case 0x2028: out += "\\L"; break;
        case 0x2029: out += "\\P"; break;
        default:
          if (cp <= 0xFF) out += fmt::format("\\x{:02X}", cp);
          else if (cp <= 0xFFFF) out += fmt::format("\\u{:04X}", cp);
          else out += fmt::format("\\U{:08X}", cp);
      }
    } else {
      // Copies the original bytes, so printable text beyond ASCII stays readable instead of being
      // escaped.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// Works from the scientific form: take its digits and exponent apart, then place the decimal point
// by hand. This fixes the switch to exponent notation at set limits, which the general format of
// to_chars would not do.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // double. The buffer is far larger than the longest such text.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  // 1234567 has exponent 6 and is written 1.234567e+06, while 123456 has exponent 5 and is written
  // in full. The exponent gets a sign and at least two digits.
  if (exp10 < -4 || exp10 >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{:02}", exp10 < 0 ? '-' : '+', std::abs(exp10));
    return out;
  }
  // The number of digits before the decimal point. 0.00012 has digits 12 and exponent -4, so dp is
  // -3 and three zeros follow "0."; 1500 has digits 15 and dp 4, so two zeros are appended; 12.5
  // has digits 125 and dp 2, so the point goes inside.
  int dp = exp10 + 1;
  int nd = static_cast<int>(digits.size());
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, dp);
    out += '.';
    out += digits.substr(dp);
  }
  return out;
}

namespace {

template <class Seq>
bool keyLessSeq(const Seq& a, const Seq& b) {
  // The first differing position decides the order. If there is none, the shorter key, being a
  // prefix of the other, comes first.
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (a[i] == b[i]) continue;
    int32_t ai0 = static_cast<int32_t>(a[i]), bi0 = static_cast<int32_t>(b[i]);
    bool al = letter(ai0), bl = letter(bi0);
    if (al && bl) return ai0 < bi0;
    // With a letter on just one side, the side without it sorts first.
    if (al || bl) return bl;
    int64_t an = 0, bn = 0;
    size_t ai, bi;
    // When the keys differ at a zero inside a longer number, the shared earlier digits matter. For
    // "a100" and "a15" the difference is at the third character, where the rests 00 and 5 would
    // compare as 0 and 5. Starting both at 1 makes them 100 and 15, so "a15" comes first. Zeros
    // that merely lead a number do not trigger this.
    if (ai0 == '0' || bi0 == '0') {
      for (size_t j = i; j-- > 0 && digitCP(static_cast<int32_t>(a[j]));) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    for (ai = i; ai < a.size() && digitCP(static_cast<int32_t>(a[ai])); ai++) an = an * 10 + (a[ai] - '0');
    for (bi = i; bi < b.size() && digitCP(static_cast<int32_t>(b[bi])); bi++) bn = bn * 10 + (b[bi] - '0');
    // "a9" sorts before "a10" because 9 is below 10. With equal values the shorter run wins, so
    // "a1" comes before "a01"; the characters themselves settle what remains.
    if (an != bn) return an < bn;
    if (ai != bi) return ai < bi;
    return ai0 < bi0;
  }
  return a.size() < b.size();
}

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool KeyLess(std::string_view as, std::string_view bs) {
  // For pure ASCII the bytes are the code points, so the keys can be compared in place without
  // building two vectors.
  if (ascii(as) && ascii(bs)) return keyLessSeq(as, bs);
  bool va, vb;
  return keyLessSeq(codePoints(as, va), codePoints(bs, vb));
}

namespace {

// Writes one document from either JSON type. The current column travels as the indent argument,
// and each caller leaves the stream where the next piece begins: block ends its own lines, whereas
// inlineValue and the scalar writers leave the line break to their caller.
template <class J>
class Emitter {
 public:
  Emitter(std::ostream& out, bool sortKeys) : out_(out), sortKeys_(sortKeys) {}

  void Document(const J& v) {
    if (isBlockCollection(v)) {
      block(v, 0);
    } else {
      inlineValue(v, 0);
      out_ << '\n';
    }
  }

 private:
  static bool isBlockCollection(const J& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

  // The indent matters only to a literal block. The key flag keeps that style away from mapping
  // keys.
  void scalarString(const std::string& s, int indent, bool key) {
    switch (StringStyle(s, key)) {
      case ScalarStyle::Plain:
        out_ << s;
        return;
      case ScalarStyle::DoubleQuoted:
        out_ << DoubleQuoted(s);
        return;
      case ScalarStyle::Literal:
        literal(s, indent);
        return;
    }
  }

  // A literal block: header, then every line at indent+2 (empty lines stay empty).
  void literal(const std::string& s, int indent) {
    out_ << '|';
    // A reader finds a block's indentation from its first non-empty line, which misleads if the
    // text itself starts with a space or an empty line; the explicit 2 settles it. The string is
    // never empty here, as the literal style is chosen only for text with a newline.
    if (s[0] == ' ' || s[0] == '\n') out_ << '2';
    // The mark after the bar tells the reader what to do with final line breaks: "a\nb" gets "|-"
    // to drop them, "a\n" gets a bare "|" to keep one, and "a\n\n" gets "|+" to keep all.
    if (s.back() != '\n') {
      out_ << '-';
    } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
      out_ << '+';
    }
    std::string_view body(s);
    // One final newline is taken off because the caller writes the line break after the scalar;
    // leaving it in would add an empty line.
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    std::string pad(static_cast<size_t>(indent + 2), ' ');
    size_t pos = 0;
    while (true) {
      size_t nl = body.find('\n', pos);
      std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      out_ << '\n';
      if (!line.empty()) out_ << pad << line;
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }

  // A scalar or an empty collection on the current line (no line break written).
  void inlineValue(const J& v, int indent) {
    switch (v.type()) {
      case J::value_t::null:
        out_ << "null";
        break;
      case J::value_t::boolean:
        out_ << (v.template get<bool>() ? "true" : "false");
        break;
      case J::value_t::number_integer:
        out_ << FormatFloat(static_cast<double>(v.template get<int64_t>()));
        break;
      case J::value_t::number_unsigned:
        out_ << FormatFloat(static_cast<double>(v.template get<uint64_t>()));
        break;
      case J::value_t::number_float:
        out_ << FormatFloat(v.template get<double>());
        break;
      case J::value_t::string:
        scalarString(v.template get_ref<const std::string&>(), indent, false);
        break;
      // Only empty collections get here, since Document and block send the others to block.
      case J::value_t::object:
        out_ << "{}";
        break;
      case J::value_t::array:
        out_ << "[]";
        break;
      default:
        out_ << "null";
    }
  }

  // A non-empty collection whose first line starts at the current position, at column indent.
  // Every line it writes ends with a line break.
  void block(const J& v, int indent) {
    std::string pad(static_cast<size_t>(indent), ' ');
    if (v.is_object()) {
      // Sorting iterators leaves the value itself untouched and avoids copying members.
      std::vector<typename J::const_iterator> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
      if (sortKeys_) {
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return KeyLess(a.key(), b.key()); });
      }
      bool first = true;
      for (const auto& it : members) {
        // The first member gets no padding because the caller has already moved to its column,
        // perhaps just behind a "- ".
        if (!first) out_ << pad;
        first = false;
        scalarString(it.key(), indent, true);
        out_ << ':';
        const J& val = it.value();
        if (val.is_object() && !val.empty()) {
          out_ << '\n' << pad << "  ";
          block(val, indent + 2);
        } else if (val.is_array() && !val.empty()) {
          // A list under a key starts in the key's own column, while a nested mapping goes two
          // further in. An object a holding a list of one object with b and c gives "a:", then "-
          // b: 1", then "  c: 2".
          out_ << '\n' << pad;
          block(val, indent);
        } else {
          out_ << ' ';
          inlineValue(val, indent);
          out_ << '\n';
        }
      }
      return;
    }
    bool first = true;
    for (const J& item : v) {
      if (!first) out_ << pad;
      first = false;
      out_ << "- ";
      // The dash and space take two columns, so a nested collection continues on this line and its
      // later lines align at indent + 2.
      if (isBlockCollection(item)) {
        block(item, indent + 2);
      } else {
        inlineValue(item, indent);
        out_ << '\n';
      }
    }
  }

  std::ostream& out_;
  bool sortKeys_;
};

}  // namespace

void WriteYAML(std::ostream& out, const Json& v) { Emitter<Json>(out, true).Document(v); }
void WriteYAML(std::ostream& out, const OrderedJson& v, bool sortKeys) { Emitter<OrderedJson>(out, sortKeys).Document(v); }

std::string ToYAML(const Json& v) {
  std::ostringstream s;
  WriteYAML(s, v);
  return s.str();
}
std::string ToYAML(const OrderedJson& v, bool sortKeys) {
  std::ostringstream s;
  WriteYAML(s, v, sortKeys);
  return s.str();
}

namespace {

namespace convert = ostrand::data::convert;

// Moves the resolved scalar into the reader's value type. It is the one step in scalar reading
// that can fail.
support::Result<convert::Value> plainValue(const std::string& text) {
  auto j = PlainScalarValue(text);
  if (j.is_null()) return convert::Value();
  if (j.is_boolean()) return convert::Value(j.get<bool>());
  if (j.is_number_integer()) return convert::Value(j.get<int64_t>());
  if (j.is_number_unsigned()) return convert::Value(static_cast<double>(j.get<uint64_t>()));
  if (j.is_number_float()) {
    double f = j.get<double>();
    // JSON has no way to write NaN or infinity, so a plain ".inf" or ".nan" is refused here even
    // though FormatFloat can produce both.
    if (!std::isfinite(f)) return support::Error::New("json: unsupported value: " + text);
    // Undoes the writer's use of float notation: 1000000 is written as 1e+06, resolves to Float,
    // and becomes the integer 1000000 again. The bound is 2 to the power 63, and being strictly
    // below it keeps the cast in range.
    if (f == std::trunc(f) && std::fabs(f) < 9223372036854775808.0) return convert::Value(static_cast<int64_t>(f));
    return convert::Value(f);
  }
  return convert::Value(j.get<std::string>());
}

// Keys skip scalar resolution, so an unquoted key such as 1 or true remains that text.
support::Result<std::string> keyText(const std::string&, const std::string& text) { return text; }

}  // namespace

support::Result<convert::Value> ScalarValue(const std::string& tag, const std::string& text) {
  // These tags mark a scalar without an explicit type, so its text decides.
  if (tag == "?" || tag.empty()) return plainValue(text);
  if (tag == "tag:yaml.org,2002:null") return convert::Value();
  // The tag only permits resolution and does not force the type: text tagged int that reads as a
  // word still comes back as a string. A null tag, in contrast, gives null whatever the text says.
  if (tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") return plainValue(text);
  return convert::Value(text);  // quoted, or a string tag
}

ostrand::yaml::DecodeOptions ReadOptions(std::size_t maxObjectBytes) {
  ostrand::yaml::DecodeOptions o;
  o.scalar = ScalarValue;
  o.key = keyText;
  o.maxObjectBytes = maxObjectBytes;
  return o;
}

}  // namespace quillmere::bundle
