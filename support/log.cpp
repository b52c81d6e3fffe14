/*
 * Formats log records as key=value lines and writes them out whole. An Entry gathers fields by
 * copying itself and hands them to its Logger, which adds time and level, formats the line and
 * passes it to WriteLine. Ordinary messages are filtered by level, while Fatal and Panic write
 * first and then end the process or throw.
 */
#include "support/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "support/quote.h"
#include "support/timetext.h"

namespace support::log {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

// Anything outside this small ASCII set asks for quotes, including spaces, "=" and UTF-8 bytes. An
// empty value does not, so it prints as "key=".
bool NeedsQuoting(std::string_view v) {
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

std::string NowRFC3339() {
  // "%z" gives "+hhmm"; the stamp writes the offset "+hh:mm", or "Z" in UTC.
  std::string s = FormatTime(time(nullptr), "%Y-%m-%dT%H:%M:%S%z", false);
  // The offset is the last five characters: "+0530" is cut off and put back as "+05", ":" and
  // "30".
  std::string offset = s.substr(s.size() - 5);
  s.resize(s.size() - 5);
  if (offset == "+0000") return s + "Z";
  return s + offset.substr(0, 3) + ":" + offset.substr(3);
}

namespace {

void appendKV(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line.push_back(' ');
  line.append(key);
  line.push_back('=');
  if (NeedsQuoting(value)) {
    line += Quote(value);
  } else {
    line.append(value);
  }
}

}  // namespace

std::string Logger::Format(Level l, std::string_view msg, const Fields& fields, std::string_view time) {
  std::string line;
  appendKV(line, "time", time);
  appendKV(line, "level", LevelName(l));
  if (!msg.empty()) appendKV(line, "msg", msg);
  Fields sorted = fields;
  // Works on a copy, so the caller's fields keep their order. Being stable, the sort leaves fields
  // with equal keys in the order given; time, level and msg stay in front regardless.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field& a, const Field& b) { return a.first < b.first; });
  for (const auto& [k, v] : sorted) appendKV(line, k, v);
  return line;
}

void WriteLine(FILE* out, std::string_view line) {
  // One lock for the whole process, so lines from different loggers do not mix even when they
  // share a stream.
  static std::mutex mu;
  std::string text(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(mu);
  if (out == stderr) {
    // The write below bypasses stdio, so text already buffered for stderr has to go out first to
    // keep the order.
    fflush(stderr);
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
      // An interrupted write is tried again and a partial one continues from off; on another error
      // the rest of the line is dropped.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    return;
  }
  fwrite(text.data(), 1, text.size(), out);
  fflush(out);
}

std::string PlainTime() {
  return FormatTime(time(nullptr), "%Y/%m/%d %H:%M:%S", false);
}

void Logger::SetOutput(FILE* out) {
  std::lock_guard lock(mu_);
  out_ = out;
}

void Logger::Write(Level l, std::string_view msg, const Fields& fields) {
  std::string line = Format(l, msg, fields, NowRFC3339());
  // Taken after formatting, so only the use of out_ is serialized. WriteLine takes its own lock
  // inside this one.
  std::lock_guard lock(mu_);
  WriteLine(out_, line);
}

// Returns a changed copy and leaves this entry as it was, so a base entry can be shared. A key
// already present gets the new value in its old place.
Entry Entry::With(std::string key, std::string value) const {
  Entry e = *this;
  for (auto& f : e.fields_) {
    if (f.first == key) {
      f.second = std::move(value);
      return e;
    }
  }
  e.fields_.emplace_back(std::move(key), std::move(value));
  return e;
}

void Entry::Log(Level l, std::string_view msg) const {
  if (logger_->Enabled(l)) logger_->Write(l, msg, fields_);
}

// Skips the level check, so the reason is written however quiet the logger is.
void Entry::Fatal(std::string_view msg) const {
  logger_->Write(Level::Fatal, msg, fields_);
  std::exit(1);
}

void Entry::Panic(std::string_view msg) const {
  logger_->Write(Level::Panic, msg, fields_);
  throw PanicError(std::string(msg));
}

// Built on first use, so it can be called from initializers of other globals.
Logger& Std() {
  static Logger logger(stderr, Level::Info);
  return logger;
}

}  // namespace support::log
