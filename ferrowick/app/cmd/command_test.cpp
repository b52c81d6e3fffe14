/*
 * Runs whole command lines through cmd::Run against a small command tree and checks what the leaf
 * action received, which error came back, or what help was written. The fixture builds the tree
 * afresh for each test, with one recording action shared by the leaves. That action copies its
 * Context into seen, so an empty seen means that no action ran. A test that issues several command
 * lines must reset seen before expecting it to be empty.
 */
#include "ferrowick/app/cmd/command.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ferrowick/app/cmd/help.h"

namespace ferrowick::cmd {
namespace {

// What the leaf action saw.
struct Seen {
  // Members are copies, since the Context handed to the action is gone by the time the test looks
  // at them.
  std::string path;
  std::vector<std::string> args;
  std::string text;
  uint64_t timeout = 0;
  int64_t delta = 0;
  bool force = false;
  std::vector<std::string> names;
  std::vector<int64_t> clusters;
  std::string hostProc;
  bool debug = false;
  // Separates an explicit 0 from the default 0, which the timeout value alone cannot do.
  bool timeoutSet = false;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads every name whichever command is running; those that no level declares come back as
    // zero values, such as host-proc under bdev. Capturing this is fine because app, which stores
    // the action, is a member of the same fixture.
    Action record = [this](Context& c) {
      Seen s;
      s.path = c.Path();
      s.args = c.Args();
      s.text = c.String("text");
      s.timeout = c.Uint64("timeout");
      s.delta = c.Int64("delta");
      s.force = c.Bool("force");
      s.names = c.StringSlice("name");
      s.clusters = c.Int64Slice("cluster");
      s.hostProc = c.String("host-proc");
      s.debug = c.Bool("debug");
      s.timeoutSet = c.IsSet("timeout");
      seen = s;
    };
    Command leaf{.name = "get",
                 .usage = "get things: get <NAME>",
                 .flags = {UintFlag("timeout, t", "Determine the timeout of the execution"),
                           TextFlag("text", "a text", "dflt"), IntFlag("delta", "a number", 7),
                           SwitchFlag("force", "force it"), TextListFlag("name,n", "names"),
                           IntListFlag("cluster", "clusters")},
                 .action = record};
    // The text flag has a default as well as Required() to show that the default does not satisfy
    // the check.
    Command strict{.name = "create",
                   .flags = {TextFlag("text", "a text", "has default").Required(), UintFlag("timeout", "t").Required()},
                   .action = record};
    app.flags = {SwitchFlag("debug", "")};
    // Copies the switch at the moment the hook runs, proving that global flags are parsed by then.
    app.before = [this](Context& c) { beforeDebug = c.Bool("debug"); };
    app.commands = {
        Command{.name = "bdev", .subcommands = {leaf, strict}},
        Command{.name = "bdev-aio", .alias = "aio", .subcommands = {leaf}},
        Command{.name = "dmsetup",
                .flags = {TextFlag("host-proc", "The host proc path", "/proc")},
                .subcommands = {leaf}},
        Command{.name = "strict-group", .flags = {TextFlag("zone", "").Required()}, .subcommands = {leaf}},
    };
  }

  // Puts an executable path in front of the words. As app.name is left empty, the expected paths
  // begin with its base name, "ferrowick".
  support::Error run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/ferrowick");
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    support::Error err = cmd::Run(app, args, out);
    // The stream has to be closed before buf and len are read, as open_memstream brings them up to
    // date on flush or close. The buffer belongs to the caller, hence the free.
    fclose(out);
    help.assign(buf, len);
    free(buf);
    return err;
  }

  App app;
  std::optional<Seen> seen;
  // Stays empty when the hook has not run, which a plain bool could not show.
  std::optional<bool> beforeDebug;
  std::string help;
};

TEST_F(CommandTest, FlagsStandBeforeAndAfterThePositional) {
  // "-t" consumes "5", and --force consumes nothing, so "extra" joins "b1" as a positional.
  ASSERT_TRUE(run({"bdev", "get", "-t", "5", "b1", "--text=x", "--force", "extra"}).ok());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->path, "ferrowick bdev get");
  EXPECT_EQ(seen->args, (std::vector<std::string>{"b1", "extra"}));
  EXPECT_EQ(seen->timeout, 5u);
  EXPECT_TRUE(seen->timeoutSet);
  EXPECT_EQ(seen->text, "x");
  EXPECT_TRUE(seen->force);
}

TEST_F(CommandTest, DefaultsWhenFlagsAreAbsent) {
  ASSERT_TRUE(run({"bdev", "get"}).ok());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->args.empty());
  EXPECT_EQ(seen->text, "dflt");
  EXPECT_EQ(seen->delta, 7);
  EXPECT_EQ(seen->timeout, 0u);
  EXPECT_FALSE(seen->timeoutSet);
  EXPECT_FALSE(seen->force);
  EXPECT_TRUE(seen->names.empty());
}

TEST_F(CommandTest, PositionalThatNamesACommandStaysPositional) {
  // Once the leaf is selected, words are no longer looked up as commands, even when they match a
  // top-level name or a sibling.
  ASSERT_TRUE(run({"bdev", "get", "bdev-aio", "get", "create"}).ok());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->path, "ferrowick bdev get");
  EXPECT_EQ(seen->args, (std::vector<std::string>{"bdev-aio", "get", "create"}));
}

TEST_F(CommandTest, AliasSelectsTopLevelCommand) {
  ASSERT_TRUE(run({"aio", "get", "x"}).ok());
  ASSERT_TRUE(seen);
  // The path carries the command's name although the alias was typed.
  EXPECT_EQ(seen->path, "ferrowick bdev-aio get");
}

TEST_F(CommandTest, GlobalSwitchOnlyBeforeTheCommandName) {
  ASSERT_TRUE(run({"--debug", "bdev", "get"}).ok());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->debug);
  EXPECT_EQ(beforeDebug, true);

  seen.reset();
  // The application stops reading flags at "bdev", so this --debug is matched against the leaf's
  // flags; the run below offers it to the group's flags. Both fail.
  support::Error err = run({"bdev", "get", "--debug"});
  EXPECT_EQ(err.Text(), "flag provided but not defined: -debug");
  EXPECT_FALSE(seen);
  EXPECT_FALSE(run({"bdev", "--debug", "get"}).ok());
  EXPECT_FALSE(seen);
}

TEST_F(CommandTest, ListsTakeOneValuePerOccurrence) {
  // Each occurrence takes one word, which leaves "pos" positional between two -n values. "-1" is
  // accepted as a value because the word after a flag is not examined for dashes.
  ASSERT_TRUE(run({"bdev", "get", "-n", "a", "pos", "--name", "b", "-n=c", "--cluster", "-1", "--cluster", "3"}).ok());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen->clusters, (std::vector<int64_t>{-1, 3}));
  EXPECT_EQ(seen->args, (std::vector<std::string>{"pos"}));
}

TEST_F(CommandTest, NumberValuesAreChecked) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // Errors repeat the flag as typed, -t or -timeout, with a single dash. The large numbers sit on
  // either side of the 64-bit limits. "--timeout=" has an empty value and fails to parse, while a
  // bare "--timeout" at the end of the line lacks its argument.
  const Case cases[] = {
      {{"--timeout", "-1"}, "invalid value \"-1\" for flag -timeout: parse error"},
      {{"-t", "18446744073709551616"}, "invalid value \"18446744073709551616\" for flag -t: value out of range"},
      {{"-t", "18446744073709551615"}, ""},
      {{"--timeout", " 5"}, "invalid value \" 5\" for flag -timeout: parse error"},
      {{"--timeout", "5 "}, "invalid value \"5 \" for flag -timeout: parse error"},
      {{"--timeout="}, "invalid value \"\" for flag -timeout: parse error"},
      {{"--timeout", "+5"}, "invalid value \"+5\" for flag -timeout: parse error"},
      {{"--timeout", "0x10"}, "invalid value \"0x10\" for flag -timeout: parse error"},
      {{"--delta", "-9223372036854775808"}, ""},
      {{"--delta", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -delta: value out of range"},
      {{"--cluster", "1.5"}, "invalid value \"1.5\" for flag -cluster: parse error"},
      {{"--force=maybe"}, "invalid value \"maybe\" for flag -force: parse error"},
      {{"--timeout"}, "flag needs an argument: -timeout"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"---timeout", "1"}, "bad flag syntax: ---timeout"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"bdev", "get"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Needed because an accepted case leaves seen filled, which would spoil the check on the next
    // rejected one.
    seen.reset();
    support::Error err = run(args);
    EXPECT_EQ(err.Text(), c.error) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(seen.has_value(), c.error.empty());
  }
  // Confirms the values themselves, which the table does not: the lowest int64 survives exactly,
  // and --force=false is stored as false.
  ASSERT_TRUE(run({"bdev", "get", "--delta", "-9223372036854775808", "--force=false"}).ok());
  EXPECT_EQ(seen->delta, INT64_MIN);
  EXPECT_FALSE(seen->force);
}

TEST_F(CommandTest, RequiredFlagsMustStandOnTheCommandLine) {
  // Missing names are listed in declaration order, and the wording changes between one flag and
  // several.
  EXPECT_EQ(run({"bdev", "create"}).Text(), "Required flags \"text, timeout\" not set");
  EXPECT_EQ(run({"bdev", "create", "--timeout", "1"}).Text(), "Required flag \"text\" not set");
  EXPECT_FALSE(seen);
  // "--text=" counts as given, and its empty value wins over the default "has default".
  ASSERT_TRUE(run({"bdev", "create", "--timeout", "1", "--text="}).ok());
  EXPECT_EQ(seen->text, "");
}

TEST_F(CommandTest, GroupFlagsStandBeforeTheSubCommand) {
  ASSERT_TRUE(run({"dmsetup", "get", "x"}).ok());
  EXPECT_EQ(seen->hostProc, "/proc");
  ASSERT_TRUE(run({"dmsetup", "--host-proc", "/host/proc", "get", "x"}).ok());
  EXPECT_EQ(seen->hostProc, "/host/proc");
  seen.reset();
  // The leaf can read the group's flag but does not accept it on its own part of the command line.
  EXPECT_EQ(run({"dmsetup", "get", "--host-proc", "/host/proc"}).Text(), "flag provided but not defined: -host-proc");
  EXPECT_FALSE(seen);
}

TEST_F(CommandTest, GroupRequiredFlagsAreChecked) {
  // The group's check comes before its sub-command is looked up, so the leaf is not entered.
  EXPECT_EQ(run({"strict-group", "get"}).Text(), "Required flag \"zone\" not set");
  EXPECT_FALSE(seen);
  EXPECT_TRUE(run({"strict-group", "--zone", "a", "get"}).ok());
  EXPECT_TRUE(seen);
}

TEST_F(CommandTest, DoubleDashEndsTheFlags) {
  // Without the marker, --force would set the switch and -x would be refused as undefined.
  ASSERT_TRUE(run({"bdev", "get", "-t", "1", "--", "--force", "-x"}).ok());
  EXPECT_EQ(seen->args, (std::vector<std::string>{"--force", "-x"}));
  EXPECT_FALSE(seen->force);
}

TEST_F(CommandTest, UnknownCommandsAreErrors) {
  // At the top level the message has no path; inside a group it adds the path reached so far.
  EXPECT_EQ(run({"nope"}).Text(), "command nope is not defined");
  EXPECT_EQ(run({"bdev", "nope"}).Text(), "command nope is not defined for ferrowick bdev");
  EXPECT_FALSE(seen);
}

TEST_F(CommandTest, HelpListsCommandsAndRunsNothing) {
  ASSERT_TRUE(run({"--help"}).ok());
  EXPECT_FALSE(seen);
  EXPECT_NE(help.find("   bdev-aio, aio\n"), std::string::npos) << help;
  // Help lists commands in the order they were declared. The newline in the pattern keeps "bdev"
  // from matching the start of "bdev-aio".
  EXPECT_LT(help.find("   bdev\n"), help.find("   bdev-aio, aio\n"));
  EXPECT_LT(help.find("bdev-aio, aio"), help.find("dmsetup"));
  EXPECT_NE(help.find("--debug"), std::string::npos);

  // No words beyond the executable: the application help is written and the run succeeds.
  ASSERT_TRUE(run({}).ok());
  EXPECT_NE(help.find("COMMANDS:"), std::string::npos);

  ASSERT_TRUE(run({"bdev"}).ok());
  EXPECT_NE(help.find("get     get things: get <NAME>"), std::string::npos) << help;

  // A help flag is honoured after a positional too, and the action is skipped.
  ASSERT_TRUE(run({"bdev", "get", "x", "-h"}).ok());
  EXPECT_FALSE(seen);
  EXPECT_NE(help.find("--timeout value, -t value"), std::string::npos) << help;
  EXPECT_NE(help.find("(default: \"dflt\")"), std::string::npos) << help;
}

TEST(FlagTest, NamesSplitAtCommasAndTrim) {
  // The blank after the comma is optional, and the first name is the one used as the long name.
  EXPECT_EQ(UintFlag("timeout, t", "").Names(), (std::vector<std::string>{"timeout", "t"}));
  EXPECT_EQ(TextFlag("name,n", "").Names(), (std::vector<std::string>{"name", "n"}));
  EXPECT_EQ(TextFlag("lvs-name", "").Names(), (std::vector<std::string>{"lvs-name"}));
  EXPECT_EQ(FlagSynopsis(TextFlag("name,n", "")), "--name value, -n value");
  EXPECT_EQ(FlagSynopsis(SwitchFlag("force", "")), "--force");
}

}  // namespace
}  // namespace ferrowick::cmd
