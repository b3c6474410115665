// Preloaded into the real binary by the crash campaign (LD_PRELOAD): it counts the steps that
// change the host — each command started, each file created, renamed, linked or removed — logs
// each one, and kills the process with SIGKILL right after the step the campaign armed. Steps
// of the main thread (the start-up) and of the others (the update worker) are counted apart.
//
//   BELVANE_CRASH_LOG=FILE     one line a step: "main|worker N T WHAT ARGS" (T: seconds on
//                              the monotonic clock), and "KILL" after the line of the step
//                              the process dies at
//   BELVANE_CRASH_ARM=FILE     "GEN N": the Nth worker step counted from the first step that
//                              sees GEN is the last one (read again at every worker step)
//   BELVANE_CRASH_MAIN=N       the Nth main-thread step is the last one
//
// A command is counted when it is forked; its child logs it (with its arguments) and kills
// the service just before it executes the program, so the program runs on as an orphan, as
// a command does whose caller dies. The library takes itself out of the environment at load,
// so the commands never load it.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using RenameFn = int (*)(const char*, const char*);
using RenameatFn = int (*)(int, const char*, int, const char*);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned);
using LinkatFn = int (*)(int, const char*, int, const char*, int);
using UnlinkFn = int (*)(const char*);
using UnlinkatFn = int (*)(int, const char*, int);
using ForkFn = pid_t (*)();
using ExecvpFn = int (*)(const char*, char* const[]);
using ExecveFn = int (*)(const char*, char* const[], char* const[]);
using SpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]);

struct Real {
  OpenFn open, open64;
  OpenatFn openat, openat64;
  RenameFn rename;
  RenameatFn renameat;
  Renameat2Fn renameat2;
  RenameFn link;
  LinkatFn linkat;
  UnlinkFn unlink;
  UnlinkatFn unlinkat;
  ForkFn fork;
  ExecvpFn execvp, execv;
  ExecveFn execve;
  SpawnFn posix_spawn, posix_spawnp;
} real;

pid_t mainTid = 0;
int logFd = -1;
char armPath[4096];
long mainLast = 0;
long mainSteps = 0;
// Worker steps: the arming generation seen last and the steps counted since it appeared.
pthread_mutex_t workerMu = PTHREAD_MUTEX_INITIALIZER;
long armGen = -1, armLast = 0, workerSteps = 0;
// In a forked child: the step its command is, whether the service dies at it, and whose.
// Nothing else a child does is counted.
bool inChild = false;
long childStep = 0;
bool childKills = false;
const char* childThread = "";

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Resolved at the first call: another library's constructor may create a file before ours runs.
pthread_once_t resolved = PTHREAD_ONCE_INIT;

void resolve() {
  real.open = next<OpenFn>("open");
  real.open64 = next<OpenFn>("open64");
  real.openat = next<OpenatFn>("openat");
  real.openat64 = next<OpenatFn>("openat64");
  real.rename = next<RenameFn>("rename");
  real.renameat = next<RenameatFn>("renameat");
  real.renameat2 = next<Renameat2Fn>("renameat2");
  real.link = next<RenameFn>("link");
  real.linkat = next<LinkatFn>("linkat");
  real.unlink = next<UnlinkFn>("unlink");
  real.unlinkat = next<UnlinkatFn>("unlinkat");
  real.fork = next<ForkFn>("fork");
  real.execvp = next<ExecvpFn>("execvp");
  real.execv = next<ExecvpFn>("execv");
  real.execve = next<ExecveFn>("execve");
  real.posix_spawn = next<SpawnFn>("posix_spawn");
  real.posix_spawnp = next<SpawnFn>("posix_spawnp");
}

const Real& calls() {
  pthread_once(&resolved, resolve);
  return real;
}

__attribute__((constructor)) void load() {
  pthread_once(&resolved, resolve);
  mainTid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (const char* p = std::getenv("BELVANE_CRASH_LOG")) {
    logFd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  }
  if (const char* p = std::getenv("BELVANE_CRASH_ARM")) {
    std::snprintf(armPath, sizeof armPath, "%s", p);
  }
  if (const char* p = std::getenv("BELVANE_CRASH_MAIN")) mainLast = std::atol(p);
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("BELVANE_CRASH_LOG");
  ::unsetenv("BELVANE_CRASH_ARM");
  ::unsetenv("BELVANE_CRASH_MAIN");
}

bool onMainThread() {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == mainTid;
}

// One line, one write: system calls only, as a forked child may log too.
void logLine(const char* thread, long n, const char* what, const char* a, const char* b) {
  if (logFd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char line[8192];
  int len = std::snprintf(line, sizeof line, "%s %ld %ld.%06ld %s %s%s%s\n", thread, n,
                          static_cast<long>(now.tv_sec), now.tv_nsec / 1000, what, a,
                          b != nullptr ? " " : "", b != nullptr ? b : "");
  if (len > 0) {
    size_t size = static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line;
    (void)!::write(logFd, line, size);
  }
}

void die(pid_t pid) {
  if (logFd >= 0) (void)!::write(logFd, "KILL\n", 5);
  ::syscall(SYS_kill, pid, SIGKILL);
}

// The worker's arming: "GEN N" in the arm file.
void readArm() {
  if (armPath[0] == 0) return;
  int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, armPath, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return;
  char buf[64] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  long gen = 0, last = 0;
  if (n > 0 && std::sscanf(buf, "%ld %ld", &gen, &last) == 2 && gen != armGen) {
    armGen = gen;
    armLast = last;
    workerSteps = 0;
  }
}

// Counts a step; returns its number and whether the process is to die after it.
long count(bool& kills, const char*& thread) {
  if (onMainThread()) {
    thread = "main";
    long n = ++mainSteps;
    kills = mainLast > 0 && n == mainLast;
    return n;
  }
  thread = "worker";
  pthread_mutex_lock(&workerMu);
  readArm();
  long n = ++workerSteps;
  kills = armLast > 0 && n == armLast;
  pthread_mutex_unlock(&workerMu);
  return n;
}

// After a call that changed the host: logs it and dies when it was the armed step.
int after(int rc, const char* what, const char* a, const char* b = nullptr) {
  if (rc < 0 || inChild) return rc;
  int saved = errno;
  bool kills = false;
  const char* thread = "";
  long n = count(kills, thread);
  logLine(thread, n, what, a, b);
  if (kills) die(::getpid());
  errno = saved;
  return rc;
}

mode_t modeArg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int created(int fd, int flags, const char* path) {
  return (flags & O_CREAT) != 0 ? after(fd, "create", path) : fd;
}

// A command's arguments on one line.
void joinArgs(char* const argv[], char (&args)[4096]) {
  size_t used = 0;
  args[0] = 0;
  for (size_t i = 0; argv[i] != nullptr && used + 2 < sizeof args; ++i) {
    int w = std::snprintf(args + used, sizeof args - used, "%s%s", i ? " " : "", argv[i]);
    if (w < 0) break;
    used += static_cast<size_t>(w);
    if (used >= sizeof args) used = sizeof args - 1;
  }
}

// In a forked child, before the program replaces it.
void announce(char* const argv[]) {
  if (childStep == 0) return;
  char args[4096];
  joinArgs(argv, args);
  logLine(childThread, childStep, "exec", args, nullptr);
  if (childKills) die(::getppid());
  childStep = 0;
}

int spawned(int rc, char* const argv[]) {
  if (rc != 0) return rc;
  bool kills = false;
  const char* thread = "";
  long n = count(kills, thread);
  char args[4096];
  joinArgs(argv, args);
  logLine(thread, n, "exec", args, nullptr);
  if (kills) die(::getpid());
  return rc;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return created(calls().open(path, flags, mode), flags, path);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return created(calls().open64(path, flags, mode), flags, path);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return created(calls().openat(dir, path, flags, mode), flags, path);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return created(calls().openat64(dir, path, flags, mode), flags, path);
}

int rename(const char* from, const char* to) {
  return after(calls().rename(from, to), "rename", from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return after(calls().renameat(fromDir, from, toDir, to), "rename", from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return after(calls().renameat2(fromDir, from, toDir, to, flags), "rename", from, to);
}

int link(const char* from, const char* to) {
  return after(calls().link(from, to), "link", from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return after(calls().linkat(fromDir, from, toDir, to, flags), "link", from, to);
}

int unlink(const char* path) {
  return after(calls().unlink(path), "unlink", path);
}

int unlinkat(int dir, const char* path, int flags) {
  return after(calls().unlinkat(dir, path, flags), flags & AT_REMOVEDIR ? "rmdir" : "unlink", path);
}

pid_t fork() {
  bool kills = false;
  const char* thread = "";
  long n = count(kills, thread);
  pid_t pid = calls().fork();
  if (pid == 0) {
    inChild = true;
    childStep = n;
    childKills = kills;
    childThread = thread;
  }
  return pid;
}

int execvp(const char* file, char* const argv[]) {
  announce(argv);
  return calls().execvp(file, argv);
}

int execv(const char* path, char* const argv[]) {
  announce(argv);
  return calls().execv(path, argv);
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  announce(argv);
  return calls().execve(path, argv, envp);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  return spawned(calls().posix_spawn(pid, path, actions, attr, argv, envp), argv);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  return spawned(calls().posix_spawnp(pid, file, actions, attr, argv, envp), argv);
}

}  // extern "C"
