/*
 * Feeds byte streams to the decoder through a pipe and compares the sequence of decoded values and
 * failures with what is expected. One test covers recovery after malformed input, the other the
 * size limit.
 */
#include "ferrowick/pkg/jsonrpc/decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using ferrowick::jsonrpc::StreamDecoder;

namespace {

// Every value the decoder yields from stream (written whole, then closed) as compact JSON, and
// "!" for each value it fails on.
std::vector<std::string> decodeAll(const std::string& stream) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // A separate thread writes because a stream larger than the pipe's buffer would block the write
  // until the decoder reads.
  std::thread writer([&] {
    (void)!::write(p[1], stream.data(), stream.size());
    ::close(p[1]);
  });
  StreamDecoder d(p[0], -1);
  std::vector<std::string> got;
  // End of stream is reported again on each later peek, so three such reports end the loop. Other
  // peek errors, such as a read that brought only junk, just lead to another try.
  for (int quiet = 0; quiet < 3;) {
    auto c = d.PeekNonBlank();
    if (!c.ok()) {
      if (c.error().Text() == "EOF") quiet++;
      continue;
    }
    auto v = d.Decode();
    got.push_back(v.ok() ? v->dump() : "!");
  }
  writer.join();
  ::close(p[0]);
  return got;
}

}  // namespace

TEST(StreamDecoder, SkipsEveryMalformedPrefix) {
  const std::string answer = R"({"id":7,"result":{"a":[1,2]}})";
  const std::string deep(600, '[');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  // One failure covers everything up to the next opening brace: 600 open brackets fail once, at
  // the 513th, and the rest are skipped. An unclosed value that swallowed a whole answer is
  // rewound to just after its first byte, so that answer is still found.
  const Case cases[] = {
      {"values back to back", answer + " \n" + answer, {answer, answer}},
      {"stray closing bracket", "]" + answer, {"!", answer}},
      {"stray closing brackets between blanks", " ] \n}\t]" + answer, {"!", answer}},
      {"garbage with brackets", "\x01garbage}{ not json ]" + answer, {"!", "!", answer}},
      {"truncated key takes the next answer's start", R"({"id":1,"res)" + answer, {"!", answer}},
      {"truncated value before a newline", "{\"id\":1,\"result\":tr\n" + answer, {"!", answer}},
      {"value not closed before the next", R"({"id":1,"result":[1,2)" + answer, {"!", answer}},
      {"unclosed value holding the next answer", R"({"id":1,"result":)" + answer, {"!", answer}},
      {"a value that is not an object", "[1,2]\"s\"" + answer, {"[1,2]", "\"s\"", answer}},
      {"a bare number keeps the byte after it", "42" + answer, {"42", answer}},
      {"nesting beyond the limit", deep + answer, {"!", answer}},
      {"a truncated value at the end", answer + R"({"id":8,"res)", {answer, "!"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeAll(c.stream), c.want) << c.name;
}

TEST(StreamDecoder, ValueAtTheSizeLimit) {
  // A value just within the limit is read whole; one beyond it fails and what follows is read.
  std::string big = "[\"" + std::string(StreamDecoder::kMaxValueBytes - 4, 'x') + "\"]";
  // Four bytes over the limit, where big is exactly at it. The filler has no opening brace, so
  // skipping runs on to the final {}.
  std::string over = "[\"" + std::string(StreamDecoder::kMaxValueBytes, 'x') + "\"]";
  auto got = decodeAll(big + over + "{}");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], big);
  EXPECT_EQ(got[1], "!");
  EXPECT_EQ(got[2], "{}");
}
