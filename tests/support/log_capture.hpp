// Captures the service log, and standard error (the fatal line and the server's diagnostics),
// for a test:
//
//   LogCapture log;                            // the service log goes to a temp file
//   ... requests ...
//   EXPECT_THAT(log.messages(), ElementsAre(MatchesRegex("GET /x .*")));
#pragma once

#include <string>
#include <vector>

namespace belvane::testing {

// Sends the service log to a temporary file while it lives (one capture at a time; the log
// fd is process-wide). The previous destination is restored on destruction.
class LogCapture {
 public:
  LogCapture();
  // Appends the service log to `path` instead, a file others append to as well (an event log
  // shared with the fakes); the file stays.
  explicit LogCapture(const std::string& path);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every whole line written so far, without its newline; opens no descriptor.
  std::vector<std::string> lines() const;
  // The lines with their "[belvane] YYYY/MM/DD HH:MM:SS.uuuuuu " prefix removed; a line
  // without that exact prefix is returned whole, so a format fault shows in the comparison.
  std::vector<std::string> messages() const;

 private:
  std::string path_;
  bool own_ = true;
  int fd_ = -1;
  int previous_ = -1;
};

// Points standard error (descriptor 2) at a temporary file while it lives; one at a time.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to standard error so far; opens no descriptor.
  std::string text() const;

 private:
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace belvane::testing
