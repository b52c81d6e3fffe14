/*
 * Checks the support helpers against exact values and error texts, largely through tables of cases
 * walked by one loop. The tests share no variables, so each can run alone. The process, folder and
 * file tests work on the real system: they run sh, create temporary folders and make a FIFO and a
 * socket. ASSERT guards the steps whose failure would make the following lines meaningless, and
 * EXPECT lets the rest of a table run on.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/base64.h"
#include "support/context.h"
#include "support/dir.h"
#include "support/duration.h"
#include "support/error.h"
#include "support/file.h"
#include "support/flag.h"
#include "support/timetext.h"
#include "support/json.h"
#include "support/log.h"
#include "support/process.h"
#include "support/quote.h"
#include "support/text.h"
#include "support/url.h"
#include "tests/testsupport/tempdir.h"

using namespace std::chrono_literals;
using support::Duration;

// Below one second a single unit with a fraction is used (1100ns is 1.1µs). From a minute up the
// smaller units stay even when zero, and hours do not roll over into days. INT64_MIN is in the
// table because its positive counterpart does not fit in 64 bits.
TEST(Duration, Format) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {500us, "500µs"},
      {712300us, "712.3ms"},
      {1500ms, "1.5s"},
      {3s, "3s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {24h, "24h0m0s"},
      {-5min, "-5m0s"},
      {Duration(-1), "-1ns"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::FormatDuration(c.d), c.want) << c.d.count();
}

// 1h1m1s1ms is 3600 + 60 + 1 seconds and 1 ms, so 3661001 ms. 2562047h is the largest whole number
// of hours that fits in 64-bit nanoseconds.
TEST(Duration, Parse) {
  struct {
    const char* in;
    Duration want;
  } good[] = {
      {"0", 0ns},       {"90s", 90s},         {"1h30m", 90min},        {"-5m", -5min},      {"+5s", 5s},
      {"1.5s", 1500ms}, {".5s", 500ms},       {"1.s", 1s},             {"500µs", 500us},    {"500us", 500us},
      {"3ns", 3ns},     {"1h1m1s1ms", 3661001ms}, {"0s", 0s},          {"2562047h", 2562047h},
  };
  for (const auto& c : good) {
    auto r = support::ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Only "0" may go without a unit. 9999999999h overflows, and a sign counts only at the front: in
  // "1h-5m" the unit is read up to the next digit, which gives "h-".
  struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"5", "time: missing unit in duration \"5\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
  };
  for (const auto& c : bad) {
    auto r = support::ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

// The string with the zero byte needs its explicit length 3, as a plain literal would end at the
// zero. A lone C3 lacks its second byte and is escaped as a byte, while the complete sequence E2
// 80 A8 is escaped as the code point U+2028.
TEST(Quote, Cases) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"héllo ✓", "\"héllo ✓\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc3", "\"\\xc3\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(support::Quote(c.in), c.want);
}

TEST(Json, OutputForms) {
  using support::json::Json;
  using support::json::OrderedJson;
  // OrderedJson writes keys in the order of insertion, so zeta comes before alpha; Json below
  // sorts them.
  OrderedJson rec;
  rec["zeta"] = 1;
  rec["alpha"] = "<a & b>";
  rec["list"] = OrderedJson::array();
  rec["obj"] = OrderedJson::object();
  // Above the signed 64-bit maximum, so it must be kept as unsigned. The negative number below is
  // 2^53 + 1 in size, which a double cannot hold exactly; both must come out digit for digit.
  rec["big"] = 18446744073709551557ULL;
  rec["neg"] = -9007199254740993LL;
  rec["sep"] = "\xe2\x80\xa8\xe2\x80\xa9";
  EXPECT_EQ(support::json::MarshalIndent(rec),
            "{\n\t\"zeta\": 1,\n\t\"alpha\": \"\\u003ca \\u0026 b\\u003e\",\n\t\"list\": [],\n\t\"obj\": {},\n"
            "\t\"big\": 18446744073709551557,\n\t\"neg\": -9007199254740993,\n\t\"sep\": \"\\u2028\\u2029\"\n}");
  Json sorted;
  sorted["b"] = 1;
  sorted["a"] = Json::array({1, "x"});
  EXPECT_EQ(support::json::Marshal(sorted), "{\"a\":[1,\"x\"],\"b\":1}");
  // Invalid UTF-8 never throws.
  Json bad = std::string("\xff ok");
  // The bad byte FF is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(support::json::Marshal(bad), "\"\xef\xbf\xbd ok\"");
  auto parsed = support::json::Parse("{\"n\": 18446744073709551557}");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["n"].get<uint64_t>(), 18446744073709551557ULL);
  EXPECT_FALSE(support::json::Parse("{nope").ok());
}

// A payload type defined by the test itself, which As must find by its type.
struct RpcCode {
  int code;
};

TEST(Error, WrapAndUnwrap) {
  using support::Error;
  Error none;
  EXPECT_FALSE(none);
  // Wrapping an empty error gives an empty error, so a caller can wrap a result without testing it
  // first.
  EXPECT_FALSE(Error::Wrap("ctx", none));
  Error base = Error::WithPayload("no such device", RpcCode{-19});
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", base));
  EXPECT_EQ(wrapped.Text(), "outer: inner: no such device");
  // As looks through both layers of wrapping to the payload of the innermost error.
  ASSERT_NE(wrapped.As<RpcCode>(), nullptr);
  EXPECT_EQ(wrapped.As<RpcCode>()->code, -19);
  EXPECT_EQ(wrapped.As<support::Errno>(), nullptr);
  EXPECT_TRUE(wrapped.Is(base));
  // Is compares identity, not wording: a new error with the same text does not match.
  EXPECT_FALSE(wrapped.Is(Error::New("no such device")));
  // WithCause takes its text as it stands and adds no prefix, yet the cause can still be reached
  // with Is and Unwrap.
  Error composed = Error::WithCause("failed (no such device) twice", base);
  EXPECT_TRUE(composed.Is(base));
  EXPECT_EQ(composed.Unwrap().Text(), "no such device");
  Error e = support::ErrnoError("open /x", ENOENT);
  EXPECT_EQ(e.Text(), "open /x: no such file or directory");
  EXPECT_EQ(Error::Wrap("read", e).As<support::Errno>()->value, ENOENT);
  support::Result<int> r = 5;
  EXPECT_TRUE(r.ok());
  support::Result<int> f = Error::New("bad");
  EXPECT_EQ(f.error().Text(), "bad");
  EXPECT_EQ(f.value_or(7), 7);
}

// EXPECT_DEATH runs each statement in a child process and matches what it prints on standard
// error. A Result made from an empty Error holds neither a value nor an error, hence its separate
// text.
TEST(ErrorDeathTest, ValueOfAFailedResultEndsWithItsError) {
  support::Result<std::string> f = support::Error::New("no such node");
  EXPECT_DEATH((void)f.value(), "holds the error: no such node");
  EXPECT_DEATH((void)f->size(), "no such node");
  support::Result<std::string> empty = support::Error();
  EXPECT_DEATH((void)*empty, "holds no value");
}

// The later A wins, so the shell prints "second x". cat then copies the standard input, which has
// no final line break.
TEST(Process, CaptureEnvStdinAndStatus) {
  support::Command c{.program = "sh", .args = {"-c", "echo out; echo err >&2; echo $A $B; cat"}};
  c.env = {"A=first", "B=x", "A=second"};
  c.stdinText = "from stdin";
  auto r = support::Run(c);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.out, "out\nsecond x\nfrom stdin");
  EXPECT_EQ(r.errOut, "err\n");
  // Holds where PATH leads to /usr/bin before any other folder with an sh.
  EXPECT_EQ(r.path, "/usr/bin/sh");

  auto f = support::Run({.program = "sh", .args = {"-c", "echo partial; exit 3"}});
  EXPECT_EQ(f.error.Text(), "exit status 3");
  EXPECT_EQ(f.error.As<support::ExitStatus>()->code, 3);
  // Output written before a non-zero exit is kept beside the error.
  EXPECT_EQ(f.out, "partial\n");

  // $$ is the shell's own pid, so the shell ends itself by a signal.
  auto k = support::Run({.program = "sh", .args = {"-c", "kill -9 $$"}});
  EXPECT_EQ(k.error.Text(), "signal: killed");

  auto m = support::Run({.program = "no-such-program-here"});
  EXPECT_EQ(m.error.Text(), "exec: \"no-such-program-here\": executable file not found in $PATH");

  // A large standard input to a program that never reads it must not raise SIGPIPE.
  support::Command big{.program = "true"};
  // 4 MiB is far more than a pipe holds by default, so Run is still writing when the program ends
  // and has to cope with EPIPE.
  big.stdinText = std::string(4 << 20, 'x');
  EXPECT_FALSE(support::Run(big).error);
}

// The program takes 1 s and the time-out is 200 ms, so Run must be back before 900 ms. The marker
// file then proves that the program went on; the loop gives it up to 5 s, since a loaded machine
// may be slow.
TEST(Process, TimeoutLeavesProgramRunning) {
  char dir[] = "/tmp/proc-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string marker = std::string(dir) + "/done";
  auto start = std::chrono::steady_clock::now();
  auto r = support::Run({.program = "sh", .args = {"-c", "sleep 1; touch " + marker}, .timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.As<support::Timeout>(), nullptr);
  // The program was not killed: it finishes its work later.
  for (int i = 0; i < 50 && access(marker.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  // rmdir removes only an empty folder, so the marker has to go first.
  unlink(marker.c_str());
  rmdir(dir);
}

TEST(Log, LineFormat) {
  using support::log::Level;
  using support::log::Logger;
  // Fields come out sorted by key, whatever their order in the list. The time is quoted here
  // because of its colons.
  EXPECT_EQ(Logger::Format(Level::Info, "Starting phase", {{"zeta", "1"}, {"alpha", "a b"}, {"error", "x: y"}},
                           "2026-12-17T20:43:10Z"),
            "time=\"2026-12-17T20:43:10Z\" level=info msg=\"Starting phase\" alpha=\"a b\" error=\"x: y\" zeta=1");
  // An empty value holds no character that needs quoting, so it is written as nothing after the
  // "=".
  EXPECT_EQ(Logger::Format(Level::Warning, "ok", {{"path", "/a/b-c.d_e@f^g+h"}, {"empty", ""}}, "t"),
            "time=t level=warning msg=ok empty= path=/a/b-c.d_e@f^g+h");
  EXPECT_EQ(Logger::Format(Level::Debug, "quote\"d", {}, "t"), "time=t level=debug msg=\"quote\\\"d\"");

  char* buf = nullptr;
  size_t len = 0;
  // buf and len are only valid after a flush or close, so fclose must come before they are read.
  // The buffer then belongs to the caller, who frees it.
  FILE* mem = open_memstream(&buf, &len);
  Logger l(mem, Level::Info);
  // Debug lies above the Info threshold and must leave no trace in the output. Raising the level
  // later lets the Trace line through on the same logger.
  l.Debug("hidden");
  l.With("n", 3).Info("shown");
  l.SetLevel(Level::Trace);
  l.Trace("now shown");
  fclose(mem);
  std::string out(buf, len);
  free(buf);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("level=info msg=shown n=3\n"), std::string::npos);
  EXPECT_NE(out.find("level=trace msg=\"now shown\"\n"), std::string::npos);
}

// The statement runs in a child process. The logger has to write to stderr, because that is the
// stream the pattern is matched against.
TEST(Log, FatalExitsWithOne) {
  EXPECT_EXIT(support::log::Logger(stderr).WithError(support::Error::New("boom")).Fatal("Failed"),
              testing::ExitedWithCode(1), "level=fatal msg=Failed error=boom");
}

// "-_8=" stands for the values 62, 63 and 60, whose first 16 bits are FB FF. "9" is 61 where "8"
// is 60; they differ only in the two spare bits, so both decode to "hello". Line breaks inside the
// text are skipped.
TEST(Base64, StrictDecoding) {
  EXPECT_EQ(*support::Base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(*support::Base64URLDecode("-_8="), "\xfb\xff");
  EXPECT_EQ(*support::Base64Decode("aGVs\r\nbG8="), "hello");
  EXPECT_FALSE(support::Base64Decode("aGVsbG8").ok());   // padding required
  EXPECT_FALSE(support::Base64Decode("-_8=").ok());      // URL alphabet in the standard decoder
  EXPECT_FALSE(support::Base64Decode("a===").ok());
  EXPECT_EQ(*support::Base64Decode("aGVsbG9="), "hello");  // spare low bits ignored
  EXPECT_EQ(support::Base64URLEncode("\xfb\xff"), "-_8=");
  // The position counts from 0: the first "=" is at index 3, and data follows it.
  EXPECT_EQ(support::Base64Decode("aGV=bG8=").error().Text(), "illegal base64 data at input byte 3");
}

// The raw forms carry no padding: 5 bytes are 40 bits, which take 7 characters instead of a padded
// 8.
TEST(Base64, RawForms) {
  EXPECT_EQ(support::Base64RawURLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(support::Base64RawEncode("hello"), "aGVsbG8");
  EXPECT_EQ(*support::Base64RawDecode("aGVsbG8"), "hello");
  EXPECT_EQ(*support::Base64RawURLDecode("-_8"), "\xfb\xff");
  EXPECT_EQ(*support::Base64RawURLDecode(""), "");
  EXPECT_FALSE(support::Base64RawURLDecode("-_8=").ok());  // padding refused
  EXPECT_FALSE(support::Base64RawURLDecode("+/8").ok());   // standard alphabet in the URL decoder
  EXPECT_FALSE(support::Base64RawDecode("aGVsb").ok());    // a lone final character holds no byte
}

// Each mode keeps a different set of characters: a space becomes "+" only in a query, "/" survives
// only in a whole path, and a segment escapes ";" but keeps "@". é is two bytes in UTF-8 and so
// gives two escapes.
TEST(Url, Escaping) {
  struct tc {
    std::string_view in;
    support::Escaping mode;
    std::string_view want;
  };
  const tc cases[] = {
      {"a b&c=d/é", support::Escaping::QueryComponent, "a+b%26c%3Dd%2F%C3%A9"},
      {"a b/c;d@e", support::Escaping::PathSegment, "a%20b%2Fc%3Bd@e"},
      {"/a b/c?d", support::Escaping::Path, "/a%20b/c%3Fd"},
      {"a b+c~d:e", support::Escaping::Unreserved, "a%20b%2Bc~d%3Ae"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::Escape(c.in, c.mode), c.want) << c.in;
  // Hex digits may be in either case. "+" becomes a space in a query, while the path form below
  // leaves it alone.
  EXPECT_EQ(*support::QueryUnescape("a+b%26%c3%A9"), "a b&\xc3\xa9");
  EXPECT_EQ(*support::PathUnescape("a+b%20"), "a+b ");
  EXPECT_EQ(support::PathUnescape("a%zz").error().Text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(support::PathUnescape("a%4").error().Text(), "invalid URL escape \"%4\"");
  // PercentDecode reports no error: malformed escapes stay in the text as they are.
  EXPECT_EQ(support::PercentDecode("a%2Fb%zz%4"), "a/b%zz%4");
  // ValidEncoded judges text that is already escaped. A "?" would end the path, so it is refused
  // there but accepted in a fragment.
  EXPECT_TRUE(support::ValidEncoded("/x!$&'()*+,;=:@[]%2F", support::Escaping::Path));
  EXPECT_FALSE(support::ValidEncoded("/a b", support::Escaping::Path));
  EXPECT_FALSE(support::ValidEncoded("/a?b", support::Escaping::Path));
  EXPECT_TRUE(support::ValidEncoded("a?b", support::Escaping::Fragment));
}

// Split keeps empty pieces, so even an empty text gives one; Fields drops them and may return
// nothing. TrimBlanks does not remove line breaks, so the blank in front of "\r\n" stays too.
TEST(Text, SplitTrimAndFields) {
  using V = std::vector<std::string>;
  EXPECT_EQ(support::Split("a,,b,", ','), (V{"a", "", "b", ""}));
  EXPECT_EQ(support::Split("", ','), (V{""}));
  EXPECT_EQ(support::TrimSpace("\t\r\n\v\f a b \n"), "a b");
  EXPECT_EQ(support::TrimSpace(" \t "), "");
  EXPECT_EQ(support::TrimBlanks("\t a b \r\n"), "a b \r\n");
  EXPECT_EQ(support::Fields("  a\tb\n\nc "), (V{"a", "b", "c"}));
  EXPECT_EQ(support::Fields(" \n"), V{});
}

TEST(Dir, MkdirAll) {
  namespace fs = std::filesystem;
  tests::TempDir tmp;
  fs::path root = tmp.dir();
  // The trailing slash must not count as one more, nameless folder.
  std::string nested = (root / "a" / "b").string() + "/";
  ASSERT_FALSE(support::MkdirAll(nested, 0750));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  // The mode must reach the folders made on the way as well, not just the last one.
  EXPECT_EQ(fs::status(root / "a").permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_FALSE(support::MkdirAll(nested, 0750));  // an existing folder is kept

  std::ofstream(root / "file") << "x";
  auto err = support::MkdirAll((root / "file" / "sub").string(), 0750);
  // The error names the part that stands in the way, "file", not the full path asked for.
  EXPECT_EQ(err.Text(), "mkdir " + (root / "file").string() + ": not a directory");
  auto* payload = err.As<support::Errno>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->value, ENOTDIR);
}

// The lexical form may stay relative and keep a leading "..". The request form is rooted, stops at
// "/" and keeps a trailing slash: "/a/b/../" gives "/a/" but "/a/b/.." gives "/a".
TEST(Url, CleanPath) {
  const std::pair<std::string_view, std::string_view> lexical[] = {
      {"", "."}, {"a/../..", ".."}, {"../a/./b", "../a/b"}, {"/../a", "/a"}, {"a//b/", "a/b"}, {"/", "/"}};
  for (const auto& [in, want] : lexical) EXPECT_EQ(support::CleanPath(in), want) << in;
  // Only "." and ".." are special: "..." and "..a" are ordinary names, and percent escapes are not
  // decoded here.
  const std::pair<std::string_view, std::string_view> request[] = {
      {"", "/"},           {"/", "/"},           {"a/b", "/a/b"},       {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
      {"/../..", "/"},     {"//a//b//", "/a/b/"}, {"/a/b/..", "/a"},     {"/a/b/../", "/a/"}, {"/./", "/"},
      {"/a/...", "/a/..."}, {"/..a/b", "/..a/b"}, {"/%2e%2e/x", "/%2e%2e/x"}};
  for (const auto& [in, want] : request) EXPECT_EQ(support::CleanRequestPath(in), want) << in;
}

// The three spellings of an HTTP date name the same second, and the two-digit year 94 must be read
// as 1994. Text after a complete date makes the whole value invalid.
TEST(HttpDate, FormatAndParse) {
  EXPECT_EQ(support::FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (std::string_view form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(support::ParseHTTPDate(form), std::optional<std::time_t>(784111777)) << form;
  }
  EXPECT_FALSE(support::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT and more"));
  EXPECT_FALSE(support::ParseHTTPDate("yesterday"));
  EXPECT_EQ(support::FormatTime(784111777, "%Y-%m-%dT%H:%M:%SZ", true), "1994-11-06T08:49:37Z");
}

// Matching is exact: "tRuE" and " true" must not read as true, though other spellings of the word
// do.
TEST(Flag, ParseBool) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(support::ParseBool(yes), true) << yes;
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(support::ParseBool(no), false) << no;
  for (std::string_view bad : {"yes", "", "tRuE", " true"}) EXPECT_FALSE(support::ParseBool(bad)) << bad;
}

TEST(Flag, ValuesReportSyntaxWithTheirReader) {
  bool b = false;
  int i = 0;
  float f = 0;
  support::Duration d{};
  // An empty err means that the text is not compared, only that Set fails with the FlagSyntax
  // payload.
  struct tc {
    support::FlagValue* value;
    std::string_view text, err;
  };
  // Each value writes through the pointer it is given, so the variables above must outlive it.
  support::BoolValue bv(&b);
  support::IntValue iv(&i);
  support::Float32Value fv(&f);
  support::DurationValue dv(&d);
  // 4294967296 is 2^32, too large for a 32-bit int, and 1e99 is beyond the range of a float. Such
  // range errors carry the FlagSyntax payload too.
  const tc cases[] = {
      {&bv, "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {&iv, "12x", "strconv.ParseInt: parsing \"12x\": invalid syntax"},
      {&iv, "4294967296", "strconv.ParseInt: parsing \"4294967296\": value out of range"},
      {&fv, " 1", "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {&fv, "1e99", "strconv.ParseFloat: parsing \"1e99\": value out of range"},
      {&dv, "5 parsecs", ""},
  };
  for (const auto& c : cases) {
    support::Error err = c.value->Set(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.As<support::FlagSyntax>(), nullptr) << c.text;
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err);
    }
  }
  // The 0x prefix selects base 16, 1 * 16 + 15 = 31, and String writes the number back in decimal.
  EXPECT_FALSE(iv.Set("0x1F"));
  EXPECT_EQ(iv.String(), "31");
  EXPECT_FALSE(dv.Set("1m30s"));
  EXPECT_EQ(dv.String(), "1m30s");
}

// The callbacks capture the counters by reference. The counters are declared before the handles
// and so are destroyed after them.
TEST(Context, CallbacksRunOnceWhenItEnds) {
  auto [parent, cancelParent] = support::Context::WithCancel(support::Context::Background());
  auto [child, cancelChild] = support::Context::WithCancel(parent);
  int onParent = 0, onChild = 0, dropped = 0;
  auto s1 = parent.OnDone([&] { onParent++; });
  auto s2 = child.OnDone([&] { onChild++; });
  auto s3 = child.OnDone([&] { dropped++; });
  // Resetting the handle withdraws its callback, so dropped must still be 0 after the context
  // ends.
  s3.Reset();
  EXPECT_FALSE(child.Done());
  cancelParent();  // ends the child too
  // Cancelling again, or cancelling a child that its parent has already ended, must not run a
  // callback a second time.
  cancelParent();
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_EQ(onParent, 1);
  EXPECT_EQ(onChild, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto s4 = child.OnDone([&] { late++; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
  int never = 0;
  // The background context has not ended, so registering must not run the callback at once as it
  // did for s4.
  auto s5 = support::Context::Background().OnDone([&] { never++; });
  EXPECT_EQ(never, 0);
}

// Opening a FIFO that has no writer normally blocks, so a helper that opened it in the plain way
// would hang this test.
TEST(File, OnlyRegularFilesAreReadAndNeverWaitedFor) {
  char tmpl[] = "/tmp/support-file-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/plain") << "hello";
  std::ofstream(dir + "/big") << std::string(100, 'x');
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // The target is relative and resolves against the link's own folder, so the link leads to the
  // FIFO beside it.
  ASSERT_EQ(::symlink("fifo", (dir + "/link").c_str()), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir + "/sock";
  // addr is zeroed and the last byte is left out of the copy, so the path stays terminated.
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof(addr.sun_path) - 1);
  // bind creates the socket's file, which outlives the descriptor until remove_all takes it away.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  struct {
    std::string name;
    std::string want;  // the content, or the error text
    bool opened;
  } cases[] = {
      {"plain", "hello", true},
      {"big", dir + "/big: larger than 10 bytes", true},
      {"fifo", "read " + dir + "/fifo: not a regular file", true},
      {"link", "read " + dir + "/link: not a regular file", true},  // a symlink to a FIFO
      {"sock", "open " + dir + "/sock: no such device or address", false},
      {".", "read " + dir + "/.: not a regular file", true},
      {"missing", "open " + dir + "/missing: no such file or directory", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a call that leaves the flag untouched fails
    // the check.
    bool opened = !c.opened;
    // The limit is 10 bytes: "hello" fits with 5, while the file of 100 is refused after it was
    // opened.
    auto r = support::ReadRegularFile(dir + "/" + c.name, 10, &opened);
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.want) << c.name;
    EXPECT_EQ(opened, c.opened) << c.name;
    auto fd = support::OpenRegularFile(dir + "/" + c.name);
    // Opening alone has no size limit, so "big" succeeds here although reading it failed.
    EXPECT_EQ(fd.ok(), c.name == "plain" || c.name == "big") << c.name;
    if (fd.ok()) ::close(*fd);
  }
  ::close(sock);
  std::filesystem::remove_all(dir);
}
