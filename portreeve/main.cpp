// portreeve: an authenticating reverse proxy.
#include <cstdio>

int main(int, char**) {
  std::fprintf(stderr, "Usage of portreeve:\n");
  return 0;
}
