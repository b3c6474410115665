// The cost of starting a program the way the service starts docker-compose: CPU and wall time
// per start of runC, with the service's own memory held, so that any cost that grows with the
// size of the caller (copying its page tables) shows.
//
// Usage: belvane_bench_spawn [STARTS] [BALLAST_MIB] [PROGRAM]   (default 200, 256, /bin/true)
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "host/runner.hpp"

namespace {

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  int starts = argc > 1 ? std::atoi(argv[1]) : 200;
  size_t ballastMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  std::string program = argc > 3 ? argv[3] : "/bin/true";
  // A log line per start is not what is measured.
  belvane::setServiceLogFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // Touched, so that its pages are mapped as a long-running service's heap is.
  std::vector<char> ballast(ballastMiB << 20);
  std::memset(ballast.data(), 1, ballast.size());

  double selfBefore = cpuSeconds(RUSAGE_SELF);
  double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
  auto wallBefore = std::chrono::steady_clock::now();
  int failed = 0;
  for (int i = 0; i < starts; ++i) {
    auto r = belvane::runC(belvane::Context::background(), std::chrono::seconds(30), program, {});
    if (!r.status) ++failed;
  }
  double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  double self = cpuSeconds(RUSAGE_SELF) - selfBefore;
  double children = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
  std::printf(
      "starts %d (failed %d), ballast %zu MiB: per start %.2f ms wall, %.2f ms CPU in the "
      "caller, %.2f ms CPU in the child\n",
      starts, failed, ballastMiB, wall * 1e3 / starts, self * 1e3 / starts,
      children * 1e3 / starts);
  return failed == 0 ? 0 : 1;
}
