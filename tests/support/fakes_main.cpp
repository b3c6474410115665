// belvane_fakes DIR: installs the fake docker-compose and docker into DIR/bin, controlled
// through DIR/ctl, for the tests that run the real binary from a shell.
#include <cstdio>
#include <exception>

#include "support/fake_compose.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: belvane_fakes DIR\n");
    return 2;
  }
  try {
    belvane::testing::writeFakes(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "belvane_fakes: %s\n", e.what());
    return 1;
  }
  return 0;
}
