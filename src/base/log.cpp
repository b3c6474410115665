#include "base/log.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace belvane {

namespace {

std::atomic<int> gLogFd{STDOUT_FILENO};

std::string stamp(bool micros) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  if (micros)
    n += static_cast<size_t>(
        snprintf(buf + n, sizeof buf - n, ".%06ld", static_cast<long>(tv.tv_usec)));
  return std::string(buf, n);
}

void writeLine(int fd, std::string line, std::string_view message) {
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

void serviceLog(std::string_view message) {
  writeLine(gLogFd.load(), "[belvane] " + stamp(true) + " ", message);
}

void diagnosticLog(std::string_view message) {
  writeLine(STDERR_FILENO, stamp(false) + " ", message);
}

void fatal(std::string_view message) {
  diagnosticLog(message);
  std::_Exit(1);
}

int setServiceLogFd(int fd) {
  return gLogFd.exchange(fd);
}

}  // namespace belvane
