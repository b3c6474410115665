// Small fixtures every test directory needs: a throw-away directory, whole-file reads and
// writes, an executable script, directory listings, and one environment variable set for a
// scope.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
// Replaces the file's content and sets its mode; a failure fails the test.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// A /bin/sh script with the given body, executable.
void writeScript(const std::string& path, const std::string& body);
// True when something, a dangling link included, has that name.
bool exists(const std::string& path);
// Entry names of a directory, sorted; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& path);

// A loopback TCP port that nothing listens on at the moment of the call.
int unusedPort();

// A loopback port (`port`, or a free one for 0) that plays a container's application for the
// readiness check and the watch: a connection that sends nothing is closed at once; one that
// sends an HTTP request gets the status set (200 at first; 0 closes it unanswered) and is then
// closed. Counts the connections it accepted and keeps the paths it was asked for.
class LoopbackListener {
 public:
  explicit LoopbackListener(int port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  void answer(int status) { answerInTurn({status}); }
  // The statuses of the next requests in order, the last one repeated after.
  void answerInTurn(std::vector<int> statuses);
  std::vector<std::string> asked() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<int> statuses_{200};  // guarded by mu_
  std::vector<std::string> asked_;  // guarded by mu_
  std::thread thread_;
};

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

}  // namespace belvane::testing
