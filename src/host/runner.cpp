#include "host/runner.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// runs in a child before its exec.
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

// A child's stack, mapped for the spawn and unmapped after it.
class ChildStack {
 public:
  static constexpr size_t kSize = 64 * 1024;
  ChildStack()
      : base_(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0)) {}
  ~ChildStack() {
    if (ok()) ::munmap(base_, kSize);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  bool ok() const { return base_ != MAP_FAILED; }
  void* top() const { return static_cast<char*>(base_) + kSize; }

 private:
  void* base_;
};

// What the child needs, all made before it starts. The child shares the service's memory until
// its exec, so it writes its failure's errno into `fail` for the parent to read.
struct ChildPlan {
  char* const* paths;  // where to look for the program, in order
  char* const* argv;
  char* const* envp;
  int out;
  int err;
  const rlimit* limit;
  int fail;
};

// The kernel's own sigaction layout, which the raw system call takes.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// The child's side of spawn runs on the service's memory with the calling thread suspended (a
// vfork), so it makes raw system calls only: no sanitizer runtime, no lock, no errno of its own
// that matters. A fork would copy the service's page tables, which under the sanitizers costs
// more than the whole program it starts.
#define BELVANE_CHILD_SIDE __attribute__((no_sanitize("address", "thread", "undefined")))

BELVANE_CHILD_SIDE inline void noteFailure(long result, long& fail) {
  if (fail == 0 && result < 0) fail = errno;
}

BELVANE_CHILD_SIDE __attribute__((noinline)) int childMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  long fail = 0;
  // A group of its own, so that a kill at the time limit reaches everything the program started.
  noteFailure(::syscall(SYS_setpgid, 0, 0), fail);
  long in = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
  noteFailure(in, fail);
  if (fail == 0) {
    noteFailure(::syscall(SYS_dup2, in, STDIN_FILENO), fail);
    noteFailure(::syscall(SYS_dup2, plan->out, STDOUT_FILENO), fail);
    noteFailure(::syscall(SYS_dup2, plan->err, STDERR_FILENO), fail);
  }
  if (in > STDERR_FILENO) ::syscall(SYS_close, in);
  // The service runs with a raised open-file limit; the child gets the one the service found.
  if (fail == 0 && plan->limit) {
    noteFailure(::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, plan->limit, nullptr), fail);
  }
  // A fresh signal state: every handled signal and SIGPIPE back to its default before anything
  // is unblocked, since no handler of the service may run here; other ignored signals stay
  // ignored, as across an exec; nothing blocked.
  KernelSigaction dfl;
  dfl.handler = reinterpret_cast<void*>(SIG_DFL);
  dfl.flags = 0;
  dfl.restorer = nullptr;
  dfl.mask = 0;
  for (int sig = 1; fail == 0 && sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old;
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof old.mask) != 0) continue;
    if (old.handler == dfl.handler) continue;
    if (old.handler == reinterpret_cast<void*>(SIG_IGN) && sig != SIGPIPE) continue;
    noteFailure(::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask), fail);
  }
  unsigned long none = 0;
  if (fail == 0) {
    noteFailure(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none), fail);
  }
  if (fail == 0) {
    // As a PATH search does: past a place that does not hold the program, on to the next; a
    // program found but not executable is the error if none runs.
    bool denied = false;
    fail = ENOENT;
    for (char* const* p = plan->paths; *p; ++p) {
      ::syscall(SYS_execve, *p, plan->argv, plan->envp);
      int e = errno;
      if (e == EACCES) {
        denied = true;
      } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
        fail = e;
        break;
      }
    }
    if (fail == ENOENT && denied) fail = EACCES;
  }
  plan->fail = static_cast<int>(fail);
  ::syscall(SYS_exit_group, 127);
  return 127;
}

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's own clone. ThreadSanitizer wraps the exported one to model a fork, which
// touches its state from the child: with a shared memory that state is the service's.
CloneFn libcClone() {
  static const CloneFn fn = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* sym = libc ? ::dlsym(libc, "clone") : nullptr;
    if (libc) ::dlclose(libc);
    return sym ? reinterpret_cast<CloneFn>(sym) : &::clone;
  }();
  return fn;
}

// Where the child looks for the program: the name itself when it holds a slash, else each
// entry of PATH (an empty one is the working directory), as the usual PATH search does.
std::vector<std::string> searchPaths(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return {name};
  const char* env = ::getenv("PATH");
  std::string_view path = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t colon = path.find(':', start);
    std::string_view dir =
        path.substr(start, colon == std::string_view::npos ? path.npos : colon - start);
    out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

// Starts the program with the given pipes as its standard output and error. Returns the pid,
// or -1 when it could not be started (it could not be found or executed, or no process could
// be made); no child is left behind then.
pid_t spawn(const std::string& name, const std::vector<std::string>& args, int out, int err) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> candidates = searchPaths(name);
  std::vector<char*> paths;
  paths.reserve(candidates.size() + 1);
  for (std::string& c : candidates) paths.push_back(c.data());
  paths.push_back(nullptr);
  const std::optional<rlimit> limit = startOpenFileLimit();
  ChildPlan plan{paths.data(), argv.data(), environ, out, err, limit ? &*limit : nullptr, 0};
  ChildStack stack;
  if (!stack.ok()) return -1;

  pid_t pid;
  {
    SignalsBlocked blocked;
    // Returns once the child has exec'd or exited: until then it runs on this memory.
    pid = libcClone()(childMain, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  }
  if (pid < 0) return -1;
  if (plan.fail == 0) return pid;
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
