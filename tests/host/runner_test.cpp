// runC against small shell scripts: outcomes, the error text, time limits, big and binary
// output, concurrency, and that no descriptor or child is left behind by any of it.
#include "host/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/fd_limit.hpp"
#include "base/fs.hpp"
#include "support/servers.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Every test here also checks for leaks. The fixture's members are built before SetUp and
// destroyed after TearDown, so what they hold open is in both counts, while the locals of a test
// body, its threads included, are gone by the second count.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override { fdsBefore_ = testing::openFdCount(); }
  void TearDown() override {
    EXPECT_EQ(testing::openFdCount(), fdsBefore_) << "descriptor leak";
    EXPECT_FALSE(testing::hasUnreapedChild()) << "child left behind";
  }

  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_ / name;
    testing::writeScript(path, body);
    return path;
  }
  // The 20 s default is far more than the scripts here need. It is there so that a hanging child
  // fails its test instead of stalling the whole run.
  CmdResult run(std::string_view name, const std::vector<std::string>& args,
                std::chrono::nanoseconds timeout = 20s) {
    return runC(Context::background(), timeout, name, args);
  }

  TempDir dir_;
  LogCapture log_;
  int fdsBefore_ = 0;
};

// A success yields a fixed text, so a call that should have failed shows up as a plain mismatch.
std::string errText(const CmdResult& r) {
  return r.status ? std::string("<no error>") : r.status.error().text();
}

TEST_F(Runner, OutcomeOutputAndErrorText) {
  ScopedEnv mark("BELVANE_RUNNER_MARK", "passed-through");
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> args;
    bool ok;
    std::string output;
    // Left empty where the command succeeds, since it is compared only for failures.
    std::string stderrText;  // what the error shows after "stderr: "
  };
  // The binary case gives its length, 5, because a plain literal would end at the NUL and expect
  // just "a". In the null device case, cat meets end of file at once and prints nothing, so the
  // output is readlink's line alone.
  const std::vector<Case> cases = {
      {"exit 0 succeeds and drops stderr", "printf out; printf err >&2", {"a"}, true, "out", ""},
      {"a non-zero exit fails and keeps stdout",
       "printf partial; printf 'bad thing\\n' >&2; exit 3",
       {"a", "b"},
       false,
       "partial",
       "bad thing\n"},
      {"death by a signal fails", "printf dying >&2; kill -9 $$", {}, false, "", "dying"},
      {"arguments arrive as given",
       "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
       {"two words", "", "\xc3\xbc", "-x"},
       true,
       "[two words][][\xc3\xbc][-x]",
       ""},
      {"output bytes are kept as they are",
       "printf 'a\\000b\\377\\n'",
       {},
       true,
       std::string("a\0b\xff\n", 5),
       ""},
      {"standard input is the null device",
       "cat; readlink /proc/self/fd/0",
       {},
       true,
       "/dev/null\n",
       ""},
      {"the environment is passed on",
       "printf %s \"$BELVANE_RUNNER_MARK\"",
       {},
       true,
       "passed-through",
       ""},
      {"the working directory is ours", "pwd", {}, true, currentDirectory() + "\n", ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string prog = script("case" + std::to_string(i++), c.body);
    CmdResult r = run(prog, c.args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.status.has_value(), c.ok);
    if (!c.ok) {
      std::string joined;
      // The arguments are joined by single spaces without quoting. The space after the program
      // stays even when there are none, so the signal case expects "case2 " before the line break.
      for (size_t k = 0; k < c.args.size(); ++k) joined += (k ? " " : "") + c.args[k];
      EXPECT_EQ(errText(r), "cmd failed: " + prog + " " + joined + "\nstderr: " + c.stderrText);
    }
  }
}

TEST_F(Runner, ProgramLookupAndStartFailures) {
  TempDir bin;
  testing::writeScript(bin / "belvane-on-path", "printf found");
  // The content would run, but mode 0644 lacks the execute bit, so the start itself is refused.
  testing::writeFile(dir_ / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
  // The new directory goes in front and the old entries stay behind it, so other commands are
  // still found.
  ScopedEnv path("PATH", bin.path() + ":" + ::getenv("PATH"));

  CmdResult found = run("belvane-on-path", {});
  EXPECT_TRUE(found.status) << errText(found);
  EXPECT_EQ(found.output, "found");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // None of these gets as far as running, so nothing follows "stderr: ". The empty name leaves two
  // spaces before the x: one from the prefix, one from the join.
  const std::vector<Case> cases = {
      {"belvane-no-such-program", {"x", "y"}, "cmd failed: belvane-no-such-program x y\nstderr: "},
      {dir_ / "not-executable", {}, "cmd failed: " + (dir_ / "not-executable") + " \nstderr: "},
      {"", {"x"}, "cmd failed:  x\nstderr: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmdResult r = run(c.name, c.args);
    EXPECT_EQ(errText(r), c.want);
    EXPECT_EQ(r.output, "");
  }
}

// A PATH entry whose file is not executable does not hide a later entry that runs; a directory
// named like the program is passed over too.
TEST_F(Runner, PathSearchGoesPastWhatCannotRun) {
  TempDir first, second, third;
  testing::writeFile(first / "belvane-tool", "#!/bin/sh\nprintf first\n", 0644);
  // A directory with mode 0755 has its execute bits set, so a search that looked at those bits
  // alone would stop here.
  ASSERT_EQ(::mkdir((second / "belvane-tool").c_str(), 0755), 0);
  testing::writeScript(third / "belvane-tool", "printf third");
  // PATH is replaced, not extended, so the result depends on these entries only. The "::" makes an
  // empty entry, which by convention stands for the current directory.
  ScopedEnv path("PATH", first.path() + "::" + second.path() + ":" + third.path());
  CmdResult r = run("belvane-tool", {});
  EXPECT_TRUE(r.status) << errText(r);
  EXPECT_EQ(r.output, "third");
}

// The child starts with the signal state of a fresh program, whatever the service set up: what it
// handles or blocks, and its ignored SIGPIPE. Other ignored signals stay ignored, as across exec.
TEST_F(Runner, ChildStartsWithADefaultSignalState) {
  struct sigaction handled {
  }, ignored{}, savedUsr1{}, savedPipe{}, savedHup{};
  // Exec itself resets a handled signal to its default, but it keeps ignored signals and the
  // blocked mask. The runner therefore has to undo SIGPIPE and SIGUSR2 itself for the child.
  handled.sa_handler = [](int) {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &handled, &savedUsr1), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &savedPipe), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignored, &savedHup), 0);
  sigset_t blocked, savedMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  // The mask belongs to the calling thread, and the run below starts from this same thread, so a
  // child would inherit the block on SIGUSR2.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &savedMask), 0);

  // cat, since it sets no handler of its own.
  CmdResult r = run(script("signals", "exec cat /proc/self/status"), {});

  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGUSR1, &savedUsr1, nullptr);
  ::sigaction(SIGPIPE, &savedPipe, nullptr);
  ::sigaction(SIGHUP, &savedHup, nullptr);
  // Checked only once the handlers and the mask are back in place, because a failed ASSERT leaves
  // the function at once.
  ASSERT_TRUE(r.status) << errText(r);
  std::string seen;
  for (const char* field : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
    // The leading line break ties the match to the start of a line. With it at 100 and the line's
    // own end at 125, substr(101, 25) takes characters 101 to 125, the closing line break
    // included.
    size_t at = r.output.find(std::string("\n") + field);
    ASSERT_NE(at, std::string::npos) << r.output;
    seen += r.output.substr(at + 1, r.output.find('\n', at + 1) - at);
  }
  // Only SIGHUP (bit 0) stays ignored; nothing is blocked or caught.
  EXPECT_EQ(seen,
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000001\nSigCgt:\t0000000000000000\n");
}

// The service raises its own open-file limit; a child gets back the one the service started with.
TEST_F(Runner, ChildGetsTheOpenFileLimitTheServiceFound) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // The hard limit has to leave clear room above 512, or the lowered and the raised value could
  // not be told apart.
  if (was.rlim_max < 1024) GTEST_SKIP() << "hard open-file limit below 1024";
  rlimit lowered = was;
  // This must come before raiseOpenFileLimit, since 512 is then the value it finds and the one a
  // child has to get back.
  lowered.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_TRUE(raiseOpenFileLimit());
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, was.rlim_max);

  // Prints the soft limit, then the hard one. The soft one must be 512 again although this process
  // now runs with the raised value, and the hard one is unchanged.
  CmdResult r = run(script("limits", "ulimit -Sn; ulimit -Hn"), {});
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_TRUE(r.status) << errText(r);
  EXPECT_EQ(r.output, "512\n" + std::to_string(was.rlim_max) + "\n");
}

TEST_F(Runner, LogsTheCommandLineBeforeStarting) {
  std::string prog = script("quiet", "exit 0");
  run(prog, {"-f", "a b", "up"});
  run(prog, {});
  run("belvane-no-such-program", {"x"});
  // The third entry shows that the line is written even when the program cannot be started. "a b"
  // appears unquoted, so the log does not tell one argument with a space from two.
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"exec: " + prog + " -f a b up", "exec: " + prog + " ",
                                      "exec: belvane-no-such-program x"}));
}

TEST_F(Runner, NulByteFailsWithoutRunningAnything) {
  std::string marker = dir_ / "ran";
  std::string prog = script("touch", "touch '" + marker + "'");
  // Exec takes C strings, which end at the first NUL, so this argument would reach a program as
  // "b". The length is given so that the test's own string is not cut the same way.
  const std::string nul("b\0c", 3);

  CmdResult inArg = run(prog, {"a", nul});
  EXPECT_EQ(errText(inArg), "cmd failed: " + prog + " a " + nul + "\nstderr: ");
  CmdResult inName = run(prog + nul, {"a"});
  EXPECT_EQ(errText(inName), "cmd failed: " + prog + nul + " a\nstderr: ");

  // The marker would exist if the first call had gone ahead with the shortened argument.
  EXPECT_FALSE(statPath(marker)) << "the program ran with a truncated argument";
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"exec: " + prog + " a " + nul,
                                                       "exec: " + prog + nul + " a"}));
}

TEST_F(Runner, KilledAtTheTimeLimit) {
  // exec puts sleep in the shell's place, so the kill hits the one process that holds the pipes
  // and no grandchild keeps them open. Its 30 s exceed the 20 s bound below, so a sleep that runs
  // to its end fails the test.
  std::string prog = script("sleeper", "printf partial; printf 'started\\n' >&2; exec sleep 30");
  struct Case {
    const char* what;
    std::optional<std::chrono::nanoseconds> ctxTimeout;
    std::chrono::nanoseconds timeout;
  };
  // Long enough for the shell to start and print on a loaded machine.
  const std::vector<Case> cases = {
      {"the timeout", std::nullopt, 2s},
      {"the context's earlier deadline", 2s, 1h},
  };
  // The earlier of the two limits counts: in the second case the context ends the run after 2 s
  // although the timeout allows an hour. What was printed before the kill must still be there on
  // both streams.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto start = std::chrono::steady_clock::now();
    Context ctx =
        c.ctxTimeout ? Context::background().withTimeout(*c.ctxTimeout) : Context::background();
    CmdResult r = runC(ctx, c.timeout, prog, {"x"});
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(errText(r), "cmd failed: " + prog + " x\nstderr: started\n");
    EXPECT_EQ(r.output, "partial");
    // Slightly under the 2 s limit, to leave some slack in the timing while still catching a child
    // killed too early.
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 20s) << "not killed at the limit";
  }
}

TEST_F(Runner, LargeOutputOnBothStreamsAtOnce) {
  // 8388608 bytes for each stream, far more than a pipe holds, so the writers block unless both
  // pipes are drained.
  constexpr size_t kSize = 8 << 20;
  // Both writers run at once; a reader that drains one stream before the other deadlocks.
  std::string prog = script("flood", "(head -c " + std::to_string(kSize) +
                                         " /dev/zero | tr '\\0' o) &\n"
                                         "(head -c " +
                                         std::to_string(kSize) +
                                         " /dev/zero | tr '\\0' e >&2) &\n"
                                         "wait; exit 1");
  // The script ends with exit 1 because standard error is shown only in a failure's text. The
  // streams carry different letters, so bytes that end up in the wrong one are noticed.
  CmdResult r = run(prog, {});
  EXPECT_EQ(r.output, std::string(kSize, 'o'));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(),
            "cmd failed: " + prog + " \nstderr: " + std::string(kSize, 'e'));
}

TEST_F(Runner, ConcurrentCallsKeepTheirOwnStreams) {
  std::string prog =
      script("echoer", "printf 'out %s' \"$1\"; printf 'err %s' \"$1\" >&2; exit $(($1 % 2))");
  constexpr int kThreads = 8, kCalls = 12;
  // Each thread writes only to its own slot, so no lock is needed. The slots are read after the
  // block below has ended, which joins the threads.
  std::vector<std::string> problems[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int c = 0; c < kCalls; ++c) {
          // The ids run from 0 to 95 without repeats, so a reply that belongs to another call
          // cannot match. Thread 2, call 3 gets 27, which is odd: the script exits 1 and the error
          // must end in "err 27".
          std::string id = std::to_string(t * kCalls + c);
          CmdResult r = run(prog, {id});
          bool wantOk = (t * kCalls + c) % 2 == 0;
          std::string wantErr = "cmd failed: " + prog + " " + id + "\nstderr: err " + id;
          if (r.output != "out " + id || r.status.has_value() != wantOk ||
              (!wantOk && errText(r) != wantErr)) {
            problems[t].push_back(id + ": output " + r.output + ", error " + errText(r));
          }
        }
      });
    }
  }
  for (const auto& p : problems) EXPECT_EQ(p, std::vector<std::string>{});
}

TEST_F(Runner, ChildrenInheritNoPipeOfAnotherCall) {
  std::string lister = script("lister", "ls /proc/self/fd");
  std::string slow = script("slow", "sleep 1; printf done");
  // The listing with no other call running is the baseline for the one taken during the slow call.
  CmdResult alone = run(lister, {});
  ASSERT_TRUE(alone.status) << errText(alone);
  // 0-2, the listing's own directory, and whatever this process itself passes on to children.
  int inheritable = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    // Descriptors without close-on-exec pass to every child, for instance some handed down by
    // whatever started the tests, so they are counted instead of assumed absent.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ++inheritable;
  }
  // ls prints one name a line. With nothing extra inherited that is 0, 1, 2 and the directory
  // being read, so four lines.
  EXPECT_EQ(std::count(alone.output.begin(), alone.output.end(), '\n'), 4 + inheritable)
      << alone.output;

  CmdResult during;
  // Declared after what its lambda uses, so it is joined before those objects go, and before
  // TearDown counts descriptors and children.
  std::jthread other([&] { EXPECT_EQ(run(slow, {}).output, "done"); });
  std::this_thread::sleep_for(300ms);  // the slow call's pipes are open now
  during = run(lister, {});
  // A pipe end leaked from the slow call would add a line here. The slow script sleeps for 1 s,
  // which leaves about 700 ms after the wait for this listing.
  EXPECT_EQ(during.output, alone.output);
}

}  // namespace
}  // namespace belvane
