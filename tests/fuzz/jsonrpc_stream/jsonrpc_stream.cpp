// The SPDK client's response stream: bytes from the target's socket go through the stream decoder
// and the response decoder the way the reader uses them, skipping what does not decode. The
// decoder must make progress on every input and end cleanly at the end of the stream.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ferrowick/pkg/jsonrpc/client.h"
#include "ferrowick/pkg/jsonrpc/decoder.h"

namespace {

// A descriptor that never turns readable: the wake pipe of a reader that is never woken.
int wakeFd() {
  static int fds[2] = {-1, -1};
  if (fds[0] < 0 && ::pipe(fds) != 0) std::abort();
  return fds[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // stays within one pipe buffer, so the whole input is written up front
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 16);
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fds[1]);

  ferrowick::jsonrpc::StreamDecoder decoder(fds[0], wakeFd());
  // The reader's cycle. Every round consumes a byte or more, or reads once; at the end of the
  // stream every round fails, and a few such rounds in a row end the run.
  int failedInARow = 0;
  for (size_t rounds = 0; failedInARow < 4; rounds++) {
    if (rounds > 2 * size + 16) __builtin_trap();  // no progress
    if (!decoder.PeekNonBlank().ok()) {
      failedInARow++;
      continue;
    }
    failedInARow = 0;
    auto v = decoder.Decode();
    if (!v.ok()) continue;
    auto r = ferrowick::jsonrpc::DecodeResponse(*v);
    if (r.ok()) {
      (void)ferrowick::jsonrpc::FormatResponse(*r);
    } else {
      (void)r.error().Text();
    }
  }
  ::close(fds[0]);
  return 0;
}
