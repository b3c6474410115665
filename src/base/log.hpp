// The service log and the fatal line.
//
// serviceLog writes "[belvane] YYYY/MM/DD HH:MM:SS.uuuuuu message\n" to standard output in one
// write, so lines from different threads never interleave. Safe to call from any thread.
#pragma once

#include <string_view>

namespace belvane {

void serviceLog(std::string_view message);

// "YYYY/MM/DD HH:MM:SS message\n" on standard error: fatal start-up errors and diagnostics of
// the HTTP server itself.
void diagnosticLog(std::string_view message);

// diagnosticLog, then exit with status 1.
[[noreturn]] void fatal(std::string_view message);

// Points the service log at another descriptor (tests capture it this way). Returns the old one.
int setServiceLogFd(int fd);

// While set, each service log message is also handed to `tap`, on the thread that logs it
// (start-up mirrors its lines into the service manager's status this way). nullptr ends it.
using ServiceLogTap = void (*)(std::string_view message);
void setServiceLogTap(ServiceLogTap tap);

// While held, the calling thread's service log lines wait in memory until flushServiceLog(),
// so that a thread answering many requests at a time writes their lines in one go. They still
// go out whole and in order, at most a pipe's atomic write at once. A holder flushes before it
// does anything that must come after the lines (such as sending the replies they log).
void holdServiceLog(bool hold);
void flushServiceLog();

}  // namespace belvane
