/*
 * Raises the soft open-file limit and keeps the limits found beforehand, under a mutex, for child
 * processes to be given back.
 */
#include "base/fd_limit.hpp"

#include <cerrno>
#include <mutex>

namespace belvane {

namespace {

std::mutex gMu;
std::optional<rlimit> gStart;  // guarded by gMu

}  // namespace

Status raiseOpenFileLimit() {
  rlimit found{};
  if (::getrlimit(RLIMIT_NOFILE, &found) != 0) return fail("getrlimit: " + errnoText(errno));
  {
    std::lock_guard lock(gMu);
    // Only the first call stores them; a later one would find the soft limit already raised.
    if (!gStart) gStart = found;
  }
  if (found.rlim_cur == found.rlim_max) return {};
  rlimit raised = found;
  raised.rlim_cur = found.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return fail("setrlimit: " + errnoText(errno));
  return {};
}

std::optional<rlimit> startOpenFileLimit() {
  std::lock_guard lock(gMu);
  return gStart;
}

}  // namespace belvane
