#include "compose/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include "base/fd_limit.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"

namespace belvane {

namespace {

using Clock = Context::Clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe with both ends above the standard descriptors, so that the child's
// dup2 onto 1 and 2 can never overwrite the other pipe's end.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return false;
  std::array<Fd, 2> ends{Fd(p[0]), Fd(p[1])};
  for (Fd& e : ends) {
    if (e.get() <= STDERR_FILENO) {
      int moved = ::fcntl(e.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved < 0) return false;
      e.reset(moved);
    }
  }
  readEnd = std::move(ends[0]);
  writeEnd = std::move(ends[1]);
  return true;
}

// A started child, the leader of a process group of its own, until it is reaped. Destruction
// kills the group and reaps a child still unreaped, so no path out of runC leaves a zombie.
// Until reaped, the leader keeps its pid and group id from reuse, so killing the group is safe.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      kill();
      wait();
    }
  }

  // Kills the child and whatever it started in its group: a grandchild holding the output
  // streams would otherwise keep the command alive past its limit.
  void kill() {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  // Blocks until the child ends; true when it exited with status 0.
  bool wait() {
    while (!reaped_) collect(0);
    return ok_;
  }

 private:
  void collect(int flags) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, flags);
    if (r == pid_) {
      reaped_ = true;
      ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else if (r < 0 && errno != EINTR) {
      // Reaped elsewhere (SIGCHLD ignored): the outcome is unknown, so count it a failure.
      reaped_ = true;
      ok_ = false;
    }
  }

  pid_t pid_;
  bool reaped_ = false;
  bool ok_ = false;
};

// Blocks every signal on the calling thread for its lifetime, so that no handler of the service
// runs in a child between fork and exec.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// The child's side of spawn, between fork and exec: system calls only, nothing that could
// wait on a lock another thread of the service held at the fork. Reports a failure's errno on
// `report` and exits.
[[noreturn]] void startChild(const char* name, char* const* argv, int out, int err, int report,
                             const std::optional<rlimit>& limit) {
  int fail = 0;
  // A group of its own, so that a kill at the time limit reaches everything the program started.
  if (::setpgid(0, 0) != 0) fail = errno;
  int in = ::open("/dev/null", O_RDONLY);
  if (fail == 0 && (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
                    ::dup2(err, STDERR_FILENO) < 0)) {
    fail = errno;
  }
  if (in > STDERR_FILENO) ::close(in);
  // The service runs with a raised open-file limit; the child gets the one the service found.
  if (fail == 0 && limit && ::setrlimit(RLIMIT_NOFILE, &*limit) != 0) fail = errno;
  // A fresh signal state: SIGPIPE back to its default if the service ignores it (exec resets
  // the handled ones), nothing blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t none;
  sigemptyset(&none);
  if (fail == 0 && (::sigaction(SIGPIPE, &dfl, nullptr) != 0 ||
                    ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0)) {
    fail = errno;
  }
  if (fail == 0) {
    ::execvp(name, argv);
    fail = errno;
  }
  while (::write(report, &fail, sizeof fail) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts the program with the given pipes as its standard output and error. Returns the pid,
// or -1 when it could not be started (it could not be found or executed, or no process could
// be made); no child is left behind then.
pid_t spawn(const std::string& name, const std::vector<std::string>& args, int out, int err) {
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::optional<rlimit> limit = startOpenFileLimit();
  // Closed by a successful exec: end of input on it means the program runs.
  Fd reportR, reportW;
  if (!makePipe(reportR, reportW)) return -1;

  pid_t pid;
  {
    SignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) startChild(name.c_str(), argv.data(), out, err, reportW.get(), limit);
  }
  if (pid < 0) return -1;
  reportW.reset();
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(reportR.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof childErr)) return pid;
  Child failed(pid);
  (void)failed.wait();
  return -1;
}

int pollTimeoutMs(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Reads both streams until both are closed. At the deadline the child's group is killed if the
// streams are still open, whether the child itself still runs or something it started holds
// them; after that the wait for the streams has no limit. Returns true when it killed.
bool drain(Child& child, Clock::time_point deadline, Fd& out, Fd& err, std::string& outBuf,
           std::string& errBuf) {
  std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
  std::array<std::string*, 2> bufs{&outBuf, &errBuf};
  std::array<Fd*, 2> owners{&out, &err};
  std::array<char, 64 * 1024> chunk;
  bool watching = true;
  bool killed = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int timeout = watching ? pollTimeoutMs(deadline) : -1;
    if (watching && timeout == 0) {
      watching = false;
      child.kill();
      killed = true;
      continue;
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      // poll itself failed: stop the child so the streams close and reading can end.
      child.kill();
      killed = true;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = ::read(fds[i].fd, chunk.data(), chunk.size());
      if (r > 0) {
        bufs[i]->append(chunk.data(), static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
        fds[i].fd = -1;
      }
    }
  }
  return killed;
}

}  // namespace

CmdResult runC(const Context& ctx, std::chrono::nanoseconds timeout, std::string_view name,
               const std::vector<std::string>& args) {
  // Keeps now + timeout representable.
  timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365 * 100));
  Clock::time_point deadline = *ctx.withTimeout(timeout).deadline();

  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined.append(args[i]);
  }
  std::string program(name);
  serviceLog("exec: " + program + " " + joined);

  CmdResult res;
  std::string errBuf;
  auto failed = [&] {
    res.status = fail("cmd failed: " + program + " " + joined + "\nstderr: " + errBuf);
    return std::move(res);
  };

  if (!noNul(program) ||
      !std::all_of(args.begin(), args.end(), [](const std::string& a) { return noNul(a); })) {
    return failed();
  }
  if (Clock::now() >= deadline) return failed();

  Fd outR, outW, errR, errW;
  if (!makePipe(outR, outW) || !makePipe(errR, errW)) return failed();
  pid_t pid = spawn(program, args, outW.get(), errW.get());
  if (pid < 0) return failed();
  Child child(pid);
  outW.reset();
  errW.reset();

  bool killed = drain(child, deadline, outR, errR, res.output, errBuf);
  bool ok = child.wait();
  if (killed || !ok) return failed();
  return res;
}

}  // namespace belvane
