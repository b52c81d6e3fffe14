// What the fuzz programs whose code under test runs on threads of its own (servers, a stand-in
// upstream) set up before libFuzzer reads its flags.
//
// libFuzzer's leak check after each input is turned off (the check at exit stays): it counts the
// allocations and frees of every thread while one input runs, and the other threads free what they
// allocated for a connection after the input has returned, so nearly every input looked like a
// leak and was run again followed by a stop-the-world scan of the heap, which made these programs
// five to seven times slower. Leaks still show in the report at exit, which sees the whole run.
//
// The process also keeps all its threads on the core it starts on: each input is handed between
// the input's thread and the others several times, and hand-offs within one core cost about a
// third less processor time than hand-offs across cores.
#pragma once

#include <sched.h>

#include <vector>

// Puts -detect_leaks=0 first among the flags, so that one given on the command line still wins,
// and pins the process to its current core before the code under test starts its threads.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (int cpu = ::sched_getcpu(); cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
  }
  static std::vector<char*> args;
  static char flag[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (*argc > 0 ? 1 : 0), flag);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}
