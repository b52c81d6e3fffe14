// ferrowick: drives a local SPDK target and the host side of its exported volumes.
#include <cstdio>

int main(int, char**) {
  std::printf("NAME:\n   ferrowick - SPDK node helper\n");
  return 0;
}
