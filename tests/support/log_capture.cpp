/*
 * Redirects log output into a file and reads it back through the same descriptor. LogCapture swaps
 * the descriptor the service log writes to, while StderrCapture swaps descriptor 2 itself. Both
 * remember the earlier destination and restore it in the destructor, so captures of one kind must
 * end in the reverse order of their creation.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>

#include "base/error.hpp"
#include "base/log.hpp"

namespace belvane::testing {

namespace {

// A new empty file under $TMPDIR (or /tmp), open for writing; -1 after a test failure.
int tempFile(std::string& path) {
  const char* dir = std::getenv("TMPDIR");
  path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/capture-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) ADD_FAILURE() << "mkstemp: " << errnoText(errno);
  return fd;
}

// What has been written through `fd` so far. pread leaves the shared offset alone and opens
// nothing, so it works even when the process is out of descriptors.
std::string readAll(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    // The text's size doubles as the file offset, so each pass continues where the last one ended.
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

LogCapture::LogCapture() {
  fd_ = tempFile(path_);
  if (fd_ >= 0) previous_ = setServiceLogFd(fd_);
}

LogCapture::LogCapture(const std::string& path) : path_(path), own_(false) {
  // Opened for reading too because lines() reads through it; O_APPEND puts each write at the
  // current end, after what other writers added.
  fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    ADD_FAILURE() << "open " << path << ": " << errnoText(errno);
    return;
  }
  previous_ = setServiceLogFd(fd_);
}

LogCapture::~LogCapture() {
  if (fd_ < 0) return;
  // Restored before the close, so the log never points at a closed descriptor.
  setServiceLogFd(previous_);
  ::close(fd_);
  if (own_) ::unlink(path_.c_str());
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::string text = readAll(fd_);
  size_t start = 0;
  // Text after the last newline is left out: "a\nb" gives only "a".
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

std::vector<std::string> LogCapture::messages() const {
  static const std::regex prefix(R"(^\[belvane\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  std::vector<std::string> out;
  for (auto& line : lines()) {
    std::smatch m;
    if (std::regex_search(line, m, prefix))
      out.push_back(m.suffix().str());
    else
      out.push_back(std::move(line));
  }
  return out;
}

StderrCapture::StderrCapture() {
  fd_ = tempFile(path_);
  if (fd_ < 0) return;
  // The minimum of 3 keeps the saved copy off the standard descriptors, and close-on-exec keeps it
  // out of executed programs.
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  if (saved_ < 0) return;
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string StderrCapture::text() const {
  return fd_ < 0 ? std::string() : readAll(fd_);
}

}  // namespace belvane::testing
