// The background update against a fake docker-compose, a local release server and a local
// proxy admin API. Every peer appends to one event log, so the tests see the real order of
// the steps across threads and processes.
#include "tasks/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>
#include <tuple>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "host/compose.hpp"
#include "release/release.hpp"
#include "service/http/router.hpp"
#include "service/record/config.hpp"
#include "service/root/api.hpp"
#include "support/http_test.hpp"
#include "support/log_capture.hpp"
#include "update_fixture.hpp"

namespace belvane {
namespace {

using namespace belvane::tasktest;

// Puts the fake docker-compose in place once per test program, before the first test runs. The
// per-test state is cleared separately: tests that loop over cases call FakeCompose::reset()
// themselves between them.
class ComposeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { FakeCompose::install(); }
};
// The registration happens while the globals are initialised, so it is done before RUN_ALL_TESTS.
// GoogleTest takes ownership of the environment and deletes it, so nothing here may free it. The
// variable exists just to hold the result of the call, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new ComposeEnvironment);

TEST_F(Update, ReplacesTheStackBlueGreen) {
  publish("1.2.3");
  std::string id = start("1.2.3");
  EXPECT_EQ(parseTaskID(id).transform(formatTaskID), id) << "the reply carries the canonical ID";
  EXPECT_EQ(finish(id), (Object{{"task_status", "success"}, {"task_type", "update"}}));

  std::vector<std::string> ev = readLines(FakeCompose::events());
  std::string cid = psID(ev, 1);
  ASSERT_GE(cid.size(), 12u);
  EXPECT_NE(cid, psID(ev, 0)) << "the old release is another compose project";
  EXPECT_EQ(ev, updateEvents("1.2.3", cid, active_, "old", psID(ev, 0)));
  EXPECT_EQ(upstream(), "\"" + cid.substr(0, 12) + ":8080\"");
  EXPECT_EQ(upstream().size(), 19u);
  EXPECT_EQ(upstreams(), alone(cid)) << "the old container left the list once drained";
  EXPECT_EQ(readFile(active_), releaseContent("1.2.3"));
  EXPECT_EQ(listDir(run_), (std::vector<std::string>{"quorbin.previous.yaml",
                                                     "quorbin.release.json", "quorbin.yaml"}))
      << "no parked file left";
  EXPECT_EQ(listDir(dl_), std::vector<std::string>{}) << "no download left";
}

TEST_F(Update, ReplacesTheActiveFileInOneRename) {
  // Installed by renaming the parked file, not by copying into the old one.
  struct stat before {};
  // A rename puts the parked file's own inode at this path, while writing into the existing file
  // would keep the inode read here. The content is the same either way, so st_ino is what tells
  // the two apart.
  ASSERT_EQ(::stat(active_.c_str(), &before), 0);
  publish("2");
  EXPECT_EQ(finish(start("2"))["task_status"], "success");
  struct stat after {};
  ASSERT_EQ(::stat(active_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "the parked file itself became the active file";
  EXPECT_EQ(readFile(active_), releaseContent("2"));
}

// The active release again: both files name one compose project, so an `up` would replace the
// running container in place. A second container starts beside it instead, and the first goes
// only once the second is ready, routed and the first drained.
TEST_F(Update, TheActiveReleaseAgainRunsBesideTheRunningContainer) {
  writeFile(active_, releaseContent("1.0"));
  publish("1.0");
  EXPECT_EQ(finish(start("1.0")), (Object{{"task_status", "success"}, {"task_type", "update"}}));
  std::vector<std::string> ev = readLines(FakeCompose::events());
  const std::string old = psID(ev, 0), both = psID(ev, 1);
  ASSERT_EQ(both.size(), 2 * old.size() + 1) << both;
  ASSERT_TRUE(both.starts_with(old + " ")) << both;
  const std::string cid = both.substr(old.size() + 1);
  EXPECT_EQ(ev, (Events{evGet("1.0"), evPsFile(active_, "# release 1.0", old), evExit("ps", 0),
                        evLabel(old), evUpBeside("1.0"), evExit("up", 0), evPs("1.0", both),
                        evExit("ps", 0), evInspect(cid), evList({cid, old}), evUpstreams(),
                        evList({cid}), evRm(old)}))
      << "no `down`: only the first container goes";
  EXPECT_EQ(upstream(), "\"" + cid.substr(0, 12) + ":8080\"");
  EXPECT_EQ(upstreams(), alone(cid));
  EXPECT_EQ(readFile(active_), releaseContent("1.0"));
  EXPECT_EQ(listDir(run_), (std::vector<std::string>{"quorbin.release.json", "quorbin.yaml"}))
      << "the same release again keeps the previous one as it was (none here)";
  EXPECT_EQ(listDir(dl_), std::vector<std::string>{});
}

Events plus(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A failure beside the running container takes back only the second one: the first, which the
// same release again runs in one compose project, keeps serving.
struct BesideCase {
  friend void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.name; }
  using Log = std::function<Events(Update& t, const std::string& old, const std::string& cid)>;
  std::string name;
  std::function<void()> setup;
  std::function<std::string(const std::string& old, const std::string& cid)> error;
  // What follows the second container's `up` and `ps`: the whole of it for the row that stands
  // for its path, else the events that show the step, in order, with anything between them.
  Log rest = nullptr;
  Log landmarks = nullptr;
  // What the proxy was told, one PATCH each, and the tear-downs, each in order and nothing else.
  Log patches = nullptr;
  Log teardowns = nullptr;
  bool routedBack = false;  // the proxy ends on the first container, alone
};

class BesideFailure : public Update, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(BesideFailure, LeavesTheFirstServing) {
  const BesideCase& c = GetParam();
  writeFile(active_, releaseContent("1.0"));
  publish("1.0");
  c.setup();
  Object done = finish(start("1.0"));
  Events ev = readLines(FakeCompose::events());
  const std::string old = psID(ev, 0), both = psID(ev, 1);
  ASSERT_TRUE(both.starts_with(old + " ")) << both;
  const std::string cid = both.substr(old.size() + 1);
  EXPECT_EQ(done["task_error"], c.error(old.substr(0, 12), cid.substr(0, 12)));
  const Events upBeside = {evGet("1.0"),      evPsFile(active_, "# release 1.0", old),
                           evExit("ps", 0),   evLabel(old),
                           evUpBeside("1.0"), evExit("up", 0),
                           evPs("1.0", both), evExit("ps", 0)};
  if (c.rest) {
    EXPECT_EQ(ev, plus(upBeside, c.rest(*this, old, cid))) << showEvents(ev);
  }
  if (c.landmarks) {
    EXPECT_TRUE(inOrder(ev, plus(upBeside, c.landmarks(*this, old, cid))));
  }
  EXPECT_EQ(patches(ev), c.patches ? c.patches(*this, old, cid) : Events{})
      << "what the proxy was told";
  EXPECT_EQ(teardowns(ev), c.teardowns ? c.teardowns(*this, old, cid) : Events{})
      << "what was taken down";
  EXPECT_NE(upstream(), "\"" + cid.substr(0, 12) + ":8080\"") << "never left on the second";
  for (const std::string& u : upstreams()) {
    EXPECT_NE(u, alone(cid)[0]) << "the second is not left listed";
  }
  if (c.routedBack) {
    EXPECT_EQ(upstream(), "\"" + old.substr(0, 12) + ":8080\"");
    EXPECT_EQ(upstreams(), alone(old));
  }
  EXPECT_EQ(readFile(active_), releaseContent("1.0"));
  EXPECT_EQ(listDir(dl_), std::vector<std::string>{}) << "the download is removed";
  EXPECT_FALSE(exists(parked_));
}

INSTANTIATE_TEST_SUITE_P(
    Update, BesideFailure,
    ::testing::ValuesIn(std::vector<BesideCase>{
        {.name = "the_second_container_never_gets_ready",
         .setup =
             [] {
               std::string states;
               for (int i = 0; i < 10; ++i) {
                 states += R"({"Status":"exited","Running":false,"ExitCode":1})"
                           "\n";
               }
               writeFile(FakeCompose::ctl() + "/states", states);
             },
         .error =
             [](const std::string&, const std::string& cid) {
               return "new container " + cid + " is not ready: exited with exit code 1";
             },
         // Stopped with no restart policy: refused at the first look. Only the second goes;
         // the proxy was never touched.
         .rest =
             [](Update& t, const std::string& old, const std::string& cid) {
               return Events{Update::evInspect(cid), t.evPs("1.0", old + " " + cid),
                             Update::evExit("ps", 0), Update::evRm(cid)};
             },
         .teardowns = [](Update&, const std::string&,
                         const std::string& cid) { return Events{Update::evRm(cid)}; }},
        {.name = "the_first_container_cannot_be_removed",
         .setup =
             [] {
               writeFile(FakeCompose::ctl() + "/fail-once-rm",
                         "removal of container in progress\n");
             },
         .error =
             [](const std::string& old, const std::string&) {
               return "cmd failed: docker rm -f " + old +
                      "\nstderr: removal of container in progress\n";
             },
         // Still there and ready: routed back with the second behind it until that one is gone.
         .landmarks =
             [](Update& t, const std::string& old, const std::string& cid) {
               return Events{Update::evInspect(cid),
                             Update::evList({cid, old}),
                             Update::evUpstreams(),
                             Update::evList({cid}),
                             Update::evRm(old),
                             Update::evLabel(old),
                             Update::evInspect(old),
                             Update::evList({old, cid}),
                             Update::evUpstreams(),
                             Update::evPsFile(t.parked_, "# release 1.0", old + " " + cid),
                             Update::evExit("ps", 0),
                             Update::evRm(cid),
                             Update::evList({old})};
             },
         .patches =
             [](Update&, const std::string& old, const std::string& cid) {
               return Events{Update::evList({cid, old}), Update::evList({cid}),
                             Update::evList({old, cid}), Update::evList({old})};
             },
         .teardowns =
             [](Update&, const std::string& old, const std::string& cid) {
               return Events{Update::evRm(old), Update::evRm(cid)};
             },
         .routedBack = true},
    }),
    [](const auto& info) { return info.param.name; });

// Each failing step ends the update with its own error, and everything of the new release is
// taken back: the old release serves alone and no file of the new one remains. One row a step;
// the rows that stand for a path (nothing ran, the new stack taken down before the switch, the
// proxy routed back after it, the old release brought back after its tear-down) give the whole
// command sequence, the others the events that show their step in order; every row what the
// proxy was told and what was taken down.
const std::string kFailing = "9.9";

using Log = std::function<Events(Update& t, const std::string& id, const std::string& old)>;

// The download, then the old container and its project.
Events prelude(Update& t, const std::string& old) {
  return {t.evGet(kFailing), Update::evPsFile(t.active_, "# release old", old),
          Update::evExit("ps", 0), Update::evLabel(old)};
}
// The steps up to the readiness checks.
Events upTo(Update& t, const std::string& id, const std::string& old) {
  return plus(prelude(t, old), {t.evUp(kFailing), Update::evExit("up", 0), t.evPs(kFailing, id),
                                Update::evExit("ps", 0), Update::evLabel(id)});
}
// The tear-down of the new stack from its download.
Events downNew(Update& t) {
  return {Update::evDown(t.dlFile(kFailing), kFailing), Update::evExit("down", 0)};
}
// The old release brought back is routed with the new container listed behind it, whose
// requests are waited for before its stack goes.
Events restoreOld(Update& t, const std::string& old, const std::string& id) {
  return {Update::evUpFile(t.active_, "# release old"),
          Update::evExit("up", 0),
          Update::evPsFile(t.active_, "# release old", old),
          Update::evExit("ps", 0),
          Update::evInspect(old),
          Update::evList({old, id}),
          Update::evUpstreams()};
}

struct FailingStepCase {
  friend void PrintTo(const FailingStepCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::function<void(Update&)> setup;
  std::function<std::string(Update&, const std::string& id)> error;
  // Given the new and the old container ID the fake printed: the events that show the step and
  // its undo, in the order they must happen, with anything between them.
  Log landmarks = nullptr;
  // The whole command sequence, for a row that stands for its path.
  Log transcript = nullptr;
  // What the proxy was told, one PATCH each, and the tear-downs, each in order and nothing
  // else; none when unset.
  Log patches = nullptr;
  Log teardowns = nullptr;
  // Events that must not happen at all.
  Log never = nullptr;
  std::optional<size_t> looks = std::nullopt;  // how often the new container was inspected
  bool routedToOld = false;  // the proxy was switched back: it now names the old container
  bool kept = false;  // the new stack could not be taken down: its file stays for the next start
  // What is left in the active and the parked file's place, for a row that puts something in
  // the way; without it the active file is untouched and no parked file is left.
  std::function<void(Update&)> files = nullptr;
};

class FailingStep : public Update, public ::testing::WithParamInterface<FailingStepCase> {
 public:
  FailingStep() {
    // Routed to a container no fake prints: whether the proxy was routed back shows.
    std::lock_guard lock(mu_);
    upstream_ = "\"old:8080\"";
    upstreams_ = {"old:8080"};
  }
};

TEST_P(FailingStep, IsUndone) {
  const FailingStepCase& c = GetParam();
  publish(kFailing);
  c.setup(*this);

  std::string id = start(kFailing);
  Object done = finish(id);
  Events ev = readLines(FakeCompose::events());
  std::string cid = psIDOf(ev, dlFile(kFailing));
  std::string old = psIDOf(ev, active_);
  EXPECT_EQ(done, (Object{{"task_error", c.error(*this, cid)},
                          {"task_status", "error"},
                          {"task_type", "update"}}));
  if (c.transcript) {
    EXPECT_EQ(ev, c.transcript(*this, cid, old)) << showEvents(ev);
  }
  if (c.landmarks) {
    EXPECT_TRUE(inOrder(ev, c.landmarks(*this, cid, old)));
  }
  EXPECT_EQ(patches(ev), c.patches ? c.patches(*this, cid, old) : Events{})
      << "what the proxy was told";
  EXPECT_EQ(teardowns(ev), c.teardowns ? c.teardowns(*this, cid, old) : Events{})
      << "what was taken down";
  if (c.never) {
    for (const std::string& e : c.never(*this, cid, old)) {
      EXPECT_EQ(occurrences(ev, e), 0u) << e;
    }
  }
  if (c.looks) {
    EXPECT_EQ(occurrences(ev, evInspect(cid)), *c.looks);
  }
  EXPECT_EQ(upstream(), c.routedToOld ? "\"" + old.substr(0, 12) + ":8080\"" : "\"old:8080\"");
  // A new stack kept for the next start-up stays listed behind the old container, which the
  // proxy selects first; the route keeper lists the old one alone.
  std::vector<std::string> listed =
      c.routedToOld ? alone(old) : std::vector<std::string>{"old:8080"};
  if (c.kept) listed.push_back(alone(cid)[0]);
  EXPECT_EQ(upstreams(), listed) << "what the proxy is left listing";
  if (c.files) {
    c.files(*this);
  } else {
    EXPECT_EQ(readFile(active_), releaseContent("old")) << "the active file is untouched";
    EXPECT_FALSE(exists(parked_));
  }
  std::vector<std::string> left = listDir(dl_);
  if (c.kept) {
    // Under a name of its own, listed in the journal for the next start-up.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("quorbin-" + kFailing + ".yaml.kept-")) << left[0];
    EXPECT_EQ(readFile(dl_ + "/" + left[0]), releaseContent(kFailing));
    EXPECT_NE(readFile(run_ + "/quorbin.journal.json").find(dl_ + "/" + left[0]),
              std::string::npos);
  } else {
    EXPECT_EQ(left, std::vector<std::string>{}) << "no download left";
    EXPECT_FALSE(exists(run_ + "/quorbin.journal.json")) << "the change is over";
  }
  EXPECT_TRUE(ack(id)) << "a failed task can be acknowledged";
}

const std::string kExited = R"({"Status":"exited","Running":false,"ExitCode":3})";
const std::string kStarting =
    R"({"Status":"running","Running":true,"ExitCode":0,"Health":{"Status":"starting"}})";
const std::string kUnhealthy =
    R"({"Status":"running","Running":true,"ExitCode":0,"Health":{"Status":"unhealthy"}})";

std::string ctlFile(const std::string& name) {
  return FakeCompose::ctl() + "/" + name;
}

INSTANTIATE_TEST_SUITE_P(
    Update, FailingStep,
    ::testing::ValuesIn(std::vector<FailingStepCase>{
        {.name = "the_release_server_lacks_the_version",
         .setup = [](Update& t) { t.unpublish(kFailing); },
         .error =
             [](Update& t, const std::string&) {
               return "failed to download new compose file " + quote(versionURL(t.s_, kFailing)) +
                      ": unexpected status 404 Not Found";
             },
         .transcript = [](Update& t, const std::string&,
                          const std::string&) { return Events{t.evGet(kFailing)}; }},
        {.name = "the_download_file_cannot_be_created",
         .setup = [](Update& t) { std::filesystem::remove_all(t.dl_); },
         .error =
             [](Update& t, const std::string&) {
               return "failed to download new compose file " + quote(versionURL(t.s_, kFailing)) +
                      ": open " + t.dlFile(kFailing) + ": no such file or directory";
             },
         .transcript = [](Update&, const std::string&, const std::string&) { return Events{}; }},
        {.name = "up_fails",
         .setup = [](Update&) { writeFile(ctlFile("fail-up"), "no such image\n"); },
         .error =
             [](Update& t, const std::string&) {
               return "cmd failed: docker-compose -f " + t.dlFile(kFailing) +
                      " up -d --force-recreate --remove-orphans\nstderr: no such image\n";
             },
         // What `up` left is found out before anything is taken down: the old container is
         // still there, so a look at the new file's containers tells their project.
         .landmarks =
             [](Update& t, const std::string& id, const std::string& old) {
               return plus(plus(prelude(t, old),
                                {t.evUp(kFailing), Update::evExit("up", 1), Update::evLabel(old),
                                 joinFields({"compose", "-f", t.dlFile(kFailing), "ps", "-q", "=",
                                             "# release " + kFailing, "=>", id}),
                                 Update::evExit("ps", 0), Update::evLabel(id)}),
                           downNew(t));
             },
         .teardowns = [](Update& t, const std::string&,
                         const std::string&) { return Events{downNew(t)[0]}; }},
        {.name = "ps_of_the_new_file_fails",
         .setup = [](Update&) { writeFile(ctlFile("fail-ps@quorbin-9.9.yaml"), "ps broke"); },
         .error =
             [](Update& t, const std::string&) {
               return "cmd failed: docker-compose -f " + t.dlFile(kFailing) +
                      " ps -q quorbin\nstderr: ps broke";
             },
         // A whole `up` left the old container alone: another project.
         .landmarks =
             [](Update& t, const std::string& id, const std::string& old) {
               return plus(plus(prelude(t, old),
                                {t.evUp(kFailing), Update::evExit("up", 0), t.evPs(kFailing, id),
                                 Update::evExit("ps", 1), Update::evLabel(old)}),
                           downNew(t));
             },
         .teardowns = [](Update& t, const std::string&,
                         const std::string&) { return Events{downNew(t)[0]}; }},
        {.name = "ps_prints_a_short_id",
         .setup = [](Update&) { writeFile(ctlFile("out-ps"), "0123456789a"); },
         .error =
             [](Update&, const std::string&) {
               return std::string("unexpected container id 0123456789a");
             },
         .landmarks =
             [](Update& t, const std::string&, const std::string&) {
               return plus({t.evGet(kFailing), Update::evPsFile(t.active_, "# release old", ""),
                            Update::evExit("ps", 0), t.evUp(kFailing), Update::evExit("up", 0),
                            t.evPs(kFailing, ""), Update::evExit("ps", 0)},
                           downNew(t));
             },
         .teardowns = [](Update& t, const std::string&,
                         const std::string&) { return Events{downNew(t)[0]}; },
         // An ID that is not one is never handed to docker.
         .never =
             [](Update&, const std::string&, const std::string&) {
               return Events{Update::evLabel("0123456789a"), Update::evInspect("0123456789a")};
             }},
        {.name = "the_new_container_exits",
         .setup = [](Update&) { writeFile(ctlFile("states"), kExited + "\n"); },
         .error =
             [](Update&, const std::string& id) {
               return "new container " + id.substr(0, 12) +
                      " is not ready: exited with exit code 3";
             },
         // Stopped with no restart policy: refused at the first look.
         .transcript =
             [](Update& t, const std::string& id, const std::string& old) {
               return plus(plus(upTo(t, id, old), {Update::evInspect(id)}), downNew(t));
             },
         .teardowns = [](Update& t, const std::string&,
                         const std::string&) { return Events{downNew(t)[0]}; }},
        {.name = "the_new_containers_health_check_fails",
         .setup =
             [](Update&) {
               writeFile(ctlFile("states"),
                         kStarting + "\n" + kStarting + "\n" + kUnhealthy + "\n");
             },
         .error =
             [](Update&, const std::string& id) {
               return "new container " + id.substr(0, 12) +
                      " is not ready: running, health unhealthy";
             },
         .landmarks =
             [](Update& t, const std::string& id, const std::string& old) {
               return plus(plus(upTo(t, id, old), {Update::evInspect(id), Update::evInspect(id),
                                                   Update::evInspect(id)}),
                           downNew(t));
             },
         .teardowns = [](Update& t, const std::string&,
                         const std::string&) { return Events{downNew(t)[0]}; },
         .looks = 3},
        {.name = "inspect_fails",
         .setup = [](Update&) { writeFile(ctlFile("fail-inspect"), "no such container\n"); },
         .error =
             [](Update&, const std::string& id) {
               return "new container " + id.substr(0, 12) +
                      " is not ready: cmd failed: docker inspect --format " +
                      std::string(kInspectFormat) + " " + id.substr(0, 12) +
                      "\nstderr: no such container\n";
             },
         // As many looks as the start-up budget allows: a matter of time, not of a count.
         .landmarks =
             [](Update& t, const std::string& id, const std::string& old) {
               return plus(plus(upTo(t, id, old), {Update::evInspect(id)}), downNew(t));
             },
         .teardowns = [](Update& t, const std::string&,
                         const std::string&) { return Events{downNew(t)[0]}; }},
        {.name = "the_proxy_refuses",
         .setup = [](Update& t) { t.refuseProxy(400); },
         .error =
             [](Update&, const std::string&) {
               return std::string("caddy API error: 400 Bad Request");
             },
         .landmarks =
             [](Update& t, const std::string& id, const std::string& old) {
               return plus(
                   plus(upTo(t, id, old), {Update::evInspect(id), Update::evList({id, old})}),
                   downNew(t));
             },
         .patches =
             [](Update&, const std::string& id, const std::string& old) {
               return Events{Update::evList({id, old})};
             },
         .teardowns = [](Update& t, const std::string&,
                         const std::string&) { return Events{downNew(t)[0]}; },
         .looks = 1},
        {.name = "the_old_stacks_tear_down_fails",
         .setup = [](Update&) { writeFile(ctlFile("fail-once-down"), "still in use\n"); },
         .error =
             [](Update& t, const std::string&) {
               return "cmd failed: docker-compose -f " + t.active_ +
                      " down\nstderr: still in use\n";
             },
         .transcript =
             [](Update& t, const std::string& id, const std::string& old) {
               Events ev = plus(upTo(t, id, old),
                                {Update::evInspect(id), Update::evList({id, old}),
                                 Update::evUpstreams(), Update::evList({id}),
                                 Update::evDown(t.active_, "old"), Update::evExit("down", 1)});
               return plus(plus(ev, restoreOld(t, old, id)),
                           {Update::evDown(t.parked_, kFailing), Update::evExit("down", 0),
                            Update::evList({old})});
             },
         .patches =
             [](Update&, const std::string& id, const std::string& old) {
               return Events{Update::evList({id, old}), Update::evList({id}),
                             Update::evList({old, id}), Update::evList({old})};
             },
         .teardowns =
             [](Update& t, const std::string&, const std::string&) {
               return Events{Update::evDown(t.active_, "old"), Update::evDown(t.parked_, kFailing)};
             },
         .routedToOld = true},
        {.name = "the_tear_down_fails_and_so_does_the_clean_ups",
         .setup = [](Update&) { writeFile(ctlFile("fail-down"), "still in use\n"); },
         .error =
             [](Update& t, const std::string&) {
               return "cmd failed: docker-compose -f " + t.active_ +
                      " down\nstderr: still in use\n\nclean-up failed: cmd failed: "
                      "docker-compose -f " +
                      t.parked_ +
                      " down\nstderr: still in use\n\nkept the new stack up for the next start "
                      "of the service to take down";
             },
         .landmarks =
             [](Update& t, const std::string& id, const std::string& old) {
               Events ev = plus(upTo(t, id, old),
                                {Update::evInspect(id), Update::evList({id, old}),
                                 Update::evUpstreams(), Update::evList({id}),
                                 Update::evDown(t.active_, "old"), Update::evExit("down", 1)});
               return plus(plus(ev, restoreOld(t, old, id)),
                           {Update::evDown(t.parked_, kFailing), Update::evExit("down", 1)});
             },
         // Left listed behind the old one: the last route change lists both.
         .patches =
             [](Update&, const std::string& id, const std::string& old) {
               return Events{Update::evList({id, old}), Update::evList({id}),
                             Update::evList({old, id})};
             },
         .teardowns =
             [](Update& t, const std::string&, const std::string&) {
               return Events{Update::evDown(t.active_, "old"), Update::evDown(t.parked_, kFailing)};
             },
         .routedToOld = true,
         .kept = true},
        {.name = "the_new_file_cannot_be_parked",
         // A non-empty directory in the parked file's place makes the rename fail.
         .setup = [](Update& t) { std::filesystem::create_directories(t.parked_ + "/in-the-way"); },
         .error =
             [](Update& t, const std::string&) {
               return "failed to park new compose file: rename " + t.dlFile(kFailing) + " " +
                      t.parked_ + ": is a directory";
             },
         // The old stack is neither left alone in the list nor torn down: routed back with the
         // new container behind, drained, and left alone once the new one is gone.
         .transcript =
             [](Update& t, const std::string& id, const std::string& old) {
               return plus(plus(upTo(t, id, old), {Update::evInspect(id), Update::evList({id, old}),
                                                   Update::evUpstreams(), Update::evList({old, id}),
                                                   Update::evUpstreams()}),
                           plus(downNew(t), {Update::evList({old})}));
             },
         .patches =
             [](Update&, const std::string& id, const std::string& old) {
               return Events{Update::evList({id, old}), Update::evList({old, id}),
                             Update::evList({old})};
             },
         .teardowns = [](Update& t, const std::string&,
                         const std::string&) { return Events{downNew(t)[0]}; },
         .routedToOld = true,
         .files =
             [](Update& t) {
               EXPECT_EQ(readFile(t.active_), releaseContent("old"));
               EXPECT_TRUE(exists(t.parked_ + "/in-the-way"));
             }},
        {.name = "the_new_file_cannot_be_installed",
         // An active "file" that is a non-empty directory: the stack counts as active, but the
         // parked file cannot be renamed over it.
         .setup =
             [](Update& t) {
               std::filesystem::remove(t.active_);
               std::filesystem::create_directories(t.active_ + "/in-the-way");
             },
         .error =
             [](Update& t, const std::string&) {
               return "failed to install new compose file: rename " + t.parked_ + " " + t.active_ +
                      ": is a directory";
             },
         // Torn down, then brought back from what is in the active file's place.
         .landmarks =
             [](Update& t, const std::string& id, const std::string& old) {
               const std::string downActive =
                   joinFields({"compose", "-f", t.active_, "down", "=", "-"});
               return Events{t.evGet(kFailing),
                             Update::evPsFile(t.active_, "-", old),
                             Update::evLabel(old),
                             t.evUp(kFailing),
                             t.evPs(kFailing, id),
                             Update::evLabel(id),
                             Update::evInspect(id),
                             Update::evList({id, old}),
                             Update::evUpstreams(),
                             Update::evList({id}),
                             downActive,
                             Update::evExit("down", 0),
                             Update::evUpFile(t.active_, "-"),
                             Update::evExit("up", 0),
                             Update::evPsFile(t.active_, "-", old),
                             Update::evInspect(old),
                             Update::evList({old, id}),
                             Update::evUpstreams(),
                             Update::evDown(t.parked_, kFailing),
                             Update::evExit("down", 0),
                             Update::evList({old})};
             },
         .patches =
             [](Update&, const std::string& id, const std::string& old) {
               return Events{Update::evList({id, old}), Update::evList({id}),
                             Update::evList({old, id}), Update::evList({old})};
             },
         .teardowns =
             [](Update& t, const std::string&, const std::string&) {
               return Events{joinFields({"compose", "-f", t.active_, "down", "=", "-"}),
                             Update::evDown(t.parked_, kFailing)};
             },
         .routedToOld = true,
         .files =
             [](Update& t) {
               EXPECT_FALSE(exists(t.parked_)) << "the new file is removed";
               EXPECT_TRUE(exists(t.active_ + "/in-the-way"));
             }},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(Update, WithoutAnActiveFileTheNewFileBecomesActive) {
  std::filesystem::remove(active_);
  publish("4");
  EXPECT_EQ(finish(start("4")), (Object{{"task_status", "success"}, {"task_type", "update"}}));
  std::vector<std::string> ev = readLines(FakeCompose::events());
  // With no active file there is no `ps` for an old container, so the first `ps` in the log is
  // already the new one's. updateEvents without an active file leaves out the label, the drain and
  // the `down` of the old stack.
  EXPECT_EQ(ev, updateEvents("4", psID(ev, 0))) << "nothing to take down";
  EXPECT_EQ(readFile(active_), releaseContent("4"));
  EXPECT_EQ(listDir(run_), (std::vector<std::string>{"quorbin.release.json", "quorbin.yaml"}))
      << "nothing replaced, so nothing kept";
  EXPECT_EQ(listDir(dl_), std::vector<std::string>{});
}

// The path a release declares is the one readiness asks; one that is not a path refuses the
// release before anything runs from its file, and the host stays as it was.
TEST_F(Update, TheReleaseDeclaresWhatItIsAsked) {
  publish("5", releaseContent("5") + "x-health-path: \"/ready?from=belvane\"\n");
  const size_t asked = port_.asked().size();
  EXPECT_EQ(finish(start("5"))["task_status"], "success");
  std::vector<std::string> seen = port_.asked();
  ASSERT_EQ(seen.size(), asked + 1);
  EXPECT_EQ(seen.back(), "/ready?from=belvane");

  publish("6", releaseContent("6") + "x-health-path: ready\n");
  FakeCompose::reset();
  Object done = finish(start("6"));
  EXPECT_EQ(done["task_status"], "error");
  EXPECT_EQ(done["task_error"], "invalid x-health-path \"ready\": a path starts with \"/\"");
  EXPECT_EQ(readLines(FakeCompose::events()), (Events{evGet("6")})) << "nothing ran";
  EXPECT_EQ(readFile(active_), releaseContent("5") + "x-health-path: \"/ready?from=belvane\"\n");
  EXPECT_EQ(listDir(dl_), std::vector<std::string>{}) << "the download is removed";
}

// The old upstream's requests are waited for between the switch, which lists [new, old], and
// the old stack's tear-down. The proxy's answers are its list after the switch, one a poll.
FakeHTTP::Reply listing(const std::string& old, int inFlight) {
  auto entry = [](const std::string& addr, int n) {
    return R"({"address":")" + addr + R"(","num_requests":)" + std::to_string(n) + R"(,"fails":0})";
  };
  return {200, "[" + entry("other:8080", 5) + "," + entry(old + ":8080", inFlight) + "]"};
}

struct DrainCase {
  friend void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::function<std::vector<FakeHTTP::Reply>(const std::string& old)> replies;
  std::optional<size_t> lists;  // how often the list was read; none: many times
  bool waitsLimit = false;      // the tear-down came only after drainLimit
};

class Drain : public Update, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(Drain, ComesBeforeTheTearDown) {
  const DrainCase& c = GetParam();
  publish("6");
  // The old container is what the fake prints for the active file.
  Result<std::string> oldID = findContainerID(s_, Context::background(), active_, "quorbin");
  ASSERT_TRUE(oldID) << oldID.error().text();
  FakeCompose::reset();
  answerUpstreams(c.replies(*oldID));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(finish(start("6"))["task_status"], "success");
  auto took = std::chrono::steady_clock::now() - t0;
  Events ev = readLines(FakeCompose::events());
  const size_t lists = occurrences(ev, evUpstreams());
  if (c.lists) {
    EXPECT_EQ(lists, *c.lists);
  } else {
    // Polled every 5 ms for 2 s: again and again (fewer on a loaded machine), then the
    // tear-down anyway.
    EXPECT_GT(lists, 2u);
  }
  if (c.waitsLimit) {
    EXPECT_GE(took, s_.cfg.drainLimit);
  }
  const std::string cid = psIDOf(ev, dlFile("6"));
  // [new, old], the polls, then [new] alone and the tear-down.
  EXPECT_TRUE(inOrder(ev, {evList({cid, *oldID}), evList({cid}), evDown(active_, "old")}));
  auto sw = std::find(ev.begin(), ev.end(), evList({cid, *oldID}));
  auto alone = std::find(sw, ev.end(), evList({cid}));
  EXPECT_EQ(size_t(std::count(sw, alone, evUpstreams())), lists)
      << "all between the switch and the old one's removal from the list";
  EXPECT_EQ(patches(ev), (Events{evList({cid, *oldID}), evList({cid})}));
  EXPECT_EQ(teardowns(ev), Events{evDown(active_, "old")});
  EXPECT_EQ(upstreams(), Update::alone(cid));
}

INSTANTIATE_TEST_SUITE_P(
    Update, Drain,
    ::testing::ValuesIn(std::vector<DrainCase>{
        {.name = "requests_in_flight_then_none",
         .replies =
             [](const std::string& old) {
               return std::vector<FakeHTTP::Reply>{listing(old, 2), listing(old, 2),
                                                   listing(old, 1), listing(old, 0)};
             },
         .lists = 4},
        {.name = "nothing_in_flight",
         .replies = [](const std::string& old) { return std::vector{listing(old, 0)}; },
         .lists = 1},
        {.name = "not_listed_nothing_to_count",
         .replies =
             [](const std::string&) {
               return std::vector<FakeHTTP::Reply>{{200, "[]"}};
             },
         .lists = 1},
        {.name = "the_list_is_refused",
         .replies =
             [](const std::string& old) {
               return std::vector<FakeHTTP::Reply>{{500, ""}, listing(old, 1)};
             },
         .lists = 1},
        {.name = "not_the_expected_json",
         .replies =
             [](const std::string&) {
               return std::vector<FakeHTTP::Reply>{{200, "<html>"}};
             },
         .lists = 1},
        {.name = "never_drains_bounded_by_the_limit",
         .replies = [](const std::string& old) { return std::vector{listing(old, 1)}; },
         .lists = std::nullopt,
         .waitsLimit = true},
    }),
    [](const auto& info) { return info.param.name; });

// A proxy that picks at random again while the old container is listed behind the new one
// would send it requests that its tear-down cuts: the policy is set back, and the old one's
// requests are counted again before it goes.
TEST_F(Update, APolicyChangedDuringTheDrainIsSetBackAndCountedAgain) {
  testing::LogCapture log;
  publish("6");
  Result<std::string> oldID = findContainerID(s_, Context::background(), active_, "quorbin");
  ASSERT_TRUE(oldID) << oldID.error().text();
  FakeCompose::reset();
  auto list = [&](int n) {
    return FakeHTTP::Reply{200, R"([{"address":")" + *oldID + R"(:8080","num_requests":)" +
                                    std::to_string(n) + R"(,"fails":0}])"};
  };
  const FakeHTTP::Reply first{200, R"({"selection_policy":{"policy":"first"}})"};
  const FakeHTTP::Reply random{200, R"({"selection_policy":{"policy":"random"}})"};
  // Read at the switch, then once a poll: random again at the drain's second poll.
  answerPolicy({first, first, random});
  answerUpstreams({list(2), list(0)});
  EXPECT_EQ(finish(start("6"))["task_status"], "success");
  std::vector<std::string> ev = readLines(FakeCompose::events());
  const std::string cid = psIDOf(ev, dlFile("6"));
  const std::string setBack =
      joinFields({"POST", std::string(kLoadBalancingPath) + "/selection_policy", "application/json",
                  R"({"policy":"first"})"});
  auto sw = std::find(ev.begin(), ev.end(), evList({cid, *oldID}));
  auto fixed = std::find(ev.begin(), ev.end(), setBack);
  auto down = std::find(ev.begin(), ev.end(), evDown(active_, "old"));
  ASSERT_NE(fixed, ev.end()) << "set back to first";
  EXPECT_LT(sw, fixed);
  EXPECT_EQ(std::count(sw, fixed, evUpstreams()), 1);
  EXPECT_EQ(std::count(fixed, down, evUpstreams()), 1) << "counted after it was set back";
  EXPECT_LT(fixed, down);
  const std::vector<std::string> lines = log.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "The proxy's selection policy was \"random\" instead of \"first\" during "
                      "the drain; set it back"),
            lines.end());
  answerUpstreams({});
}

// What the route keeper is told to hold: the container the proxy was last routed to, and
// nothing while a change is under way.
TEST_F(Update, TheSteadyUpstreamIsTheOneLastRouted) {
  auto unquoted = [](std::string dial) { return dial.substr(1, dial.size() - 2); };
  // The task ends a moment before its worker is idle again: waited for, not timed.
  auto settled = [&] {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !up_->steadyUpstream() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return up_->steadyUpstream();
  };
  EXPECT_EQ(up_->steadyUpstream(), std::nullopt) << "nothing routed since the start";

  writeFile(FakeCompose::ctl() + "/block-up", "");
  publish("a");
  publish("b");
  std::string a = start("a");
  waitForFile(FakeCompose::ctl() + "/blocked-up");
  EXPECT_EQ(up_->steadyUpstream(), std::nullopt) << "running";
  std::filesystem::remove(FakeCompose::ctl() + "/block-up");
  EXPECT_EQ(finish(a)["task_status"], "success");
  EXPECT_EQ(settled(), unquoted(upstream()));
  EXPECT_EQ(up_->steadyUpstream(),
            psID(readLines(FakeCompose::events()), 1).substr(0, 12) + ":8080");

  // The old stack's tear-down fails: the undo brings it up again and routes it.
  writeFile(FakeCompose::ctl() + "/fail-once-down", "no\n");
  EXPECT_EQ(finish(start("b"))["task_status"], "error");
  EXPECT_EQ(settled(), unquoted(upstream()));

  updater fresh(s_, tasks_);
  fresh.setRouted("abcdef123456");
  EXPECT_EQ(fresh.steadyUpstream(), "abcdef123456:8080") << "what the start-up routed";
}

TEST_F(Update, QueuedUpdatesWaitTheirTurnInOrder) {
  writeFile(FakeCompose::ctl() + "/block-up", "");
  for (const char* v : {"a", "b", "c"}) publish(v);
  std::string a = start("a");
  waitForFile(FakeCompose::ctl() + "/blocked-up");
  std::string b = start("b");
  std::string c = start("c");
  EXPECT_EQ(status(b)["task_status"], "running");
  EXPECT_EQ(status(c)["task_status"], "running");
  // While "a" is stuck in its "up", nobody else has started.
  Events stuck = readLines(FakeCompose::events());
  EXPECT_EQ(byDownload(stuck).size(), 2u) << "one download:" << showEvents(stuck);
  EXPECT_EQ(stuck.back(), evUp("a"));
  std::filesystem::remove(FakeCompose::ctl() + "/block-up");

  for (const std::string& id : {a, b, c}) EXPECT_EQ(finish(id)["task_status"], "success");
  std::vector<std::string> ev = readLines(FakeCompose::events());
  const std::string ia = psIDOf(ev, dlFile("a")), ib = psIDOf(ev, dlFile("b")),
                    ic = psIDOf(ev, dlFile("c"));
  std::vector<Events> runs = byDownload(ev);
  ASSERT_EQ(runs.size(), 4u) << showEvents(ev);
  EXPECT_EQ(runs[0], Events{});
  // After the first, each knows the old container from the one before.
  EXPECT_TRUE(isWholeUpdate(runs[1], "a", ia, "old", psID(ev, 0), false));
  EXPECT_TRUE(isWholeUpdate(runs[2], "b", ib, "a", ia, true));
  EXPECT_TRUE(isWholeUpdate(runs[3], "c", ic, "b", ib, true));
  EXPECT_EQ(upstreams(), alone(ic));
  EXPECT_EQ(readFile(active_), releaseContent("c"));
  EXPECT_EQ(upstream(), "\"" + ic.substr(0, 12) + ":8080\"");
}

TEST_F(Update, RefusedVersionsCreateNoTask) {
  // Covers a missing, empty or valueless parameter, the two directory names, and slashes and zero
  // bytes, plain or percent-encoded, so the check must look at the decoded value. In the last
  // query the first of the two values counts, and that one is empty.
  for (std::string rawQuery :
       {"", "version=", "version", "other=1", "version=.", "version=..", "version=a%2Fb",
        "version=%2F", "version=a/", "version=a%00b", "version=%00", "version=&version=1"}) {
    Result<JSONValue> reply = post(rawQuery);
    ASSERT_FALSE(reply) << rawQuery;
    EXPECT_EQ(reply.error().text(), "invalid version parameter") << rawQuery;
  }
  // Neither a task nor an event: the version is checked in the handler, before an ID is drawn and
  // before the worker hears of it.
  EXPECT_EQ(taskCount(), 0u);
  EXPECT_EQ(readLines(FakeCompose::events()), Events{});
}

TEST_F(Update, AVersionMustFitInOneFileName) {
  // "quorbin-" + VERSION + ".yaml" is one file name: 255 bytes at most.
  writeFile(FakeCompose::ctl() + "/fail-up", "stop here\n");
  // "quorbin-.yaml" has 13 characters, which leaves 242 for the version. The file name is then
  // exactly 255 bytes, and the 243 characters posted further down are one too many.
  const std::string longest(255 - std::string("quorbin-.yaml").size(), 'v');
  publish(longest);
  finish(start(longest));
  Events ev = readLines(FakeCompose::events());
  // Reaching `up` proves that the file could be created and filled under the longest name; the
  // failure set above just ends the update early.
  EXPECT_NE(std::find(ev.begin(), ev.end(), evUp(longest)), ev.end())
      << "downloaded and brought up";
  Result<JSONValue> refused = post("version=" + longest + "v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid version parameter");
  EXPECT_EQ(taskCount(), 1u) << "no task for the refused one";
}

TEST_F(Update, TheQueueHoldsAHundredWaiting) {
  // The first update holds the worker in its `up`; a hundred more wait; the next is refused.
  writeFile(FakeCompose::ctl() + "/block-up", "");
  publish("held");
  std::string first = start("held");
  // Without this wait the first update might still be in the queue and take one of its hundred
  // places, and the last post of the loop would be refused.
  waitForFile(FakeCompose::ctl() + "/blocked-up");
  for (size_t i = 0; i < kMaxQueuedChanges; ++i) {
    ASSERT_TRUE(post("version=w" + std::to_string(i))) << i;
  }
  Result<JSONValue> refused = post("version=one-more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "too many updates waiting: 100 are queued");
  // The hundred waiting and the one running make 101. The refused request must not leave a task
  // behind, since nothing would ever finish it.
  EXPECT_EQ(taskCount(), kMaxQueuedChanges + 1) << "no task for the refused one";
  EXPECT_EQ(status(first)["task_status"], "running");
  std::filesystem::remove(FakeCompose::ctl() + "/block-up");
  EXPECT_EQ(finish(first)["task_status"], "success");
  up_.reset();  // drops the rest, waits for the one in progress
}

TEST(ErrorText, IsCutAtItsBoundWithAMarker) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::string bound(kMaxErrorText, 'e');
  // A two-byte character across the bound is kept whole or not at all.
  std::string straddling = std::string(kMaxErrorText - 1, 'e') + "\xc3\xbc" + "tail";
  const std::vector<Case> cases = {
      {"short", "boom", "boom"},
      {"exactly the bound", bound, bound},
      {"one byte more", bound + "x", bound + "\n... (cut: 1 bytes more)"},
      {"a character across the bound", straddling,
       std::string(kMaxErrorText - 1, 'e') + "\n... (cut: 6 bytes more)"},
  };
  for (const Case& c : cases) EXPECT_EQ(cutErrorText(c.text), c.want) << c.name;
}

// What an install keeps of the release it replaces, by name and by bytes.
TEST(PreviousRelease, IsKeptOnlyWhenAnotherReleaseIsReplaced) {
  struct Case {
    std::string name;
    std::optional<ReplacedRelease> replaced;
    std::string version, digest;
    PreviousRelease want;
  };
  const std::vector<Case> cases = {
      {.name = "no active file",
       .replaced = std::nullopt,
       .version = "2",
       .digest = "d2",
       .want = {.keep = false, .previous = ""}},
      {.name = "another release",
       .replaced = ReplacedRelease{.version = "1", .digest = "d1", .previous = "0"},
       .version = "2",
       .digest = "d2",
       .want = {.keep = true, .previous = "1"}},
      {.name = "another release with no record",
       .replaced = ReplacedRelease{.version = "", .digest = "d1", .previous = ""},
       .version = "2",
       .digest = "d2",
       .want = {.keep = true, .previous = "unknown"}},
      {.name = "the same version again keeps the record's previous",
       .replaced = ReplacedRelease{.version = "2", .digest = "d1", .previous = "1"},
       .version = "2",
       .digest = "d2",
       .want = {.keep = false, .previous = "1"}},
      {.name = "the same bytes under another name",
       .replaced = ReplacedRelease{.version = "1", .digest = "d2", .previous = "0"},
       .version = "2",
       .digest = "d2",
       .want = {.keep = false, .previous = "0"}},
      {.name = "an active file that cannot be read is another release",
       .replaced = ReplacedRelease{.version = "1", .digest = "", .previous = "0"},
       .version = "2",
       .digest = "d2",
       .want = {.keep = true, .previous = "1"}},
  };
  for (const Case& c : cases) {
    PreviousRelease got = previousRelease(c.replaced, c.version, c.digest);
    EXPECT_EQ(got.keep, c.want.keep) << c.name;
    EXPECT_EQ(got.previous, c.want.previous) << c.name;
  }
}

TEST_F(Update, AHugeErrorIsCutOnTheTaskAndInTheHistory) {
  // A docker-compose that prints a megabyte on failure.
  writeFile(FakeCompose::ctl() + "/fail-up", std::string(1 << 20, 'x'));
  publish("big");
  Object done = finish(start("big"));
  EXPECT_EQ(done["task_status"], "error");
  // Room for the marker: its fixed text is 23 bytes, and the count of cut bytes has at most seven
  // digits for a megabyte, so 30 would do and 64 leaves some slack.
  EXPECT_LE(done["task_error"].size(), kMaxErrorText + 64);
  EXPECT_TRUE(done["task_error"].ends_with(" bytes more)")) << done["task_error"].substr(0, 80);
  Request r;
  r.method = "GET";
  Response w;
  Result<JSONValue> h = up_->handleHistory(w, r);
  ASSERT_TRUE(h);
  const auto& all = std::get<std::vector<JSONObject>>(*h);
  ASSERT_EQ(all.size(), 1u);
  // Both places must show the same cut text. Cutting in only one of them would leave the megabyte
  // in the other.
  EXPECT_EQ(all[0].at("error"), done["task_error"]);
}

// Odd versions: each names one file in the download directory and one segment of the release
// server's path. Its `up` fails, so the update ends there; the fake logs the first line of each
// file it is given, which shows what the download held.
class OddVersion : public Update, public ::testing::WithParamInterface<std::string> {};

TEST_P(OddVersion, NamesOneFileAndOneSegment) {
  const std::string& v = GetParam();
  const std::string prefix = std::string(kReleasePath) + "/";
  writeFile(FakeCompose::ctl() + "/fail-up", "stop here\n");
  publish(v);
  Object done = finish(start(v));
  EXPECT_EQ(done["task_status"], "error");
  Events ev = readLines(FakeCompose::events());
  // After the download, the active container and its project are read; then the "up".
  auto isUp = [](const std::string& e) {
    std::vector<std::string> f = fields(e);
    return f[0] == "compose" && f.size() > 3 && f[3] == "up";
  };
  auto upAt = std::find_if(ev.begin(), ev.end(), isUp);
  ASSERT_NE(upAt, ev.end());
  std::vector<std::string> up = fields(*upAt);
  ASSERT_EQ(up.size(), 9u);
  EXPECT_EQ(up[2], dl_ + "/quorbin-" + v + ".yaml") << "one file in the download directory";
  EXPECT_EQ(up[8], "# release " + v) << "the release server found the version";
  EXPECT_EQ(listDir(dl_), std::vector<std::string>{}) << "and the failed update removed it";
  std::string target = fields(ev[0])[1];
  ASSERT_TRUE(target.starts_with(prefix)) << target;
  ASSERT_TRUE(target.ends_with("/quorbin.yaml")) << target;
  std::string seg = target.substr(prefix.size(), target.size() - prefix.size() - 13);
  EXPECT_EQ(seg.find_first_of("/?#"), std::string::npos) << seg;
  EXPECT_EQ(unescape(seg), v) << seg;
  EXPECT_EQ(listDir(run_), std::vector<std::string>{"quorbin.yaml"});
}

// A test name of the version: letters and digits as they are, every other byte in hex.
std::string versionName(const ::testing::TestParamInfo<std::string>& info) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : info.param) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'_', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Update, OddVersion,
                         ::testing::Values("..x", "a..b", "x..", "1.0 beta", "50%", "%2F", "%2e%2e",
                                           "back\\slash", "\xc3\xbcn\xc3\xaf", "\xff\xfe", "?x=1",
                                           "#top", "a;b", "-", "~", "a\tb", "\x01"),
                         versionName);

TEST_F(Update, RandomSourceFailureRefusesTheUpdate) {
  // The table draws its task IDs from the function given to it, so a failing one stands in for the
  // system's random source. The fixture's own table is not involved, hence the separate worker as
  // well.
  taskTable broken([](std::span<uint8_t>) { return fail("getrandom: " + errnoText(EIO)); });
  updater up(s_, broken);
  Request r;
  r.method = "POST";
  r.rawQuery = "version=1";
  Response w;
  Result<JSONValue> reply = up.handleUpdate(w, r);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "failed to create task: getrandom: input/output error");
  // The worker thread shares this table, so its size is read under the table's mutex even though
  // nothing should be running.
  std::lock_guard lock(broken.mu);
  EXPECT_EQ(broken.size(), 0u);
  EXPECT_EQ(readLines(FakeCompose::events()), Events{});
}

// The same service behind the route table, over real sockets.
class UpdateOverHTTP : public Update {
 public:
  // The routes are built around the worker that up_ points to at this moment. A test of this class
  // must not put another one in its place, as the server would go on using the first.
  UpdateOverHTTP() : access_(s_), http_(routeTable(tasks_, *up_, access_, metrics_)) {}

  testing::Reply send(std::string_view method, const std::string& target) {
    Result<testing::Reply> reply =
        testing::roundTrip(http_.port(), testing::request(method, target), method == "HEAD");
    EXPECT_TRUE(reply) << method << " " << target << ": " << reply.error().text();
    return reply ? *reply : testing::Reply{};
  }

  Metrics metrics_;
  accessRoutes access_;
  // Destroyed before the table and the worker its handlers use.
  testing::TestServer http_;
};

TEST_F(UpdateOverHTTP, MethodGuardsOnTheTaskRoutes) {
  publish("1");
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"HEAD", "/belvane/task_status?task_id=x", ""},
      {"POST", "/belvane/task_status?task_id=x", "GET only\n"},
      {"get", "/belvane/task_status?task_id=x", "GET only\n"},
      {"GET", "/belvane/task_ack?task_id=x", "POST only\n"},
      {"PUT", "/belvane/task_ack?task_id=x", "POST only\n"},
      {"GET", "/belvane/quorbin/update?version=1", "POST only\n"},
      {"post", "/belvane/quorbin/update?version=1", "POST only\n"},
      {"HEAD", "/belvane/quorbin/update?version=1", ""},
      {"GET", "/belvane/quorbin/rollback", "POST only\n"},
      {"POST", "/belvane/quorbin/release", "GET only\n"},
      {"POST", "/belvane/quorbin/history", "GET only\n"},
  };
  for (const Case& c : cases) {
    testing::Reply reply = send(c.method, c.target);
    EXPECT_EQ(reply.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    // The header is looked up as a pointer and is null when absent; comparing with "" then gives a
    // failed expectation instead of a crash.
    const std::string* type = reply.header("Content-Type");
    EXPECT_EQ(type ? *type : "", "text/plain; charset=utf-8") << c.method << " " << c.target;
  }
  EXPECT_EQ(taskCount(), 0u) << "a refused method starts no update";
  EXPECT_EQ(readLines(FakeCompose::events()), Events{});
}

TEST_F(UpdateOverHTTP, AnUpdateFollowedToItsEnd) {
  writeFile(FakeCompose::ctl() + "/block-up", "");
  publish("7.0");
  testing::Reply accepted = send("POST", "/belvane/quorbin/update?version=7.0");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string* type = accepted.header("Content-Type");
  EXPECT_EQ(type ? *type : "", "application/json");
  // The fixed text is 15 bytes with its newline and the ID is 36, 51 in all. The length is checked
  // first because the ID is then cut out by position, after the 12 bytes of {"task_id":" in front
  // of it.
  ASSERT_EQ(accepted.body.size(), std::string(R"({"task_id":""})"
                                              "\n")
                                          .size() +
                                      36)
      << accepted.body;
  std::string id = accepted.body.substr(12, 36);
  EXPECT_EQ(accepted.body, R"({"task_id":")" + id + "\"}\n");

  // The reply came back while the worker is still stuck in "up".
  waitForFile(FakeCompose::ctl() + "/blocked-up");
  testing::Reply running = send("GET", "/belvane/task_status?task_id=" + id);
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.body, R"({"task_status":"running","task_type":"update"})"
                          "\n");
  // Acknowledging removes a task, so it is refused while the update runs; otherwise its result
  // would have nowhere to go. The status requests further down depend on the task still being
  // there.
  testing::Reply early = send("POST", "/belvane/task_ack?task_id=" + id);
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, R"({"error":"cannot ack running task"})"
                        "\n");
  std::filesystem::remove(FakeCompose::ctl() + "/block-up");

  testing::Reply done;
  // At most 3000 rounds with 10 ms between them, so about half a minute. If the update never ends,
  // the last reply still says "running" and the comparison below fails with it.
  for (int i = 0; i < 3000; ++i) {
    done = send("GET", "/belvane/task_status?task_id=" + id);
    if (done.body.find("running") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(done.body, R"({"task_status":"success","task_type":"update"})"
                       "\n");
  EXPECT_EQ(readFile(active_), releaseContent("7.0"));

  // The ID is sent in braces on purpose: the parser accepts this form too and finds the same task.
  testing::Reply ack = send("POST", "/belvane/task_ack?task_id={" + id + "}");
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body, R"({"status":"ok"})"
                      "\n");
  // The first acknowledgement took the task out of the table, so the second finds none. The error
  // names the ID in its canonical form.
  testing::Reply again = send("POST", "/belvane/task_ack?task_id=" + id);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, R"({"error":"task \")" + id +
                            R"(\" does not exist"})"
                            "\n");
}

// The metrics hear of an update when it starts running and when it ends.
TEST_F(Update, MetricsFollowTheRunningUpdate) {
  TaskMetrics metrics;
  up_ = std::make_unique<updater>(s_, tasks_, &metrics);
  auto render = [&] {
    std::string out;
    metrics.collect(out);
    return out;
  };
  // The newline in front ties the text to the start of a line, so a match inside a longer name or
  // a comment line does not count.
  auto has = [&](const std::string& line) {
    return render().find("\n" + line) != std::string::npos;
  };
  writeFile(FakeCompose::ctl() + "/block-up", "");
  publish("7.1");
  // Taken before the update is started, so the reported start time can be compared with it from
  // below.
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string id = start("7.1");
  waitForFile(FakeCompose::ctl() + "/blocked-up");
  EXPECT_TRUE(has("belvane_task_running{type=\"update\"} 1\n"));
  EXPECT_TRUE(has("belvane_task_running{type=\"rollback\"} 0\n"));
  const std::string text = render();
  const std::string started = "\nbelvane_task_started_timestamp_seconds{type=\"update\"} ";
  size_t at = text.find(started);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) {
    // The second of slack allows for a timestamp in whole seconds: a start at 100.7 may be
    // reported as 100, and 101 is still not below 100.7.
    EXPECT_GE(std::stod(text.substr(at + started.size())) + 1, before);
  }
  std::filesystem::remove(FakeCompose::ctl() + "/block-up");

  EXPECT_EQ(finish(id)["task_status"], "success");
  EXPECT_TRUE(has("belvane_task_running{type=\"update\"} 0\n"));
  // With nothing running there is no start time to report, so the series is left out altogether,
  // while the running gauge stays and shows 0.
  EXPECT_FALSE(has("belvane_task_started_timestamp_seconds{"));
  EXPECT_TRUE(has("belvane_task_duration_seconds_count{type=\"update\"} 1\n"));
  EXPECT_TRUE(has("belvane_last_task_failed 0\n"));
  up_.reset();  // joins the worker before `metrics` goes
}

TEST_F(UpdateOverHTTP, RefusalsAreJSONErrors) {
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"POST", "/belvane/quorbin/update",
       R"({"error":"invalid version parameter"})"
       "\n"},
      {"POST", "/belvane/quorbin/update?version=..",
       R"({"error":"invalid version parameter"})"
       "\n"},
      {"GET", "/belvane/task_status",
       R"({"error":"invalid task_id parameter"})"
       "\n"},
      {"POST", "/belvane/task_ack?task_id=nope",
       R"({"error":"invalid task_id parameter"})"
       "\n"},
      {"GET", "/belvane/task_status?task_id=6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
       R"({"error":"task \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\" does not exist"})"
       "\n"},
  };
  // A refused parameter is an error of the handler and comes as status 500 with a JSON body. A
  // wrong method is stopped earlier and gets 405 with plain text. The last row also shows an
  // upper-case ID parsed and repeated in lower case.
  for (const Case& c : cases) {
    testing::Reply reply = send(c.method, c.target);
    EXPECT_EQ(reply.status, 500) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    const std::string* type = reply.header("Content-Type");
    EXPECT_EQ(type ? *type : "", "application/json") << c.target;
  }
  EXPECT_EQ(taskCount(), 0u);
}

TEST_F(UpdateOverHTTP, SimultaneousUpdatesRunOneAfterAnother) {
  const std::vector<std::string> versions = {"x1", "x2", "x3"};
  for (const std::string& v : versions) publish(v);
  // Three connections whose requests go out together.
  std::vector<testing::RawClient> clients;
  for (size_t i = 0; i < versions.size(); ++i) {
    Result<testing::RawClient> c = testing::RawClient::connect(http_.port());
    ASSERT_TRUE(c) << c.error().text();
    clients.push_back(std::move(*c));
  }
  std::vector<std::string> ids(versions.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < versions.size(); ++i) {
    callers.emplace_back([&, i] {
      if (!clients[i].send(
              testing::request("POST", "/belvane/quorbin/update?version=" + versions[i]))) {
        return;
      }
      Result<testing::Reply> reply = clients[i].read();
      if (reply && reply->status == 200) ids[i] = reply->body.substr(12, 36);
    });
  }
  for (std::thread& t : callers) t.join();
  for (const std::string& id : ids) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(finish(id)["task_status"], "success");
  }

  // Whatever order they were accepted in, the log is three whole updates one after another,
  // each taking down the stack of the one before (and knowing its container after the first).
  std::vector<std::string> ev = readLines(FakeCompose::events());
  std::vector<Events> runs = byDownload(ev);
  ASSERT_EQ(runs.size(), 4u) << showEvents(ev);
  EXPECT_EQ(runs[0], Events{});
  std::string previous = "old", previousID;
  std::set<std::string> seen;
  for (size_t k = 1; k < runs.size(); ++k) {
    // Each begins with its download, naming the release.
    std::string v = fields(runs[k].front())[1];
    v = v.substr(std::string(kReleasePath).size() + 1);
    v = v.substr(0, v.find('/'));
    seen.insert(v);
    const bool known = k > 1;
    const std::string id = psIDOf(runs[k], dlFile(v));
    EXPECT_TRUE(isWholeUpdate(runs[k], v, id, previous,
                              known ? previousID : psIDOf(runs[k], active_), known))
        << "update " << k << " to run: " << v;
    previous = v;
    previousID = id;
  }
  EXPECT_EQ(upstreams(), alone(previousID));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(readFile(active_), releaseContent(previous)) << "the last one to run is active";
}

}  // namespace
}  // namespace belvane

namespace belvane {
namespace {

// The record of the active release, the kept previous file and the rollback to it.
class Fleet : public Update {
 public:
  Fleet()
      : Update([](config& c) {
          c.serviceVersion = "0.1.0+settings.0badc0de";
          c.serviceRevision = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b";
        }) {}
  Result<JSONValue> call(Result<JSONValue> (updater::*h)(Response&, const Request&),
                         const std::string& method) {
    Request r;
    r.method = method;
    Response w;
    return ((*up_).*h)(w, r);
  }
  Object release() {
    Result<JSONValue> v = call(&updater::handleRelease, "GET");
    EXPECT_TRUE(v) << v.error().text();
    return v ? std::get<Object>(*v) : Object{};
  }
  std::vector<Object> history() {
    Result<JSONValue> v = call(&updater::handleHistory, "GET");
    EXPECT_TRUE(v) << v.error().text();
    return v ? std::get<std::vector<Object>>(*v) : std::vector<Object>{};
  }
  std::string rollback() {
    Result<JSONValue> v = call(&updater::handleRollback, "POST");
    EXPECT_TRUE(v) << v.error().text();
    return v ? std::get<Object>(*v).at("task_id") : "";
  }
  std::string kept() const { return run_ + "/quorbin.previous.yaml"; }
  static bool isTime(const std::string& t) {
    // 2026-12-16T21:43:17Z
    return t.size() == 20 && t[4] == '-' && t[10] == 'T' && t.back() == 'Z';
  }
};

TEST_F(Fleet, UpdatesRecordTheReleaseAndKeepThePreviousFile) {
  const Object service{{"service_version", "0.1.0+settings.0badc0de"},
                       {"service_revision", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b"}};
  Object unrecorded{{"installed_at", ""}, {"previous", ""}, {"version", "unknown"}};
  unrecorded.insert(service.begin(), service.end());
  EXPECT_EQ(release(), unrecorded) << "nothing has recorded the release yet";
  for (const char* v : {"2", "3"}) publish(v);
  EXPECT_EQ(finish(start("2"))["task_status"], "success");
  Object r = release();
  EXPECT_EQ(r["version"], "2");
  EXPECT_EQ(r["previous"], "unknown") << "the file it replaced had no record";
  EXPECT_TRUE(isTime(r["installed_at"])) << r["installed_at"];
  EXPECT_EQ(r.size(), 5u);
  for (const auto& [key, value] : service) EXPECT_EQ(r[key], value) << "the service's own build";
  EXPECT_EQ(readFile(kept()), releaseContent("old"));

  EXPECT_EQ(finish(start("3"))["task_status"], "success");
  r = release();
  EXPECT_EQ(r["version"], "3");
  EXPECT_EQ(r["previous"], "2");
  EXPECT_EQ(readFile(kept()), releaseContent("2")) << "one kept file, replaced by each success";

  // A failed update changes neither.
  writeFile(FakeCompose::ctl() + "/fail-up", "no\n");
  publish("4");
  EXPECT_EQ(finish(start("4"))["task_status"], "error");
  EXPECT_EQ(release()["version"], "3");
  EXPECT_EQ(readFile(kept()), releaseContent("2"));
}

TEST_F(Fleet, RollbackRunsTheUpdateFromTheKeptFile) {
  // Nothing kept yet.
  Result<JSONValue> none = call(&updater::handleRollback, "POST");
  // Refused in the handler, before a task exists, so the caller learns of it at once and has
  // nothing to acknowledge.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no previous release to roll back to");
  EXPECT_EQ(taskCount(), 0u);

  for (const char* v : {"2", "3"}) publish(v);
  EXPECT_EQ(finish(start("2"))["task_status"], "success");
  EXPECT_EQ(finish(start("3"))["task_status"], "success");
  // Empties the log of the two updates, so that whatever is found below belongs to the rollback.
  FakeCompose::reset();

  std::string id = rollback();
  EXPECT_EQ(finish(id), (Object{{"task_status", "success"}, {"task_type", "rollback"}}));
  std::vector<std::string> ev = readLines(FakeCompose::events());
  const std::string file = dl_ + "/quorbin-rollback.yaml";
  auto firstUp = std::find_if(ev.begin(), ev.end(), [](const std::string& e) {
    std::vector<std::string> f = fields(e);
    return f[0] == "compose" && f.size() > 3 && f[3] == "up";
  });
  ASSERT_NE(firstUp, ev.end());
  EXPECT_EQ(*firstUp, evUpFile(file, "# release 2"))
      << "no download: after the old container, up from the kept file's copy";
  // A download would have to come before the `up` that uses it, so the events up to that point are
  // enough to show that there was none.
  EXPECT_EQ(
      std::count_if(ev.begin(), firstUp, [](const std::string& e) { return e.starts_with("GET"); }),
      0);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), evDown(active_, "3")), 1)
      << "the release it replaces is taken down";
  EXPECT_EQ(readFile(active_), releaseContent("2"));
  EXPECT_EQ(readFile(kept()), releaseContent("3")) << "a second rollback goes forward again";
  Object r = release();
  EXPECT_EQ(r["version"], "2");
  EXPECT_EQ(r["previous"], "3");
  EXPECT_EQ(listDir(dl_), std::vector<std::string>{});

  // After the first rollback the files have changed places, "2" active and "3" kept, so going back
  // once more ends where the test began.
  EXPECT_EQ(finish(rollback())["task_status"], "success");
  EXPECT_EQ(readFile(active_), releaseContent("3"));
  EXPECT_EQ(release()["version"], "3");
}

TEST_F(Fleet, AFailedRollbackKeepsEverything) {
  for (const char* v : {"2", "3"}) publish(v);
  EXPECT_EQ(finish(start("2"))["task_status"], "success");
  EXPECT_EQ(finish(start("3"))["task_status"], "success");
  writeFile(FakeCompose::ctl() + "/states", R"({"Status":"exited","Running":false,"ExitCode":2})"
                                            "\n");
  Object done = finish(rollback());
  EXPECT_EQ(done["task_status"], "error");
  EXPECT_EQ(done["task_type"], "rollback");
  EXPECT_TRUE(done["task_error"].ends_with(" is not ready: exited with exit code 2"))
      << done["task_error"];
  EXPECT_EQ(readFile(active_), releaseContent("3"));
  // The rollback works on a copy in the download directory, which the clean-up removes. The kept
  // file itself is not moved until the change has succeeded.
  EXPECT_EQ(readFile(kept()), releaseContent("2")) << "still there to try again";
  EXPECT_EQ(release()["version"], "3");
  EXPECT_EQ(listDir(dl_), std::vector<std::string>{});
}

TEST_F(Fleet, HistoryListsFinishedTasksNewestFirst) {
  EXPECT_EQ(history(), std::vector<Object>{});
  publish("2");
  std::string ok = start("2");
  EXPECT_EQ(finish(ok)["task_status"], "success");
  std::string bad = start("9");  // not published: 404
  Object badDone = finish(bad);
  // The failed update in between changed neither file, so this goes back to the fixture's first
  // release. That one has no record, which is why the history lists its version as "unknown".
  std::string back = rollback();
  EXPECT_EQ(finish(back)["task_status"], "success");

  std::vector<Object> h = history();
  ASSERT_EQ(h.size(), 3u);
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> want = {
      {back, "rollback", "unknown", "success"},
      {bad, "update", "9", "error"},
      {ok, "update", "2", "success"}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [id, type, version, outcome] = want[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(h[i]["task_id"], id);
    EXPECT_EQ(h[i]["type"], type);
    EXPECT_EQ(h[i]["version"], version);
    EXPECT_EQ(h[i]["outcome"], outcome);
    EXPECT_TRUE(isTime(h[i]["started_at"])) << h[i]["started_at"];
    EXPECT_TRUE(isTime(h[i]["ended_at"])) << h[i]["ended_at"];
    // Compared as strings, which works because the times have a fixed width and run from year to
    // second. Equal is allowed, as a task can start and end within one second.
    EXPECT_LE(h[i]["started_at"], h[i]["ended_at"]);
  }
  EXPECT_EQ(h[1]["error"], badDone["task_error"]);
  EXPECT_EQ(h[0]["error"], "");
}

TEST_F(Fleet, AnUnwritableHistoryNeverFailsTheUpdate) {
  // A directory stands where the history's temporary file would be opened, so opening it for
  // writing fails whoever runs the test, root included. File permissions would not stop root.
  std::filesystem::create_directories(s_.cfg.historyPath + ".tmp/in-the-way");
  publish("2");
  testing::LogCapture log;
  EXPECT_EQ(finish(start("2"))["task_status"], "success");
  bool logged = false;
  // The messages are read right after the task is seen as finished, so the failure has to be
  // logged before the task's end becomes visible.
  for (const std::string& l : log.messages()) {
    logged |= l.starts_with("Recording the update in the history failed: open ");
  }
  EXPECT_TRUE(logged);
}

TEST_F(Fleet, RollbacksTakeTurnsWithUpdates) {
  for (const char* v : {"2", "3"}) publish(v);
  EXPECT_EQ(finish(start("2"))["task_status"], "success");
  FakeCompose::reset();
  writeFile(FakeCompose::ctl() + "/block-up", "");
  std::string a = start("3");
  waitForFile(FakeCompose::ctl() + "/blocked-up");
  // At this moment the kept file is still the one replaced by "2", the fixture's "old". Once "3"
  // has succeeded the kept file is "2", so the result below shows that the rollback picks its file
  // when its turn comes and not when it is accepted.
  std::string b = rollback();  // accepted while "3" runs: rolls back from 3 to 2
  EXPECT_EQ(status(b)["task_status"], "running");
  std::filesystem::remove(FakeCompose::ctl() + "/block-up");
  EXPECT_EQ(finish(a)["task_status"], "success");
  EXPECT_EQ(finish(b)["task_status"], "success");
  EXPECT_EQ(readFile(active_), releaseContent("2"));
  EXPECT_EQ(release()["previous"], "3");
}

TEST(History, SkipsWhatItCannotReadAndStaysWithinItsSize) {
  TempDir dir;
  const std::string path = dir / "h.jsonl";
  // A history from before the size bound: larger than it, with a broken line in the middle.
  std::string old;
  // The long member is written once and each line made from it: escaping 17 MiB byte by byte
  // took minutes under a sanitizer.
  const std::string big = jsonObject({{"error", std::string(60 << 10, 'b')}});
  for (int i = 0; old.size() < kHistoryBytes + (1 << 20); ++i) {
    // Leaving out the first character of `big`, its opening brace, joins the two halves into one
    // object: {"n":"0","error":"bbb..."}. Only the short number differs from line to line.
    old += "{\"n\":\"" + std::to_string(i) + "\"," + big.substr(1) + "\n";
    if (i == 5) old += "{\"broken\n";
  }
  writeFile(path, old);
  historyLog h(path);
  testing::LogCapture log;
  ASSERT_TRUE(h.append({{"n", "last"}}));
  // One append is enough to bring an oversized file within the bound; it does not take a restart
  // or a separate clean-up.
  EXPECT_LE(std::filesystem::file_size(path), kHistoryBytes);
  Result<std::vector<JSONObject>> all = h.newestFirst();
  ASSERT_TRUE(all) << all.error().text();
  // The broken line in the middle is passed over without losing those after it, and the entry just
  // written comes first although it is last in the file.
  EXPECT_EQ(all->front().at("n"), "last");
  EXPECT_LE(all->size(), kHistoryKept);
  // Still readable and writable from then on.
  ASSERT_TRUE(h.append({{"n", "after"}}));
  EXPECT_EQ(h.newestFirst()->front().at("n"), "after");
}

TEST(History, KeepsTheLastTwoHundred) {
  TempDir dir;
  historyLog h(dir / "h.jsonl");
  // A line that is not an object is dropped, not fatal.
  writeFile(dir / "h.jsonl", "garbage\n");
  // 205 entries against a limit of 200: 0 to 4 fall out and 5 to 204 stay, so the newest is "204"
  // and the oldest "5". The garbage line takes up none of the 200 places.
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(h.append({{"n", std::to_string(i)}}));
  Result<std::vector<JSONObject>> all = h.newestFirst();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ(all->front().at("n"), "204");
  EXPECT_EQ(all->back().at("n"), "5");
}

TEST_F(UpdateOverHTTP, FiftySimultaneousUpdatesRunInTheOrderAccepted) {
  // Every fifth version is missing from the release server, so failures sit between successes.
  constexpr size_t kUpdates = 50;
  std::vector<std::string> versions;
  for (size_t i = 0; i < kUpdates; ++i) {
    // Appended: GCC 12 warns falsely (-Wrestrict) on `"v" + std::to_string(i)` here.
    versions.push_back(std::string("v").append(std::to_string(i)));
    if (i % 5 != 0) publish(versions.back());
  }
  auto published = [](size_t i) { return i % 5 != 0; };

  std::vector<testing::RawClient> clients;
  for (size_t i = 0; i < kUpdates; ++i) {
    Result<testing::RawClient> c = testing::RawClient::connect(http_.port());
    ASSERT_TRUE(c) << c.error().text();
    clients.push_back(std::move(*c));
  }
  std::vector<Result<testing::Reply>> replies(kUpdates, fail("not sent"));
  std::latch go(kUpdates);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < kUpdates; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      if (Status st = clients[i].send(
              testing::request("POST", "/belvane/quorbin/update?version=" + versions[i]));
          !st) {
        return void(replies[i] = fail(st.error()));
      }
      replies[i] = clients[i].read();
    });
  }
  for (std::thread& t : callers) t.join();

  // Acceptance order: the order the IDs were drawn in.
  std::vector<std::pair<uint32_t, size_t>> accepted;  // (draw, request)
  std::vector<std::string> ids(kUpdates);
  for (size_t i = 0; i < kUpdates; ++i) {
    ASSERT_TRUE(replies[i]) << versions[i] << ": " << replies[i].error().text();
    ASSERT_EQ(replies[i]->status, 200) << replies[i]->body;
    ASSERT_EQ(replies[i]->body.size(), 12 + 36 + 3u) << replies[i]->body;
    ids[i] = replies[i]->body.substr(12, 36);
    accepted.emplace_back(drawOrder(ids[i]), i);
  }
  std::sort(accepted.begin(), accepted.end());
  for (size_t k = 0; k < kUpdates; ++k) ASSERT_EQ(accepted[k].first, k) << "one draw per task";

  std::vector<std::string> outcome(kUpdates);
  // One bound for them all: the last to run waits for every other.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(400);
  for (size_t i = 0; i < kUpdates; ++i) {
    testing::Reply done;
    while (std::chrono::steady_clock::now() < deadline) {
      done = send("GET", "/belvane/task_status?task_id=" + ids[i]);
      if (done.body.find("\"running\"") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    outcome[i] = done.body;
  }

  // The log in segments, one per update, each opened by its download.
  std::vector<std::string> ev = readLines(FakeCompose::events());
  std::vector<Events> runs = byDownload(ev);
  EXPECT_EQ(runs.front(), Events{}) << "events before any download";
  runs.erase(runs.begin());
  ASSERT_EQ(runs.size(), kUpdates);

  // The k-th update to run is the k-th accepted, whole and alone, taking down the one before;
  // a missing release stops at its download. Its task says what the fakes saw happen.
  std::string previous = "old";
  std::string previousID;
  for (size_t k = 0; k < kUpdates; ++k) {
    const size_t i = accepted[k].second;
    const std::string& v = versions[i];
    SCOPED_TRACE("update " + std::to_string(k) + " to run: " + v);
    ASSERT_EQ(runs[k].front(), evGet(v)) << "run out of acceptance order";
    if (!published(i)) {
      EXPECT_EQ(runs[k], Events{evGet(v)});
      EXPECT_EQ(outcome[i], jsonObject({{"task_error", "failed to download new compose file " +
                                                           quote(versionURL(s_, v)) +
                                                           ": unexpected status 404 Not Found"},
                                        {"task_status", "error"},
                                        {"task_type", "update"}}) +
                                "\n");
      continue;
    }
    // After the first, each knows the old container from the one before.
    const bool known = !previousID.empty();
    const std::string id = psIDOf(runs[k], dlFile(v));
    const std::string oldID = known ? previousID : psIDOf(runs[k], active_);
    EXPECT_TRUE(isWholeUpdate(runs[k], v, id, previous, oldID, known));
    EXPECT_EQ(outcome[i], R"({"task_status":"success","task_type":"update"})"
                          "\n");
    previous = v;
    previousID = id;
  }
  EXPECT_EQ(readFile(active_), releaseContent(previous)) << "the last accepted release is active";
  EXPECT_EQ(upstream(), "\"" + previousID.substr(0, 12) + ":8080\"");
  EXPECT_EQ(upstreams(), alone(previousID));
  EXPECT_EQ(listDir(dl_), std::vector<std::string>{}) << "no download is left behind";
}

}  // namespace
}  // namespace belvane
