// The watch of a new container after the switch: the old stack stays up, warm, for a short
// window, and a new release that fails within it sends the proxy back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tasks/update.hpp"
#include "update_fixture.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using tasktest::Events;
using tasktest::inOrder;
using tasktest::Object;
using tasktest::patches;
using tasktest::releaseContent;
using tasktest::teardowns;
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
};

// What a new release dies of within the window: the state the watch's second look sees.
struct DeathCase {
  friend void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string state;
  std::string description;  // how the error describes it
};

class Death : public Watch, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(Death, WithinTheWindowSendsTheProxyBack) {
  const DeathCase& c = GetParam();
  publish("7");
  states({kRunning, kRunning, c.state});

  Object done = finish(start("7"));
  Events ev = readLines(FakeCompose::events());
  const std::string cid = psIDOf(ev, dlFile("7")), old = psIDOf(ev, active_);
  EXPECT_EQ(done["task_status"], "error");
  EXPECT_EQ(done["task_error"], "the new release died after the switch: new container " +
                                    cid.substr(0, 12) + " " + c.description);
  // Switched, watched, then routed back with the new one behind until its stack is gone.
  EXPECT_TRUE(inOrder(ev, {evList({cid, old}), evInspect(cid), evInspect(cid), evList({old, cid}),
                           evDown(dlFile("7"), "7"), evList({old})}));
  auto sw = std::find(ev.begin(), ev.end(), evList({cid, old}));
  auto back = std::find(sw, ev.end(), evList({old, cid}));
  EXPECT_EQ(std::count(sw, back, evInspect(cid)), 2) << "two looks, the second saw it fail";
  EXPECT_EQ(patches(ev), (Events{evList({cid, old}), evList({old, cid}), evList({old})}));
  EXPECT_EQ(teardowns(ev), Events{evDown(dlFile("7"), "7")}) << "the old stack was never touched";
  EXPECT_EQ(upstream(), "\"" + old.substr(0, 12) + ":8080\"");
  EXPECT_EQ(upstreams(), alone(old));
  EXPECT_EQ(readFile(active_), releaseContent("old"));
  EXPECT_EQ(testing::listDir(dl_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Watch, Death,
    ::testing::ValuesIn(std::vector<DeathCase>{
        {.name = "it_exits",
         .state = R"({"Status":"exited","Running":false,"ExitCode":3})",
         .description = "exited with exit code 3"},
        {.name = "it_restarts",
         .state = R"({"Status":"restarting","Running":true,"Restarting":true,"ExitCode":1})",
         .description = "restarting"},
        {.name = "its_health_check_fails",
         .state = R"({"Status":"running","Running":true,"Health":{"Status":"unhealthy"}})",
         .description = "running, health unhealthy"},
    }),
    [](const auto& info) { return info.param.name; });

// Running is not serving: a new release whose answers fail after the switch sends the proxy
// back once a run of them fails, while one failure among good answers does not.
struct AnswersCase {
  friend void PrintTo(const AnswersCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::vector<int> answers;         // readiness's first, then the watch's, the last one repeated
  std::optional<std::string> seen;  // how the error ends; none: a success
  size_t asks = 0;                  // the requests up to the route back
};

class Answers : public Watch, public ::testing::WithParamInterface<AnswersCase> {};

TEST_P(Answers, ThatFailInARowSendTheProxyBack) {
  const AnswersCase& c = GetParam();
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
    EXPECT_EQ(patches(ev), (Events{evList({cid, old}), evList({cid})}));
    EXPECT_EQ(teardowns(ev), Events{evDown(active_, "old")});
    EXPECT_EQ(upstreams(), alone(cid));
    return;
  }
  EXPECT_EQ(done["task_status"], "error");
  const std::string prefix = "the new release failed after the switch: new container " +
                             cid.substr(0, 12) + " failed 3 checks in a row: " + *c.seen;
  EXPECT_TRUE(done["task_error"].starts_with(prefix)) << done["task_error"];
  EXPECT_EQ(port_.asked().size(), asked + c.asks) << "routed back at the third failure in a row";
  EXPECT_TRUE(inOrder(ev, {evList({cid, old}), evList({old, cid}), evDown(dlFile("7"), "7")}));
  EXPECT_EQ(patches(ev), (Events{evList({cid, old}), evList({old, cid}), evList({old})}));
  EXPECT_EQ(teardowns(ev), Events{evDown(dlFile("7"), "7")}) << "the old stack was never touched";
  EXPECT_EQ(upstream(), "\"" + old.substr(0, 12) + ":8080\"");
  EXPECT_EQ(upstreams(), alone(old));
  EXPECT_EQ(readFile(active_), releaseContent("old"));
}

INSTANTIATE_TEST_SUITE_P(Watch, Answers,
                         ::testing::ValuesIn(std::vector<AnswersCase>{
                             {.name = "it_answers_500_from_the_switch_on",
                              .answers = {200, 500},
                              .seen = "GET /healthz answered 500",
                              .asks = 4},
                             {.name = "it_stops_answering",
                              .answers = {200, 200, 0},
                              .seen = "GET /healthz: ",
                              .asks = 5},
                             {.name = "a_failed_answer_now_and_then",
                              .answers = {200, 500, 500, 200, 500, 200, 500, 500, 200},
                              .seen = std::nullopt},
                         }),
                         [](const auto& info) { return info.param.name; });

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
  const std::string cid = psID(ev, 0);
  EXPECT_TRUE(inOrder(ev, {evUp("9"), evInspect(cid), evPatch(cid)}));
  EXPECT_EQ(tasktest::occurrences(ev, evInspect(cid)), 1u) << "one readiness look, then the switch";
  EXPECT_EQ(ev.back(), evPatch(cid)) << "no look after it";
  EXPECT_EQ(patches(ev), Events{evPatch(cid)});
  EXPECT_EQ(teardowns(ev), Events{});
  EXPECT_EQ(upstreams(), alone(cid));
}

}  // namespace
}  // namespace belvane
