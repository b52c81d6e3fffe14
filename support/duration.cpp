/*
 * Converts durations to compact text and back, counting in nanoseconds. Formatting fills a buffer
 * from its end towards its start, lowest digit first, so each helper takes and returns the write
 * position. Parsing reads an optional sign, then adds up number and unit pairs, refusing a total
 * above the largest signed 64-bit value.
 */
#include "support/duration.h"

#include <cstdint>
#include <limits>

#include "support/quote.h"

namespace support {
namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped into buf ending at w; returns the
// new write position and v/10^prec.
int fmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Starts printing at the first non-zero digit from the right: 1500 with prec 3 writes ".5" and
    // leaves 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Room enough for the longest result, "-2562047h47m16.854775808s", at 25 characters.
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Adding one before negating avoids overflow for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    // Under a second: ns, µs or ms with a fraction.
    int prec = 0;
    buf[--w] = 's';
    // Keeps a byte before the "s" for the prefix that the branches below fill in.
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = static_cast<char>(0xC2);
      buf[w + 1] = static_cast<char>(0xB5);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest;
    w = fmtFrac(buf, w, u, prec, &rest);
    w = fmtInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    uint64_t rest;
    // Nine fraction digits leave whole seconds: 90500000000 writes ".5" and leaves 90, which
    // becomes "1m30.5s".
    w = fmtFrac(buf, w, u, 9, &rest);
    u = rest;
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Error::New("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Tests before multiplying, so v never wraps.
      if (v > (kMax - (s[i] - '0')) / 10) overflow = true;
      if (!overflow) v = v * 10 + (s[i] - '0');
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fracOverflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Fraction digits that no longer fit are skipped, costing precision instead of failing.
        if (fracOverflow) continue;
        if (f > (kMax - 9) / 10) {
          fracOverflow = true;
          continue;
        }
        f = f * 10 + (s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Accepts "1.s" and ".5s" but not a lone point.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    if (k == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000ULL;
    else if (u == "ms") unit = 1000000ULL;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60ULL * 1000000000ULL;
    else if (u == "h") unit = 3600ULL * 1000000000ULL;
    else return Error::New("time: unknown unit " + Quote(std::string(u)) + " in duration " + Quote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, adding 5 * 360000000000 ns, or 30 minutes.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    // Both addends were at most kMax, so the unsigned sum cannot wrap before this test.
    if (total > kMax) return invalid();
  }
  int64_t r = static_cast<int64_t>(total);
  return Duration(neg ? -r : r);
}

}  // namespace support
