/*
 * Builds each line as one string and hands it straight to write(2), with no lock or stdio buffer
 * between. Service lines may first gather in a buffer that belongs to the calling thread, while
 * the descriptor and the tap are atomics shared by all threads.
 */
#include "base/log.hpp"

#include <limits.h>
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
std::atomic<ServiceLogTap> gLogTap{nullptr};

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

void writeAll(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    // Any other error drops the rest without telling the caller.
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

struct HeldLines {
  bool on = false;
  std::string lines;
};
thread_local HeldLines tHeld;

void writeLine(int fd, std::string line, std::string_view message, bool mayHold) {
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (!mayHold || !tHeld.on) return writeAll(fd, line);
  // With PIPE_BUF at 4096, 4000 bytes held and a new line of 200 cause a flush, and the 200 start
  // a fresh batch.
  if (tHeld.lines.size() + line.size() > PIPE_BUF) flushServiceLog();
  // Nothing is held by now, so writing directly keeps the order.
  if (line.size() >= PIPE_BUF) return writeAll(fd, line);
  tHeld.lines.append(line);
}

}  // namespace

void serviceLog(std::string_view message) {
  writeLine(gLogFd.load(), "[belvane] " + stamp(true) + " ", message, true);
  // The tap gets the bare message at once, even while the line is held.
  if (ServiceLogTap tap = gLogTap.load()) tap(message);
}

void diagnosticLog(std::string_view message) {
  writeLine(STDERR_FILENO, stamp(false) + " ", message, false);
}

void fatal(std::string_view message) {
  diagnosticLog(message);
  std::_Exit(1);
}

int setServiceLogFd(int fd) {
  return gLogFd.exchange(fd);
}

void setServiceLogTap(ServiceLogTap tap) {
  gLogTap.store(tap);
}

void holdServiceLog(bool hold) {
  if (!hold) flushServiceLog();
  tHeld.on = hold;
}

void flushServiceLog() {
  if (tHeld.lines.empty()) return;
  // The descriptor is read here, so held lines go wherever the log points at flush time.
  writeAll(gLogFd.load(), tHeld.lines);
  tHeld.lines.clear();
}

}  // namespace belvane
