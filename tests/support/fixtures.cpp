/*
 * Gives tests real operating-system resources, each released or put back by the destructor of the
 * object that took it. The listener serves one connection at a time on its own thread, while the
 * test's thread sets the replies and reads the requested paths through two vectors under one
 * mutex. The file helpers keep no state between calls.
 */
#include "support/fixtures.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace belvane::testing {

// Binds with port 0, so that the kernel picks a free port, and reads the choice back with
// getsockname. The socket never listens and is closed before returning, which leaves the port free
// for the caller to bind.
int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

LoopbackListener::LoopbackListener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The getsockname call overwrites addr, so port_ below holds the real port even when 0 was asked
  // for. The socket already listens before the thread starts, so early connections wait in the
  // backlog.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 128) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback listener");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      ++accepted_;
      // One request head, or the end of a connection that only checked the port.
      timeval limit{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string head;
      char buf[1024];
      // Stops at the blank line that ends a request head, once 8192 bytes have arrived, or when
      // recv reports end of input, an error or the timeout. Without the blank line no path is
      // recorded and no status used up.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        // The path lies between the first two spaces: in "GET /healthz HTTP/1.1" they are at 3 and
        // 12, so substr(4, 8) gives "/healthz".
        size_t sp = head.find(' ');
        size_t sp2 = head.find(' ', sp + 1);
        int status;
        {
          std::lock_guard lock(mu_);
          asked_.push_back(head.substr(sp + 1, sp2 - sp - 1));
          status = statuses_.front();
          // The last status is never erased, so front() always has an element: {503, 200} answers
          // 503 once and 200 from then on.
          if (statuses_.size() > 1) statuses_.erase(statuses_.begin());
        }
        if (status > 0) {
          std::string reply = "HTTP/1.1 " + std::to_string(status) +
                              " Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  });
}

void LoopbackListener::answerInTurn(std::vector<int> statuses) {
  std::lock_guard lock(mu_);
  // An empty list becomes {200}, because the serving thread calls front() without checking.
  statuses_ = statuses.empty() ? std::vector<int>{200} : std::move(statuses);
}

std::vector<std::string> LoopbackListener::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

LoopbackListener::~LoopbackListener() {
  // Wakes the blocked accept, which then fails.
  ::shutdown(fd_, SHUT_RDWR);
  // The join comes before the close, so the thread never calls accept4 on a descriptor number that
  // has been released and perhaps reused.
  thread_.join();
  ::close(fd_);
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs this writable string, which afterwards holds
  // the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "belvane-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave directories without search or write permission behind.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // The error_code overload reports failure through ec, which is ignored here.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The inner block closes the stream before the mode is set. The explicit chmod makes the mode
// exact whatever the umask or the file's earlier mode. A failed ASSERT returns from this function
// only; the caller runs on.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.flush()) << "write " << path;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body, 0755);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, since setenv may invalidate the pointer from getenv. An unset variable leaves
  // old_ empty, which the destructor tells apart from one set to "".
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace belvane::testing
