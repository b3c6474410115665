// The watch of a new container after the switch: the old stack stays up, warm, for a short
// window, and a new release that fails within it sends the proxy back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tasks/update.hpp"
#include "update_fixture.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using tasktest::Events;
using tasktest::Object;
using tasktest::releaseContent;
using testing::FakeCompose;
using testing::readFile;
using testing::readLines;
using testing::writeFile;

constexpr auto kWindow = 300ms;

class ComposeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { FakeCompose::install(); }
};
[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new ComposeEnvironment);

const std::string kRunning = R"({"Status":"running","Running":true,"Restarting":false})";

class Watch : public tasktest::Update {
 public:
  Watch() : Update([](config& c) { c.watchWindow = kWindow; }) {}

  // The new container's states, one an inspect: the first is what readiness sees.
  void states(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    writeFile(FakeCompose::ctl() + "/states", all);
  }
  // The host as the fixture made it, for the next row of a table.
  void reset() {
    FakeCompose::reset();
    up_ = std::make_unique<updater>(s_, tasks_);
    std::filesystem::remove_all(dl_);
    std::filesystem::create_directories(dl_);
    writeFile(active_, releaseContent("old"));
  }
  size_t count(const Events& ev, const std::string& e) {
    return static_cast<size_t>(std::count(ev.begin(), ev.end(), e));
  }
};

TEST_F(Watch, ANewReleaseThatFailsWithinTheWindowSendsTheProxyBack) {
  struct Case {
    std::string name;
    std::string state;        // seen at the watch's second look
    std::string description;  // how the error describes it
  };
  const std::vector<Case> cases = {
      {"it exits", R"({"Status":"exited","Running":false,"ExitCode":3})",
       "exited with exit code 3"},
      {"it restarts", R"({"Status":"restarting","Running":true,"Restarting":true,"ExitCode":1})",
       "restarting"},
      {"its health check fails",
       R"({"Status":"running","Running":true,"Health":{"Status":"unhealthy"}})",
       "running, health unhealthy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    publish("7");
    states({kRunning, kRunning, c.state});

    Object done = finish(start("7"));
    Events ev = readLines(FakeCompose::events());
    const std::string cid = psIDOf(ev, dlFile("7")), old = psIDOf(ev, active_);
    EXPECT_EQ(done["task_status"], "error");
    EXPECT_EQ(done["task_error"], "the new release died after the switch: new container " +
                                      cid.substr(0, 12) + " " + c.description);
    // Switched, watched, then routed back with the new one behind until its stack is gone.
    auto sw = std::find(ev.begin(), ev.end(), evList({cid, old}));
    auto back = std::find(ev.begin(), ev.end(), evList({old, cid}));
    auto down = std::find(ev.begin(), ev.end(), evDown(dlFile("7"), "7"));
    auto alone = std::find(ev.begin(), ev.end(), evList({old}));
    ASSERT_NE(sw, ev.end());
    EXPECT_EQ(std::count(sw, back, evInspect(cid)), 2) << "two looks, the second saw it fail";
    EXPECT_LT(back, down);
    EXPECT_LT(down, alone);
    EXPECT_NE(alone, ev.end());
    EXPECT_EQ(count(ev, evDown(active_, "old")), 0u) << "the old stack was never touched";
    EXPECT_EQ(upstream(), "\"" + old.substr(0, 12) + ":8080\"");
    EXPECT_EQ(readFile(active_), releaseContent("old"));
    EXPECT_EQ(testing::listDir(dl_), std::vector<std::string>{});
  }
}

// Running is not serving: a new release whose answers fail after the switch sends the proxy
// back once a run of them fails, while one failure among good answers does not.
TEST_F(Watch, ANewReleaseWhoseAnswersFailSendsTheProxyBack) {
  struct Case {
    std::string name;
    std::vector<int> answers;         // readiness's first, then the watch's, the last one repeated
    std::optional<std::string> seen;  // how the error ends; none: a success
    size_t asks = 0;                  // the requests up to the route back
  };
  const std::vector<Case> cases = {
      {"it answers 500 from the switch on", {200, 500}, "GET /healthz answered 500", 4},
      {"it stops answering", {200, 200, 0}, "GET /healthz: ", 5},
      {"a failed answer now and then", {200, 500, 500, 200, 500, 200, 500, 500, 200}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    publish("7");
    states({kRunning});
    port_.answerInTurn(c.answers);
    const size_t asked = port_.asked().size();

    Object done = finish(start("7"));
    Events ev = readLines(FakeCompose::events());
    const std::string cid = psIDOf(ev, dlFile("7")), old = psIDOf(ev, active_);
    if (!c.seen) {
      EXPECT_EQ(done["task_status"], "success") << done["task_error"];
      EXPECT_EQ(readFile(active_), releaseContent("7"));
      continue;
    }
    EXPECT_EQ(done["task_status"], "error");
    const std::string prefix = "the new release failed after the switch: new container " +
                               cid.substr(0, 12) + " failed 3 checks in a row: " + *c.seen;
    EXPECT_TRUE(done["task_error"].starts_with(prefix)) << done["task_error"];
    EXPECT_EQ(port_.asked().size(), asked + c.asks) << "routed back at the third failure in a row";
    auto sw = std::find(ev.begin(), ev.end(), evList({cid, old}));
    auto back = std::find(ev.begin(), ev.end(), evList({old, cid}));
    auto down = std::find(ev.begin(), ev.end(), evDown(dlFile("7"), "7"));
    ASSERT_NE(sw, ev.end());
    EXPECT_LT(sw, back);
    EXPECT_LT(back, down);
    EXPECT_EQ(count(ev, evDown(active_, "old")), 0u) << "the old stack was never touched";
    EXPECT_EQ(upstream(), "\"" + old.substr(0, 12) + ":8080\"");
    EXPECT_EQ(readFile(active_), releaseContent("old"));
  }
  port_.answer(200);
}

TEST_F(Watch, TheOldStackStaysUpForTheWholeWindow) {
  // The old upstream is drained at the first look; a failed inspect says nothing of the new
  // container. The old stack still waits for the window to end.
  publish("8");
  states({kRunning, "FAIL Cannot connect to the Docker daemon", kRunning});
  const auto t0 = std::chrono::steady_clock::now();
  Object done = finish(start("8"));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(done, (Object{{"task_status", "success"}, {"task_type", "update"}}));
  EXPECT_GE(took, kWindow);
  Events ev = readLines(FakeCompose::events());
  const std::string cid = psIDOf(ev, dlFile("8")), old = psIDOf(ev, active_);
  auto sw = std::find(ev.begin(), ev.end(), evList({cid, old}));
  auto alone = std::find(ev.begin(), ev.end(), evList({cid}));
  ASSERT_NE(sw, ev.end());
  ASSERT_NE(alone, ev.end());
  // Looked at through the window, the last time once it has closed, and the old upstream
  // polled once.
  EXPECT_GE(std::count(sw, alone, evInspect(cid)), 2);
  EXPECT_EQ(std::count(sw, alone, evUpstreams()), 1);
  EXPECT_EQ(*(alone + 1), evDown(active_, "old"));
  EXPECT_EQ(readFile(active_), releaseContent("8"));
}

TEST_F(Watch, WithoutAnOldReleaseNothingIsWatched) {
  std::filesystem::remove(active_);
  publish("9");
  EXPECT_EQ(finish(start("9"))["task_status"], "success");
  Events ev = readLines(FakeCompose::events());
  EXPECT_EQ(ev, updateEvents("9", psID(ev, 0))) << "one readiness look, then the switch";
}

}  // namespace
}  // namespace belvane
