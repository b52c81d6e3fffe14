// A decoder of consecutive JSON values on a byte stream, with nothing required between them. It
// reads only as far as the value it decodes, so the next value stays buffered. Reads block until
// data arrives, the connection fails or the wake descriptor turns readable. Limits: 64 MiB and 512
// levels of nesting per value.
//
// A value that fails to decode is skipped as a malformed prefix of the stream: decoding starts
// again at the first '{' after the failed value's first byte (every answer of the peer is an
// object, and a truncated value may have taken the start of the next answer into itself). The
// bytes of the value being decoded stay buffered for that, so the buffer holds at most the size
// limit and one read; bytes that are skipped are dropped as they are read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace ferrowick::jsonrpc {

class StreamDecoder {
 public:
  static constexpr size_t kMaxValueBytes = 64u << 20;
  static constexpr int kMaxDepth = 512;

  StreamDecoder(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

  // The next byte that is not blank (while skipping a malformed stretch: the next '{'), left
  // unread. Reads at most once, waiting for data only when none is buffered; an error when the
  // stream fails or when that one read brought no such byte.
  support::Result<char> PeekNonBlank();
  // Decodes the next value. After a failure the decoder skips to the next '{' as described above.
  support::Result<support::json::Json> Decode();

  // Internal, for the input iterator: true when a byte is available (reading when needed).
  bool More();
  char Current() const { return buf_[pos_]; }
  void Advance() {
    pos_++;
    taken_++;
  }

 private:
  bool fill();

  int fd_;
  int wakeFd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t start_ = 0;        // where the value being decoded begins in buf_
  bool decoding_ = false;   // bytes from start_ on must stay buffered
  bool skipping_ = false;   // a value failed: drop bytes up to the next '{'
  size_t taken_ = 0;        // bytes of the value being decoded
  support::Error err_;
};

}  // namespace ferrowick::jsonrpc
