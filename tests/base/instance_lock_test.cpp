// The one-instance lock across real processes: a lock a process holds keeps every other one
// out, and names it; it goes with its holder however the holder ends, and the commands a
// holder started keep no one out once it is gone.
#include "base/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace belvane {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What an attempt to take the lock gives: "held PID TEXT", "taken" or "error TEXT".
std::string attempt(const std::string& path) {
  Result<InstanceLock> lock = InstanceLock::take(path);
  if (lock) return "taken";
  if (const LockHeld* held = lock.error().find<LockHeld>()) {
    return "held " + std::to_string(held->pid) + " " + lock.error().text();
  }
  return "error " + lock.error().text();
}

// In a process that then waits to be killed: takes the lock and keeps it.
std::string takeAndKeep(const std::string& path) {
  static std::optional<InstanceLock> kept;
  Result<InstanceLock> lock = InstanceLock::take(path);
  if (!lock) return "error " + lock.error().text();
  kept.emplace(std::move(*lock));
  return "taken";
}

// A child process running `body`; it writes what `body` returns to the parent, then either
// exits or, with `stay`, waits to be killed. Killed and reaped on destruction.
class Child {
 public:
  Child(std::function<std::string()> body, bool stay) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string said = body() + "\n";
      if (::write(fds[1], said.data(), said.size()) < 0) ::_exit(3);
      ::close(fds[1]);
      while (stay) ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[512];
    // One line, then end of file when the child exits (or closes it).
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      said_.append(buf, static_cast<size_t>(n));
      if (said_.ends_with('\n')) break;
    }
    ::close(fds[0]);
    if (said_.ends_with('\n')) said_.pop_back();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  pid_t pid() const { return pid_; }
  const std::string& said() const { return said_; }

  // SIGKILL, then waits until it is gone.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string said_;
};

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/belvane-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/run/belvane/belvane.pid";
  }
  void TearDown() override {
    if (sleeper_ > 0) ::kill(sleeper_, SIGKILL);
    std::filesystem::remove_all(dir_);
  }

  // Another process's attempt, while this one goes on.
  std::string attemptElsewhere() const {
    Child c([this] { return attempt(path_); }, false);
    return c.said();
  }
  // The file's content, its newlines as "\n", read by another process: a holder that opened
  // and closed the file itself would drop its own lock.
  std::string fileElsewhere() const {
    Child c(
        [this] {
          std::string text = readFile(path_), out;
          for (char ch : text) out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
          return out;
        },
        false);
    return c.said();
  }

  std::string dir_, path_;
  pid_t sleeper_ = -1;
};

TEST_F(InstanceLockTest, TheHolderKeepsEveryOtherProcessOutAndIsNamed) {
  Result<InstanceLock> held = InstanceLock::take(path_);
  ASSERT_TRUE(held) << held.error().text();
  const std::string me = std::to_string(::getpid());
  EXPECT_EQ(fileElsewhere(), me + "\\n") << "its missing directories made, its PID written";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(attemptElsewhere(), "held " + me + " " + path_ + " is held by PID " + me);
  }
  EXPECT_EQ(fileElsewhere(), me + "\\n") << "a refused process leaves the file as it was";
}

// The kernel, not the file, decides: a holder that dies (SIGKILL: no clean-up of its own)
// leaves its PID in the file and keeps no one out.
TEST_F(InstanceLockTest, AKilledHolderReleasesItAndItsFileStopsNoOne) {
  Child holder([this] { return takeAndKeep(path_); }, true);
  ASSERT_EQ(holder.said(), "taken");
  const std::string pid = std::to_string(holder.pid());
  EXPECT_EQ(attemptElsewhere(), "held " + pid + " " + path_ + " is held by PID " + pid);
  holder.kill();
  EXPECT_EQ(fileElsewhere(), pid + "\\n");
  EXPECT_EQ(attemptElsewhere(), "taken");
  Result<InstanceLock> mine = InstanceLock::take(path_);
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_EQ(fileElsewhere(), std::to_string(::getpid()) + "\\n") << "the stale PID replaced whole";
}

// A command the holder started, still running after the holder is gone, must not keep the
// next service out (a lock on an inherited descriptor would).
TEST_F(InstanceLockTest, ACommandThatOutlivesItsHolderHoldsNothing) {
  Child holder(
      [this] {
        std::string got = takeAndKeep(path_);
        pid_t cmd = ::fork();
        if (cmd == 0) {
          ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
          ::_exit(127);
        }
        return got + " " + std::to_string(cmd);
      },
      true);
  ASSERT_TRUE(holder.said().starts_with("taken ")) << holder.said();
  sleeper_ = std::stoi(holder.said().substr(6));
  holder.kill();
  ASSERT_EQ(::kill(sleeper_, 0), 0) << "the command still runs";
  EXPECT_EQ(attemptElsewhere(), "taken");
}

TEST_F(InstanceLockTest, APathThatCannotHoldItFailsWithTheFileSystemsError) {
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    std::string path, error;
  };
  for (const Case& c : {
           Case{dir_ + "/file/belvane.pid", "error mkdir " + dir_ + "/file: not a directory"},
           Case{dir_ + "/file/run/belvane.pid", "error mkdir " + dir_ + "/file: not a directory"},
           Case{dir_, "error open " + dir_ + ": is a directory"},
       }) {
    EXPECT_EQ(attempt(c.path), c.error) << c.path;
  }
}

}  // namespace
}  // namespace belvane
