// portreeve: an authenticating reverse proxy.
#include <cstdio>
#include <cstdlib>

#include "portreeve/startup.h"

int main(int argc, char** argv) {
  int status = portreeve::Main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Request tasks may still be running; in-flight requests are not waited for.
  std::_Exit(status);
}
