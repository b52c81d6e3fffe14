#include "ostrand/pkg/signals/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace ostrand::signals {
namespace {

const int shutdownSignals[] = {SIGINT, SIGTERM};

std::atomic<bool> onlyOneSignalHandler{false};
// The write end of the pipe that carries signals from the handler to the waiting thread. A
// handler may do little more than write(2), so the thread does the rest.
int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = write(signalPipe[1], &b, 1);
  (void)n;
  errno = saved;
}

bool readSignal() {
  unsigned char b;
  for (;;) {
    ssize_t n = read(signalPipe[0], &b, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

support::Context SetupSignalContext() {
  if (onlyOneSignalHandler.exchange(true)) {
    std::fputs("SetupSignalContext called twice\n", stderr);
    std::abort();
  }
  if (pipe2(signalPipe, O_CLOEXEC) != 0) {
    std::perror("signal pipe");
    std::abort();
  }
  auto [ctx, cancel] = support::Context::WithCancel(support::Context::Background());
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : shutdownSignals) sigaction(sig, &sa, nullptr);

  std::thread([cancel = cancel] {
    if (!readSignal()) return;
    cancel();
    if (!readSignal()) return;
    std::_Exit(1);  // second signal: exit directly
  }).detach();
  return ctx;
}

}  // namespace ostrand::signals
