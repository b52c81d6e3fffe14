// Local users made by the real htpasswd tool, the record syntax of the two files, and the
// e-mail validator with its watched file replaced the way operators replace it (mv).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "portreeve/csv.h"
#include "portreeve/htpasswd.h"
#include "portreeve/validator.h"
#include "support/process.h"

namespace {

using namespace portreeve;

std::string tempPath(const std::string& name) { return ::testing::TempDir() + "/pr-" + std::to_string(getpid()) + "-" + name; }

TEST(HtpasswdTest, EntriesMadeByHtpasswd) {
  std::string file = tempPath("htpasswd");
  unlink(file.c_str());
  auto add = [&](std::vector<std::string> args) {
    support::Command c{"htpasswd", std::move(args)};
    auto r = support::Run(c);
    ASSERT_FALSE(r.error) << r.errOut;
  };
  add({"-c", "-b", "-B", file, "bcrypt-user", "pw-one"});
  add({"-b", "-s", file, "sha-user", "pw-two"});
  std::ofstream(file, std::ios::app) << "# a comment\n\n   old-user:$2b$10$abcdefghijklmnopqrstuuMSQu8HsM5ubhA4t5R3dP6R3i3JlxK6y\nshort:abcd\n";
  auto h = NewHtpasswdFromFile(file);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_TRUE((*h)->Validate("bcrypt-user", "pw-one"));
  EXPECT_FALSE((*h)->Validate("bcrypt-user", "pw-two"));
  EXPECT_TRUE((*h)->Validate("sha-user", "pw-two"));
  EXPECT_FALSE((*h)->Validate("sha-user", "pw-one"));
  EXPECT_FALSE((*h)->Validate("nobody", "pw-one"));
  EXPECT_EQ((*h)->Users.count("old-user"), 1u);  // leading blanks dropped

  testing::internal::CaptureStderr();
  EXPECT_FALSE((*h)->Validate("old-user", "anything"));
  EXPECT_FALSE((*h)->Validate("short", "abcd"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Invalid htpasswd entry for old-user. Must be a SHA or bcrypt entry."), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid htpasswd entry for short. Must be a SHA or bcrypt entry."), std::string::npos);
  unlink(file.c_str());

  EXPECT_FALSE(NewHtpasswd("a:b\nc:d:e\n").ok());    // field counts differ
  EXPECT_FALSE(NewHtpasswd("a\"b:c\n").ok());        // bare quote
  EXPECT_FALSE(NewHtpasswdFromFile(tempPath("missing")).ok());
}

TEST(RecordsTest, QuotingAndComments) {
  auto r = ReadRecords("\"a,b\",\"x\"\"y\"\n# skip\n\n  c ,d\r\n", ',');
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0][0], "a,b");
  EXPECT_EQ((*r)[0][1], "x\"y");
  EXPECT_EQ((*r)[1][0], "c ");
  EXPECT_EQ((*r)[1][1], "d");
}

TEST(ValidatorTest, Domains) {
  std::vector<std::string> domains = {"*", "Example.COM"};
  auto all = newValidatorImpl(domains, "", nullptr);
  EXPECT_EQ(domains, (std::vector<std::string>{"*", "@example.com"}));
  EXPECT_TRUE(all("anyone@elsewhere.org"));
  EXPECT_FALSE(all(""));

  std::vector<std::string> one = {"example.com"};
  auto v = newValidatorImpl(one, "", nullptr);
  EXPECT_TRUE(v("ALICE@EXAMPLE.COM"));
  EXPECT_FALSE(v("alice@example.com.evil"));
  EXPECT_FALSE(v("alice@sub.example.com"));
  EXPECT_FALSE(v("alice@notexample.com"));
}

TEST(ValidatorTest, WatchedFileReplacedByMove) {
  std::string file = tempPath("emails");
  std::ofstream(file) << "  Alice@Example.com  \n";
  std::atomic<int> updates{0};
  std::vector<std::string> none;
  auto v = newValidatorImpl(none, file, [&] { updates++; });
  EXPECT_TRUE(v("alice@example.com"));
  EXPECT_FALSE(v("bob@example.com"));

  // Generous bound: the reload normally lands within milliseconds, but a loaded machine running
  // the sanitizer build in parallel can hold the watcher thread back.
  auto waitFor = [&](const std::string& email, bool want) {
    for (int i = 0; i < 500; i++) {
      if (v(email) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  std::string next = file + ".new";
  std::ofstream(next) << "bob@example.com\n";
  ASSERT_EQ(rename(next.c_str(), file.c_str()), 0);
  EXPECT_TRUE(waitFor("bob@example.com", true));
  EXPECT_FALSE(v("alice@example.com"));
  // The callback runs just after the new set is in place.
  bool updated = false;
  for (int i = 0; i < 500 && !updated; i++) {
    updated = updates.load() > 0;
    if (!updated) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(updated);

  // A malformed file keeps the previous set.
  std::ofstream(next) << "carol@example.com\ndave@example.com,extra\n";
  ASSERT_EQ(rename(next.c_str(), file.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(v("bob@example.com"));
  EXPECT_FALSE(v("carol@example.com"));

  // Written in place.
  std::ofstream(file) << "erin@example.com\n";
  EXPECT_TRUE(waitFor("erin@example.com", true));
  unlink(file.c_str());
}

}  // namespace
