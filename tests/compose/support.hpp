// Fixtures shared by the compose tests: temporary trees, scripts, PATH and environment
// overrides, a captured service log, and helper servers run as child processes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service/config.hpp"

namespace belvane::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// A /bin/sh script with the given body, executable.
void writeScript(const std::string& path, const std::string& body);

// Sets (or with nullopt unsets) one environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Everything the service log writes while the object lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The messages, without the "[belvane] DATE TIME " prefix and the newline.
  std::vector<std::string> messages() const;

 private:
  int fd_;
  int old_;
};

// Open descriptors of this process.
int openFdCount();
// True when this process has a child that waitpid could still collect.
bool hasUnreapedChild();
// A loopback TCP port that nothing listens on at the moment of the call.
int unusedPort();

// A helper server run as a child process, killed and reaped on destruction. With
// `printsPort`, construction waits for the port on the first line of its standard output.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& argv, bool printsPort = true);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A CA and a server certificate for 127.0.0.1 and localhost, made with openssl.
struct TestCerts {
  std::string ca, cert, key;
};
TestCerts makeCerts(const TempDir& dir);

// Path of a script in tests/compose/servers.
std::string serverScript(std::string_view name);

// A plain libcurl GET, for checking what a server holds: (status, body).
std::pair<long, std::string> httpGet(const std::string& url);

// The peak resident set size of this process in KiB, and a reset of that peak.
long peakRssKiB();
void resetPeakRss();

}  // namespace belvane::testing
