// Injected faults in whole updates: a docker-compose (or docker) that hangs, a release server
// that stalls, breaks off or refuses, a proxy admin API that is down, slow or refuses the switch,
// and a run directory that fills up or turns read-only at the install. Each case runs the update
// worker through its task against the fakes, then checks what the host is left with and that
// the task's error names the step that failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "host/compose.hpp"
#include "release/release.hpp"
#include "update_fixture.hpp"

namespace belvane {
namespace {

using namespace belvane::tasktest;
using namespace std::chrono_literals;

// Short limits, so that every fault ends within a few seconds.
constexpr auto kCmdLimit = 1500ms;
// Above what a sanitizer build takes to answer on a loaded machine: the route back must fit.
constexpr auto kProxyLimit = 3s;
constexpr auto kStallLimit = 1s;
// How long a hung command's grandchild would live if nothing killed it (the fake's sleep).
constexpr auto kGrandchildLife = 45s;

// Whether the tests may mount: set by the environment once this process has a mount namespace
// of its own, private from the host's.
bool gPrivateMounts = false;

class FaultEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    FakeCompose::install();
    // Before any thread starts: every thread and child started later shares the namespace.
    gPrivateMounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
};
[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new FaultEnvironment);

// The fields of /proc/PID/stat after the command name: state, parent, process group...; empty
// when there is no such process. A process that ends between the open and the read fails the
// read (ESRCH), which is the same answer.
std::vector<std::string> procStat(pid_t pid) {
  Result<File> in = File::open("/proc/" + std::to_string(pid) + "/stat", O_RDONLY);
  Result<std::string> read = in ? in->readAll() : std::unexpected(in.error());
  if (!read) return {};
  const std::string& all = *read;
  size_t close = all.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(all.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  return f;
}

// A zombie has ended; only its parent's reaping is left.
bool running(pid_t pid) {
  std::vector<std::string> f = procStat(pid);
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

std::vector<pid_t> runningInGroup(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    std::vector<std::string> f = procStat(pid);
    if (f.size() > 2 && f[0] != "Z" && f[0] != "X" && std::stoi(f[2]) == pgid) out.push_back(pid);
  }
  return out;
}

std::string route(const std::string& id) {
  return "\"" + id.substr(0, 12) + ":8080\"";
}

// Waits until the peer closes the connection (the client gave up), for at most a minute.
void holdUntilPeerCloses(int fd) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The head of a 100,000-byte reply and its first 1,000 bytes.
const std::string kPartialReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x');

// A tmpfs mounted for the life of the object; ok() is false when the mount failed.
class TmpfsMount {
 public:
  TmpfsMount(std::string at, const std::string& size) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    ok_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~TmpfsMount() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string at_;
  bool ok_ = false;
};

// The update fixture with short limits and an old release that serves: its container is the
// one the fake prints for the active file, and the proxy routes to it.
class Faults : public Update {
 public:
  explicit Faults(std::function<void(config&)> more = {})
      : Update([more](config& c) {
          c.CmdTimeout = kCmdLimit;
          c.proxyAdminTimeout = kProxyLimit;
          c.downloadStallLimit = kStallLimit;
          if (more) more(c);
        }) {}

  // (Re)writes the old release and learns its container; the event log starts empty.
  void oldReleaseServes() {
    writeFile(active_, releaseContent("old"));
    Result<std::string> id = findContainerID(s_, Context::background(), active_, "quorbin");
    ASSERT_TRUE(id) << id.error().text();
    oldID_ = *id;
    FakeCompose::reset();
    std::lock_guard lock(mu_);
    upstream_ = route(oldID_);
    upstreams_ = alone(oldID_);
  }

  // What every failed update leaves: the old file byte for byte, the proxy on the old
  // container, no download, nothing parked, staged or kept in the run directory.
  void expectOldReleaseAlone(const Object& done, const std::string& error) {
    EXPECT_EQ(done,
              (Object{{"task_error", error}, {"task_status", "error"}, {"task_type", "update"}}));
    EXPECT_EQ(readFile(active_), releaseContent("old")) << "the active file is intact";
    EXPECT_EQ(upstream(), route(oldID_)) << "the old release is still routed";
    EXPECT_EQ(upstreams(), alone(oldID_)) << "and listed alone";
    EXPECT_EQ(listDir(dl_), std::vector<std::string>{}) << "no download left";
    EXPECT_EQ(listDir(run_), std::vector<std::string>{"quorbin.yaml"}) << "nothing left beside it";
  }

  // The new stack was taken down from `file` and the tear-down succeeded.
  static bool tookDown(const Events& ev, const std::string& file, const std::string& v) {
    auto at = std::find(ev.begin(), ev.end(), evDown(file, v));
    return at != ev.end() && at + 1 != ev.end() && *(at + 1) == evExit("down", 0);
  }

  // What a proxy that takes the switch records.
  void applySwitch(const FakeHTTP::Request& r) {
    std::lock_guard lock(mu_);
    upstream_ = r.body;
  }

  std::string oldID_;
};

const std::string kV = "9.9";

// ---------------------------------------------------------------------------------------------
// A command that hangs: killed at the limit, with everything it started.

struct HangCase {
  friend void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string sub;   // the hanging subcommand
  std::string only;  // "@NAME": only its calls on the file named NAME
  bool once;         // only its first call hangs; otherwise every call does
  // The task's error, given the new container's ID.
  std::function<std::string(Faults&, const std::string& id)> error;
  bool oldTornDown;  // the hang came after the old stack's tear-down began
};

class HungCommand : public Faults, public ::testing::WithParamInterface<HangCase> {};

TEST_P(HungCommand, IsKilledWithItsGroupAndUndone) {
  const HangCase& c = GetParam();
  oldReleaseServes();
  publish(kV);
  writeFile(FakeCompose::ctl() + "/" + (c.once ? "hang-once-" : "hang-") + c.sub + c.only, "");

  const auto t0 = std::chrono::steady_clock::now();
  Object done = finish(start(kV));
  const auto took = std::chrono::steady_clock::now() - t0;
  Events ev = readLines(FakeCompose::events());
  const std::string cid = psIDOf(ev, dlFile(kV));

  EXPECT_LT(took, kGrandchildLife - 15s) << "killed at the limit, not when the hang ended";
  const std::vector<std::string> hung = readLines(FakeCompose::ctl() + "/hung-" + c.sub);
  ASSERT_EQ(hung.size(), c.once ? 1u : 2u) << "the hang happened";
  for (const std::string& line : hung) {
    pid_t pid = 0, pgid = 0, grandchild = 0;
    std::istringstream(line) >> pid >> pgid >> grandchild;
    SCOPED_TRACE(line);
    EXPECT_FALSE(running(pid)) << "the command itself";
    EXPECT_FALSE(running(grandchild)) << "what it started";
    EXPECT_NE(pgid, ::getpgrp()) << "a group of its own";
    EXPECT_EQ(runningInGroup(pgid), std::vector<pid_t>{}) << "nothing of its group";
  }

  if (c.once) {
    expectOldReleaseAlone(done, c.error(*this, cid));
    EXPECT_TRUE(tookDown(ev, c.oldTornDown ? parked_ : dlFile(kV), kV)) << "the new stack is down";
    if (c.oldTornDown) {
      EXPECT_EQ(std::count(ev.begin(), ev.end(), evUpFile(active_, "# release old")), 1)
          << "the old stack is back up";
    }
  } else {
    // The new stack's tear-down hangs too: its file stays, under a name of its own that the
    // journal lists, for the next start-up to take the stack down from; nothing else is left.
    EXPECT_EQ(done["task_status"], "error");
    EXPECT_EQ(done["task_error"], c.error(*this, cid));
    EXPECT_EQ(readFile(active_), releaseContent("old"));
    EXPECT_EQ(upstream(), route(oldID_));
    std::vector<std::string> kept = listDir(dl_);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].starts_with("quorbin-9.9.yaml.kept-")) << kept[0];
    EXPECT_EQ(readFile(dl_ + "/" + kept[0]), releaseContent(kV));
    EXPECT_EQ(listDir(run_), (std::vector<std::string>{"quorbin.journal.json", "quorbin.yaml"}));
  }
}

std::string killedCommand(const std::string& args) {
  return "cmd failed: " + args + "\nstderr: ";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HungCommand,
    ::testing::ValuesIn(std::vector<HangCase>{
        {"up", "up", "", true,
         [](Faults& t, const std::string&) {
           return killedCommand("docker-compose -f " + t.dlFile(kV) +
                                " up -d --force-recreate --remove-orphans");
         },
         false},
        {"ps", "ps", "@quorbin-9.9.yaml", true,
         [](Faults& t, const std::string&) {
           return killedCommand("docker-compose -f " + t.dlFile(kV) + " ps -q quorbin");
         },
         false},
        {"inspect", "inspect", "", true,
         [](Faults&, const std::string& id) {
           // Its readiness limit is the command limit, used up by the one killed inspect.
           return "new container " + id.substr(0, 12) + " is not ready: " +
                  killedCommand("docker inspect --format " + std::string(kInspectFormat) + " " +
                                id.substr(0, 12)) +
                  " after 1 checks";
         },
         false},
        {"down_of_the_old_stack", "down", "", true,
         [](Faults& t, const std::string&) {
           return killedCommand("docker-compose -f " + t.active_ + " down");
         },
         true},
        {"every_down", "down", "", false,
         [](Faults& t, const std::string&) {
           return killedCommand("docker-compose -f " + t.active_ + " down") +
                  "\nclean-up failed: " +
                  killedCommand("docker-compose -f " + t.parked_ + " down") +
                  "\nkept the new stack up for the next start of the service to take down";
         },
         true},
    }),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The release server fails the download.

struct ReleaseCase {
  friend void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::function<FakeHTTP::Reply()> reply;
  std::string cause;      // the download's error, a regular expression
  bool smallDownloadDir;  // the download directory is a 256 KiB tmpfs
  // Only the stall is timed by it; every other case must not reach it on a loaded machine.
  std::chrono::nanoseconds stallLimit = 30s;
};

class ReleaseFault : public Faults, public ::testing::WithParamInterface<ReleaseCase> {
 public:
  ReleaseFault() : Faults([](config& c) { c.downloadStallLimit = GetParam().stallLimit; }) {}

 protected:
  void SetUp() override {
    if (GetParam().smallDownloadDir) {
      if (!gPrivateMounts) GTEST_SKIP() << "needs root for a private tmpfs";
      small_.emplace(dl_, "256k");
      ASSERT_TRUE(small_->ok()) << errnoText(errno);
    }
  }
  std::optional<TmpfsMount> small_;
};

TEST_P(ReleaseFault, LeavesNoDownloadAndTheActiveFileIntact) {
  const ReleaseCase& c = GetParam();
  oldReleaseServes();
  publish(kV);
  injectReleaseFault([&](const FakeHTTP::Request&) { return std::optional(c.reply()); });

  Object done = finish(start(kV));
  const std::string prefix =
      "failed to download new compose file " + quote(versionURL(s_, kV)) + ": ";
  const std::string error = done["task_error"];
  ASSERT_TRUE(error.starts_with(prefix)) << error;
  EXPECT_TRUE(std::regex_match(error.substr(prefix.size()), std::regex(c.cause))) << error;
  expectOldReleaseAlone(done, error);
  EXPECT_EQ(readLines(FakeCompose::events()), Events{evGet(kV)}) << "nothing was started";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReleaseFault,
    ::testing::ValuesIn(std::vector<ReleaseCase>{
        {"stalls_after_the_headers",
         [] {
           return FakeHTTP::Reply{200, "", [](int fd) {
                                    sendAll(fd, kPartialReply);
                                    holdUntilPeerCloses(fd);
                                  }};
         },
         "Timeout was reached: nothing received for 1s", false, kStallLimit},
        {"resets_mid_body",
         [] {
           return FakeHTTP::Reply{200, "", [](int fd) {
                                    sendAll(fd, kPartialReply);
                                    linger l{1, 0};  // the close sends a reset
                                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                                  }};
         },
         "Failure when receiving data from the peer: Recv failure: Connection reset by peer",
         false},
        {"closes_mid_body",
         [] {
           return FakeHTTP::Reply{200, "", [](int fd) {
                                    sendAll(fd, kPartialReply);
                                    ::shutdown(fd, SHUT_WR);
                                  }};
         },
         "Transferred a partial file: .*99000 bytes.*", false},
        {"answers_500",
         [] {
           return FakeHTTP::Reply{500, "broken\n"};
         },
         "unexpected status 500 Internal Server Error", false},
        {"answers_503",
         [] {
           return FakeHTTP::Reply{503, "busy\n"};
         },
         "unexpected status 503 Service Unavailable", false},
        {"body_larger_than_the_free_space",
         [] {
           return FakeHTTP::Reply{200, std::string(1 << 20, 'x')};
         },
         "write .*/quorbin-9\\.9\\.yaml: no space left on device", true},
    }),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The proxy admin API fails the switch.

struct ProxyCase {
  friend void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  bool down;  // nothing listens on the admin port
  // The reply to the switch's PATCH; the stand-in's own reply when it returns none.
  std::function<std::optional<FakeHTTP::Reply>(Faults&, const FakeHTTP::Request&)> atSwitch;
  std::string error;  // a regular expression
  bool routedBack;    // the proxy may have taken the switch, so it was routed back
};

class ProxyFault : public Faults, public ::testing::WithParamInterface<ProxyCase> {
 public:
  ProxyFault()
      : Faults([](config& c) {
          if (GetParam().down) {
            c.caddyDialURL =
                "http://127.0.0.1:" + std::to_string(testing::unusedPort()) + kDialPath;
          }
        }) {}
};

TEST_P(ProxyFault, LeavesTheOldReleaseRouted) {
  const ProxyCase& c = GetParam();
  oldReleaseServes();
  publish(kV);
  bool first = true;  // only the stand-in's thread touches it
  std::atomic<bool> answered{false};
  if (c.atSwitch) {
    injectProxyFault([&](const FakeHTTP::Request& r) -> std::optional<FakeHTTP::Reply> {
      if (r.method != "PATCH" || !first) return std::nullopt;
      first = false;
      std::optional<FakeHTTP::Reply> rep = c.atSwitch(*this, r);
      answered = true;
      return rep;
    });
  }

  Object done = finish(start(kV));
  // A late answer may change the routing after the task has ended: look once it has come.
  for (int i = 0; c.atSwitch && !answered && i < 1000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(!c.atSwitch || answered);
  Events ev = readLines(FakeCompose::events());
  const std::string cid = psIDOf(ev, dlFile(kV));
  EXPECT_TRUE(std::regex_match(done["task_error"], std::regex(c.error))) << done["task_error"];
  expectOldReleaseAlone(done, done["task_error"]);
  EXPECT_TRUE(tookDown(ev, dlFile(kV), kV)) << "the new stack is down";
  // Routed back with the new container listed behind, whose requests are waited for, and left
  // alone in the list once the new stack is gone.
  const std::string back = evList({oldID_, cid});
  EXPECT_EQ(std::count(ev.begin(), ev.end(), back), c.routedBack ? 1 : 0);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), evList({oldID_})), c.routedBack ? 1 : 0);
  if (c.routedBack) {
    auto down = std::find(ev.begin(), ev.end(), evDown(dlFile(kV), kV));
    EXPECT_LT(std::find(ev.begin(), ev.end(), back), down)
        << "routed back before the new stack goes";
    EXPECT_GT(std::find(ev.begin(), ev.end(), evList({oldID_})), down);
  }
}

const std::string kTimedOut =
    "Timeout was reached: Operation timed out after [0-9]+ milliseconds with 0 bytes received";

INSTANTIATE_TEST_SUITE_P(Faults, ProxyFault,
                         ::testing::ValuesIn(std::vector<ProxyCase>{
                             {"down",
                              true,
                              {},
                              "Couldn't connect to server: Failed to connect to 127\\.0\\.0\\.1 .*",
                              false},
                             {"answers_500", false,
                              [](Faults&, const FakeHTTP::Request&) {
                                return std::optional(FakeHTTP::Reply{500, ""});
                              },
                              "caddy API error: 500 Internal Server Error", false},
                             {"never_answers", false,
                              [](Faults&, const FakeHTTP::Request&) {
                                return std::optional(FakeHTTP::Reply{200, "", holdUntilPeerCloses});
                              },
                              kTimedOut, true},
                             {"answers_after_the_client_gave_up_and_takes_the_switch", false,
                              [](Faults& t, const FakeHTTP::Request& r) {
                                std::this_thread::sleep_for(kProxyLimit + 500ms);
                                t.applySwitch(r);
                                return std::optional(FakeHTTP::Reply{200, ""});
                              },
                              kTimedOut, true},
                         }),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The run directory fills up or turns read-only while the old stack is taken down, just before
// the install. The run and download directories and the history share one small tmpfs, as
// they share one file system on the host.

class InstallFault;

struct InstallCase {
  friend void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::function<void(InstallFault&)> inject;
  std::function<std::string(Faults&)> error;
  std::vector<std::string> runLeft;   // what the run directory holds afterwards
  std::vector<std::string> dataLeft;  // and the file system it is on
};

class InstallFault : public Faults, public ::testing::WithParamInterface<InstallCase> {
 public:
  InstallFault()
      : Faults([](config& c) {
          const std::filesystem::path data =
              std::filesystem::path(c.RunDirectory).parent_path() / "data";
          c.RunDirectory = data / "run";
          c.DownloadDirectory = data / "dl";
          c.historyPath = data / "history.jsonl";
        }) {}
  ~InstallFault() override {
    if (bound_) ::umount2(run_.c_str(), MNT_DETACH);
  }

 protected:
  void SetUp() override {
    if (!gPrivateMounts) GTEST_SKIP() << "needs root for a private tmpfs";
    data_ = std::filesystem::path(run_).parent_path().string();
    disk_.emplace(data_, "256k");
    ASSERT_TRUE(disk_->ok()) << errnoText(errno);
    std::filesystem::create_directories(run_);
    std::filesystem::create_directories(dl_);
  }

 public:
  std::string data_;
  std::optional<TmpfsMount> disk_;
  bool bound_ = false;  // the run directory is bound read-only over itself
};

TEST_P(InstallFault, LeavesTheActiveFileWhole) {
  const InstallCase& c = GetParam();
  oldReleaseServes();
  publish(kV);
  writeFile(FakeCompose::ctl() + "/block-down", "");
  std::string id = start(kV);
  waitForFile(FakeCompose::ctl() + "/blocked-down");
  c.inject(*this);
  std::filesystem::remove(FakeCompose::ctl() + "/block-down");

  Object done = finish(id);
  Events ev = readLines(FakeCompose::events());
  EXPECT_EQ(
      done,
      (Object{{"task_error", c.error(*this)}, {"task_status", "error"}, {"task_type", "update"}}));
  EXPECT_EQ(readFile(active_), releaseContent("old")) << "whole: the old bytes exactly";
  EXPECT_EQ(upstream(), route(oldID_)) << "routed back to the old release";
  EXPECT_EQ(std::count(ev.begin(), ev.end(), evUpFile(active_, "# release old")), 1)
      << "the old stack is back up";
  EXPECT_TRUE(tookDown(ev, parked_, kV)) << "the new stack is down";
  EXPECT_EQ(listDir(dl_), std::vector<std::string>{});
  EXPECT_EQ(listDir(run_), c.runLeft);
  EXPECT_EQ(listDir(data_), c.dataLeft) << "no part-written file";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InstallFault,
    ::testing::ValuesIn(std::vector<InstallCase>{
        {"disk_full",
         [](InstallFault& t) {
           int fd = ::open((t.data_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
           ASSERT_GE(fd, 0);
           const std::string block(4096, 'f');
           while (::write(fd, block.data(), block.size()) > 0) {
           }
           EXPECT_EQ(errno, ENOSPC);
           ::close(fd);
         },
         [](Faults& t) {
           return "failed to install new compose file: write " + t.run_ +
                  "/quorbin.journal.json.tmp: no space left on device";
         },
         {"quorbin.yaml"},
         // The history has room again once the new file is gone.
         {"dl", "filler", "history.jsonl", "run"}},
        {"read_only",
         [](InstallFault& t) {
           ASSERT_EQ(::mount(t.run_.c_str(), t.run_.c_str(), nullptr, MS_BIND, nullptr), 0);
           t.bound_ = true;
           ASSERT_EQ(
               ::mount(nullptr, t.run_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
               0);
         },
         [](Faults& t) {
           return "failed to install new compose file: open " + t.run_ +
                  "/quorbin.journal.json.tmp: read-only file system\nclean-up failed: remove " +
                  t.parked_ + ": read-only file system";
         },
         // The new file and the journal cannot be removed; the next start-up reads the journal,
         // takes the parked file's stack down and removes it.
         {"quorbin.journal.json", "quorbin.yaml", "quorbin.yaml.tmp"},
         {"dl", "history.jsonl", "run"}},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace belvane

namespace belvane {
namespace {

// ---------------------------------------------------------------------------------------------
// Two faults at once: the first fails the update, the second its undo. The host is left
// serving, old release or new, and the error says what was kept.

// The active file and the release to come name one compose project in a way the service does
// not read from the file (the fake takes the first word; a project from the environment is the
// same): that they share it shows only after `up` has replaced the old container.
void sharedUnseen(Faults& t) {
  const std::string body = "# release 9.9\nx-project-name: quorbin-9.9 unread\nservices: {}\n";
  writeFile(t.active_, body);
  t.publish(kV, body);
}

struct CompoundCase {
  friend void PrintTo(const CompoundCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::function<void(Faults&)> setup;              // before the update
  std::function<void(Faults&)> afterUp = nullptr;  // while its `up` is held, when set
  std::function<std::string(Faults&, const std::string& id)> error;  // "" for success
  bool newRouted = false;    // the proxy ends on the new container (else on the old one)
  bool oldListed = false;    // with the old one still listed behind it
  bool newTornDown = false;  // the new stack was taken down
};

class CompoundFault : public Faults, public ::testing::WithParamInterface<CompoundCase> {};

TEST_P(CompoundFault, LeavesTheHostServing) {
  const CompoundCase& c = GetParam();
  oldReleaseServes();
  publish(kV);
  c.setup(*this);
  if (c.afterUp) writeFile(FakeCompose::ctl() + "/block-up", "");
  std::string id = start(kV);
  if (c.afterUp) {
    waitForFile(FakeCompose::ctl() + "/blocked-up");
    c.afterUp(*this);
    std::filesystem::remove(FakeCompose::ctl() + "/block-up");
  }
  Object done = finish(id);
  Events ev = readLines(FakeCompose::events());
  // The new container: the last `ps` prints it after any it runs beside.
  std::string cid = psIDOf(ev, dlFile(kV));
  cid = cid.substr(cid.rfind(' ') + 1);
  const std::string want = c.error(*this, cid);
  if (want.empty()) {
    EXPECT_EQ(done, (Object{{"task_status", "success"}, {"task_type", "update"}}));
  } else {
    EXPECT_EQ(done,
              (Object{{"task_error", want}, {"task_status", "error"}, {"task_type", "update"}}));
  }
  EXPECT_EQ(upstream(), route(c.newRouted ? cid : oldID_));
  std::vector<std::string> listed = upstreams();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), alone(c.newRouted ? cid : oldID_)[0]) << "first in the list";
  std::vector<std::string> wantListed = alone(c.newRouted ? cid : oldID_);
  if (c.oldListed) wantListed.push_back(alone(oldID_)[0]);
  EXPECT_EQ(listed, wantListed) << "what the proxy is left listing";
  const bool newDown = std::any_of(ev.begin(), ev.end(), [&](const std::string& e) {
    std::vector<std::string> f = fields(e);
    return f.size() > 3 && f[0] == "compose" && f[3] == "down" && f[2] != active_;
  });
  EXPECT_EQ(newDown, c.newTornDown);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CompoundFault,
    ::testing::ValuesIn(std::vector<CompoundCase>{
        {.name = "the_route_back_fails",
         .setup =
             [](Faults& t) {
               // Parking fails after the switch; the proxy takes the switch and refuses the way
               // back.
               std::filesystem::create_directories(t.parked_ + "/in-the-way");
               auto patches = std::make_shared<std::atomic<int>>(0);
               t.injectProxyFault(
                   [patches](const FakeHTTP::Request& r) -> std::optional<FakeHTTP::Reply> {
                     if (r.method == "PATCH" && ++*patches > 1) return FakeHTTP::Reply{500, ""};
                     return std::nullopt;
                   });
             },
         .error =
             [](Faults& t, const std::string&) {
               return "failed to park new compose file: rename " + t.dlFile(kV) + " " + t.parked_ +
                      ": is a directory\nclean-up failed: caddy API error: 500 Internal Server "
                      "Error\nkept the new release up and routed: the old release could not be "
                      "made ready and routed again";
             },
         // The proxy took the switch to [new, old] and refused every change after it.
         .newRouted = true,
         .oldListed = true},
        {.name = "the_old_stacks_up_fails_in_the_undo",
         .setup =
             [](Faults&) {
               writeFile(FakeCompose::ctl() + "/fail-once-down", "still in use\n");
               writeFile(FakeCompose::ctl() + "/fail-up@quorbin.yaml", "no such image\n");
             },
         .error =
             [](Faults& t, const std::string&) {
               return "cmd failed: docker-compose -f " + t.active_ +
                      " down\nstderr: still in use\n\nclean-up failed: cmd failed: docker-compose "
                      "-f " +
                      t.active_ +
                      " up -d --force-recreate --remove-orphans\nstderr: no such image\n\nkept the "
                      "new release up and routed: the old release could not be made ready and "
                      "routed "
                      "again";
             },
         .newRouted = true},
        {.name = "ps_of_the_active_file_fails_once_after_up_in_a_shared_project",
         .setup =
             [](Faults& t) {
               // The active file is the same release: one compose project, which only `up` shows.
               sharedUnseen(t);
             },
         .afterUp =
             [](Faults&) {
               writeFile(FakeCompose::ctl() + "/fail-once-ps@quorbin.yaml", "ps broke\n");
             },
         .error = [](Faults&, const std::string&) { return std::string(); },
         .newRouted = true},
        {.name = "ps_of_the_active_file_fails_once_while_a_shared_project_is_brought_back",
         .setup =
             [](Faults& t) {
               sharedUnseen(t);
               // The new container fails its health check at once; the old one comes back running.
               writeFile(
                   FakeCompose::ctl() + "/states",
                   R"({"Status":"running","Running":true,"ExitCode":0,"Health":{"Status":"unhealthy"}})"
                   "\n"
                   R"({"Status":"running","Running":true,"Restarting":false,"ExitCode":0})"
                   "\n");
             },
         .afterUp =
             [](Faults&) {
               writeFile(FakeCompose::ctl() + "/fail-once-ps@quorbin.yaml", "ps broke\n");
             },
         .error =
             [](Faults& t, const std::string& id) {
               // Brought back all the same: the second look finds the old release's container.
               return "new container " + id.substr(0, 12) +
                      " is not ready: running, health unhealthy\nclean-up failed: cmd failed: "
                      "docker-compose -f " +
                      t.active_ + " ps -q quorbin\nstderr: ps broke\n";
             },
         .newRouted = true},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace belvane
