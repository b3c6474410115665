// Readiness of a new container, against the fake `docker` on the PATH that answers each
// "inspect" with the next state of a list.
#include "compose/readiness.hpp"

#include "support.hpp"
#include "support/fake_compose.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeCompose;

TEST(ContainerState, ParsesWhatDockerPrints) {
  struct Case {
    std::string json;
    std::optional<std::string> described;  // none: refused
  };
  const std::vector<Case> cases = {
      {R"({"Status":"running","Running":true,"Paused":false,"Restarting":false,"OOMKilled":false,)"
       R"("Dead":false,"Pid":42,"ExitCode":0,"Error":"","StartedAt":"2026-12-16T10:00:00Z"})",
       "running"},
      {R"({"Status":"exited","Running":false,"Restarting":false,"ExitCode":3})",
       "exited with exit code 3"},
      {R"({"Status":"restarting","Running":true,"Restarting":true,"ExitCode":1})", "restarting"},
      {R"({"Status":"created","Running":false,"ExitCode":0})", "created"},
      {R"({"Status":"running","Running":true,"ExitCode":0,"Health":{"Status":"starting",)"
       R"("FailingStreak":0,"Log":[]}})",
       "running, health starting"},
      {"{\"Status\":\"running\",\"Running\":true,\"Health\":{\"Status\":\"unhealthy\"}}\n",
       "running, health unhealthy"},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {R"({"Running":true})", std::nullopt},
      {R"({"Status":7})", std::nullopt},
      {"{\"Status\":\"running\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<ContainerState> st = parseContainerState(c.json);
    if (!c.described) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "unexpected container state " + c.json);
    } else {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(describeState(*st), *c.described);
    }
  }
}

class Readiness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeCompose::install(); }

  // Line N of the states answers the N-th call; the last one answers every later call. A line
  // "FAIL" makes that call fail.
  Status wait(const std::vector<std::string>& states, std::chrono::nanoseconds cmdTimeout = 20s,
              int64_t retries = 10) {
    FakeCompose::reset();
    std::string all;
    for (const std::string& s : states) all += (s == "FAIL" ? "FAIL no such object" : s) + "\n";
    testing::writeFile(FakeCompose::ctl() + "/states", all);
    config c;
    c.CmdTimeout = cmdTimeout;
    c.HealthWait = 2ms;
    c.HealthRetries = retries;
    server s(c);
    return waitContainerReady(s, Context::background(), "abcdef123456");
  }

  // The docker calls so far, each checked to be the inspect of the new container.
  static size_t calls() {
    const std::string inspect =
        testing::joinFields({"docker", "inspect", "--format", "{{json .State}}", "abcdef123456"});
    std::vector<std::string> ev = testing::readLines(FakeCompose::events());
    for (const std::string& e : ev) EXPECT_EQ(e, inspect);
    return ev.size();
  }

  testing::LogCapture log_;
};

const std::string kRunning = R"({"Status":"running","Running":true,"Restarting":false})";
const std::string kRestarting = R"({"Status":"restarting","Running":true,"Restarting":true})";
const std::string kExited = R"({"Status":"exited","Running":false,"ExitCode":137})";
const std::string kCreated = R"({"Status":"created","Running":false,"ExitCode":0})";
std::string health(const std::string& h) {
  return R"({"Status":"running","Running":true,"Health":{"Status":")" + h + R"("}})";
}

TEST_F(Readiness, DecidesFromTheStatesSeen) {
  const std::string notReady = "new container abcdef123456 is not ready: ";
  struct Case {
    std::string name;
    std::vector<std::string> states;
    std::optional<std::string> error;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"running at two polls in a row", {kRunning}, std::nullopt, 2},
      {"a restart between two running polls starts the count again",
       {kRunning, kRestarting, kRunning, kRunning},
       std::nullopt,
       4},
      {"created first, then running", {kCreated, kCreated, kRunning}, std::nullopt, 4},
      {"running only at the last allowed poll gets one more",
       {kCreated, kCreated, kCreated, kCreated, kCreated, kCreated, kCreated, kCreated, kCreated,
        kRunning},
       std::nullopt,
       11},
      {"never running within the retries", {kCreated}, notReady + "created", 10},
      {"exited", {kRunning, kExited}, notReady + "exited with exit code 137", 10},
      {"restarting all along", {kRestarting}, notReady + "restarting", 10},
      {"a failed inspect counts as a poll that did not see it ready",
       {"FAIL", kRunning, "FAIL", kRunning, kRunning},
       std::nullopt,
       5},
      {"inspect fails every time",
       {"FAIL"},
       notReady +
           "cmd failed: docker inspect --format {{json .State}} abcdef123456\nstderr: no such "
           "object\n",
       10},
      {"healthy", {health("starting"), health("starting"), health("healthy")}, std::nullopt, 3},
      {"unhealthy fails at once",
       {health("starting"), health("unhealthy")},
       notReady + "running, health unhealthy",
       2},
      {"a health check may start for longer than the retries",
       {health("starting"), health("starting"), health("starting"), health("starting"),
        health("starting"), health("starting"), health("starting"), health("starting"),
        health("starting"), health("starting"), health("starting"), health("starting"),
        health("healthy")},
       std::nullopt,
       13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = wait(c.states);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), *c.error);
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(Readiness, AHealthCheckThatNeverEndsIsBoundedByTheCommandLimit) {
  // One retry would end the wait for a container without a check at the first poll.
  auto t0 = std::chrono::steady_clock::now();
  Status st = wait({health("starting")}, 1s, 1);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "new container abcdef123456 is not ready: running, health starting after "))
      << st.error().text();
  EXPECT_GE(calls(), 2u) << "the retries do not bound a health check";
  EXPECT_GE(took, 1s - 50ms);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace belvane
