// A decoder of consecutive JSON values on a byte stream, with nothing required between them. It
// reads only as far as the value it decodes (a top-level number excepted), so the next value stays
// buffered. Reads block until data arrives, the connection fails or the wake descriptor turns
// readable. Limits: 64 MiB and 512 levels of nesting per value.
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

  // The next byte that is not blank, left unread; an error when the stream fails first.
  support::Result<char> PeekNonBlank();
  // Decodes the next value.
  support::Result<support::json::Json> Decode();
  // Drops whatever is buffered, as a fresh decoder on the same connection would.
  void Reset();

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
  size_t taken_ = 0;  // bytes of the value being decoded
  support::Error err_;
};

}  // namespace ferrowick::jsonrpc
