// Benchmark of the SPDK JSON-RPC client against the stand-in target: calls per second at 1, 16,
// 256 and 1024 concurrent callers next to the ceiling that the reader's 10-millisecond cycle
// allows (one response per cycle, 100 calls per second), CPU use of an idle client, and resident
// memory over many calls.
//
//   rpc_bench [--seconds S] [--calls N] [--idle S]
//
// The memory phase runs N calls (100000 by default) at the reader's pace, about N/100 seconds. Run
// the build without sanitizers: their quarantine of freed memory grows the resident size.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ferrowick/pkg/spdk/client/client.h"
#include "tests/spdk/standin.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kCeiling = 1000.0 / 10.0;  // one response per 10 ms reader cycle

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `callers` threads making calls; after `warmup` seconds, counts the calls completed in the
// next `seconds` and returns them per second.
double rate(ferrowick::spdk::client::Client& c, int callers, double warmup, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; i++) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (c.LogGetLevel().ok()) {
          done++;
        } else {
          failed++;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  long before = done.load();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long counted = done.load() - before;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  if (failed) std::printf("  (%ld calls failed)\n", failed.load());
  return static_cast<double>(counted) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10, idle = 5;
  long calls = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--calls")) calls = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--idle")) idle = std::atof(argv[i + 1]);
  }
  spdktest::StandIn target;
  auto made = ferrowick::spdk::client::internal::NewClientOnPath(ferrowick::jsonrpc::Context::Background(), target.Socket());
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  auto& c = **made;

  std::printf("calls per second (ceiling %.0f from the 10 ms reader cycle)\n", kCeiling);
  bool ok = true;
  for (int callers : {1, 16, 256, 1024}) {
    // Warm-up: one second, and the time to answer a full window of callers once.
    double r = rate(c, callers, 1 + callers / kCeiling, seconds);
    std::printf("  %4d callers: %7.1f calls/s  ratio %.3f\n", callers, r, r / kCeiling);
    ok = ok && r / kCeiling >= 0.95;
  }

  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle));
  double idleShare = (cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("idle CPU: %.3f%% of one core (limit 1%%)\n", idleShare * 100);
  ok = ok && idleShare < 0.01;

  std::printf("resident memory over %ld calls (16 callers):\n", calls);
  std::atomic<long> next{0};
  long warm = calls / 10;
  long rssWarm = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; i++) {
    threads.emplace_back([&] {
      for (long n; (n = next++) < calls;) {
        (void)c.LogGetLevel();
        if (n == warm) rssWarm = rssKiB();
        if (n % 10000 == 0) std::printf("  after %6ld calls: %ld KiB\n", n, rssKiB());
      }
    });
  }
  for (auto& t : threads) t.join();
  long rssEnd = rssKiB();
  double growth = rssWarm ? static_cast<double>(rssEnd) / static_cast<double>(rssWarm) : 0;
  std::printf("  after warm-up %ld KiB, at the end %ld KiB: ratio %.3f\n", rssWarm, rssEnd, growth);
  ok = ok && growth < 1.10;
  std::printf("%s\n", ok ? "PASS" : "BELOW TARGET");
  return ok ? 0 : 1;
}
