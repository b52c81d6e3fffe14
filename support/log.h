// The one log sink of the programs, and the levelled key=value logger core that writes through it.
// Each program's own line format (the plain "2026/12/17 21:03:04 text" lines, the proxy's lines
// with file and line) formats its line and hands it to WriteLine. The levelled format:
//   time="2026-12-17T20:43:10Z" level=info msg="Starting phase" key=value
// Fields are written sorted by key after time, level and msg; a value is quoted (see Quote) when it
// holds a character outside [A-Za-z0-9-._/@^+]. Fatal writes its line and ends the process with
// status 1; panic writes its line and throws.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/error.h"

namespace support::log {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

std::string_view LevelName(Level l);  // "panic", "fatal", "error", "warning", "info", "debug", "trace"

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Logger;

// A log line under construction: fields added with With, then written by a level method.
class Entry {
 public:
  explicit Entry(Logger& l) : logger_(&l) {}
  Entry With(std::string key, std::string value) const;
  Entry With(std::string key, const char* value) const { return With(std::move(key), std::string(value)); }
  Entry With(std::string key, const Error& err) const { return With(std::move(key), err.Text()); }
  template <class T>
  Entry With(std::string key, const T& value) const {
    return With(std::move(key), fmt::format("{}", value));
  }
  Entry WithError(const Error& err) const { return With("error", err.Text()); }

  void Log(Level l, std::string_view msg) const;
  [[noreturn]] void Fatal(std::string_view msg) const;
  [[noreturn]] void Panic(std::string_view msg) const;
  void Error(std::string_view msg) const { Log(Level::Error, msg); }
  void Warning(std::string_view msg) const { Log(Level::Warning, msg); }
  void Info(std::string_view msg) const { Log(Level::Info, msg); }
  void Debug(std::string_view msg) const { Log(Level::Debug, msg); }
  void Trace(std::string_view msg) const { Log(Level::Trace, msg); }

 private:
  Logger* logger_;
  Fields fields_;
};

class Logger {
 public:
  explicit Logger(FILE* out = stderr, Level level = Level::Info) : out_(out), level_(level) {}

  void SetOutput(FILE* out);
  void SetLevel(Level l) { level_.store(l); }
  Level GetLevel() const { return level_.load(); }
  bool Enabled(Level l) const { return static_cast<int>(l) <= static_cast<int>(level_.load()); }

  Entry With(std::string key, std::string value) { return Entry(*this).With(std::move(key), std::move(value)); }
  template <class T>
  Entry With(std::string key, const T& value) {
    return Entry(*this).With(std::move(key), value);
  }
  Entry WithError(const support::Error& err) { return Entry(*this).WithError(err); }

  void Log(Level l, std::string_view msg) { Entry(*this).Log(l, msg); }
  [[noreturn]] void Fatal(std::string_view msg) { Entry(*this).Fatal(msg); }
  [[noreturn]] void Panic(std::string_view msg) { Entry(*this).Panic(msg); }
  void Error(std::string_view msg) { Log(Level::Error, msg); }
  void Warning(std::string_view msg) { Log(Level::Warning, msg); }
  void Info(std::string_view msg) { Log(Level::Info, msg); }
  void Debug(std::string_view msg) { Log(Level::Debug, msg); }
  void Trace(std::string_view msg) { Log(Level::Trace, msg); }

  // Writes one formatted line (used by Entry).
  void Write(Level l, std::string_view msg, const Fields& fields);

  // The formatted line without its newline, for tests and other sinks.
  static std::string Format(Level l, std::string_view msg, const Fields& fields, std::string_view time);

 private:
  std::mutex mu_;  // held while writing, so a stream set aside by SetOutput is no longer in use
  FILE* out_;
  std::atomic<Level> level_;
};

// The log sink: writes one whole line (a line break added when missing) to out, under one
// process-wide lock, so lines from different threads and loggers never interleave. Standard error
// gets each line in one write, since the unbuffered stream may split a long line.
void WriteLine(FILE* out, std::string_view line);

// Local time as the plain line loggers stamp it: "2026/12/17 21:03:04".
std::string PlainTime();

// The process-wide logger of a program (standard error, info, until the program changes it).
Logger& Std();

// True when v holds a character outside [A-Za-z0-9-._/@^+].
bool NeedsQuoting(std::string_view v);

// Local time in RFC 3339 with seconds ("2026-12-17T20:43:10Z", "2026-12-17T21:43:10+01:00").
std::string NowRFC3339();

}  // namespace support::log
