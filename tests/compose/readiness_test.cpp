// Readiness of a new container, against the fake `docker` on the PATH that answers each
// "inspect" with the next state of a list, and a loopback listener as the container's port.
#include "compose/readiness.hpp"

#include "support.hpp"
#include "support/fake_compose.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeCompose;

// Every accepted document goes through describeState as well, so the table pins the parsing and
// the wording of later error messages together.
TEST(ContainerState, ParsesWhatDockerPrints) {
  struct Case {
    std::string json;
    std::optional<std::string> described;  // none: refused
  };
  // The exit code is worded only for "exited": the restarting row carries ExitCode 1 and still
  // prints "restarting". Health is appended whenever the document has it, and a trailing newline
  // is accepted. Refused are empty input, null, an array, a missing or non-string Status, and JSON
  // that is cut off.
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
      // The input is quoted as it came, so for empty input the message ends right after "container
      // state ".
      EXPECT_EQ(st.error().text(), "unexpected container state " + c.json);
    } else {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(describeState(*st), *c.described);
    }
  }
}

// Only the entry named by the second argument counts. A container that is missing from that
// network, or has no address there, still parses. It gets an empty address, which the wait later
// reports as "not on network edge".
TEST(ContainerState, ReadsTheAddressOnTheSharedNetwork) {
  const std::string running = R"({"Status":"running","Running":true})";
  struct Case {
    std::string networks;
    std::string address;
  };
  const std::vector<Case> cases = {
      {R"({"edge":{"Aliases":["abcdef123456"],"Gateway":"172.18.0.1","IPAddress":"172.18.0.5"}})",
       "172.18.0.5"},
      {R"({"bridge":{"IPAddress":"172.17.0.2"},"edge":{"IPAddress":"172.18.0.7"}})", "172.18.0.7"},
      {R"({"bridge":{"IPAddress":"172.17.0.2"}})", ""},
      {R"({"edge":{"IPAddress":""}})", ""},
      {R"({"edge":null})", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.networks);
    Result<ContainerState> st =
        parseInspected(R"({"State":)" + running + R"(,"Networks":)" + c.networks + "}", "edge");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->running);
    EXPECT_EQ(st->address, c.address);
  }
  // The second input is a valid state on its own, but parseInspected wants it wrapped under
  // "State", so it is refused here. The last has Networks and no State.
  for (const std::string& bad : std::vector<std::string>{
           "", running, R"({"State":[],"Networks":{}})", R"({"Networks":{}})"}) {
    Result<ContainerState> st = parseInspected(bad, "edge");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "unexpected container state " + bad);
  }
}

// Each test gets a fresh listener, and wait() sets up the fake and runs one complete wait. calls()
// then tells how many polls that wait took, so it has to be read before the next wait().
class Readiness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeCompose::install(); }

  // Line N of the states answers the N-th call; the last one answers every later call. A line
  // "FAIL" makes that call fail. The container's port is `port`, the listener's by default.
  Status wait(const std::vector<std::string>& states, std::chrono::nanoseconds cmdTimeout = 20s,
              int64_t retries = 10, std::optional<int> port = std::nullopt,
              std::chrono::nanoseconds pollEvery = 2ms) {
    // Clears the calls of the previous wait, so calls() counts this one alone. Tests that loop
    // over cases depend on it.
    FakeCompose::reset();
    std::string all;
    // The text after FAIL is what the fake reports on stderr; it comes back in the expected error
    // as "stderr: no such object".
    for (const std::string& s : states) all += (s == "FAIL" ? "FAIL no such object" : s) + "\n";
    testing::writeFile(FakeCompose::ctl() + "/states", all);
    // networks_ has to be set before wait() is called, because it is handed to the fake only here.
    if (networks_) testing::writeFile(FakeCompose::ctl() + "/networks", *networks_);
    config c;
    // Three separate bounds: CmdTimeout limits the whole wait, HealthWait is the pause between
    // polls, and HealthRetries is the number of polls granted to a container without a health
    // check.
    c.CmdTimeout = cmdTimeout;
    c.HealthWait = pollEvery;
    c.HealthRetries = retries;
    c.UpstreamPort = static_cast<uint16_t>(port.value_or(listener_.port()));
    server s(c);
    return waitContainerReady(s, Context::background(), "abcdef123456");
  }

  // The docker calls so far, each checked to be the inspect of the new container.
  static size_t calls() {
    const std::string inspect = testing::joinFields(
        {"docker", "inspect", "--format", std::string(kInspectFormat), "abcdef123456"});
    std::vector<std::string> ev = testing::readLines(FakeCompose::events());
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. A wrong call is reported and still counted.
    for (const std::string& e : ev) EXPECT_EQ(e, inspect);
    return ev.size();
  }

  testing::LogCapture log_;
  testing::LoopbackListener listener_;
  std::optional<std::string> networks_;  // the fake's default without it
};

// The listener counts a connection once it has accepted it, a moment after the connect.
int acceptedSoon(const testing::LoopbackListener& l, int atLeast) {
  // Gives up after 1000 sleeps of 1 ms and returns whatever was counted, so a missing connection
  // shows up as a failed comparison in the caller and not as a hang.
  for (int i = 0; i < 1000 && l.accepted() < atLeast; ++i) std::this_thread::sleep_for(1ms);
  return l.accepted();
}

// No Health member, so this container is judged by its state and its port alone, within the
// retries.
const std::string kRunning = R"({"Status":"running","Running":true,"Restarting":false})";
// Running is true here too, so a wait that looked at that flag alone would take a restarting
// container for a running one.
const std::string kRestarting = R"({"Status":"restarting","Running":true,"Restarting":true})";
const std::string kExited = R"({"Status":"exited","Running":false,"ExitCode":137})";
const std::string kCreated = R"({"Status":"created","Running":false,"ExitCode":0})";
// The word is pasted in without escaping, so pass plain status words only.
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
  // With the default of 10 retries, a state list that never gets ready costs exactly 10 inspects,
  // and even an exited container is polled to the end. Only "unhealthy" stops early, at poll 2.
  // The last row has 12 starting answers and then healthy: 13 polls, beyond the 10 retries,
  // because a running health check is not bound by them.
  const std::vector<Case> cases = {
      {"running and accepting at the first poll, which comes at once", {kRunning}, std::nullopt, 1},
      {"restarting, then running", {kRestarting, kRestarting, kRunning}, std::nullopt, 3},
      {"created first, then running", {kCreated, kCreated, kRunning}, std::nullopt, 3},
      {"running only at the last allowed poll",
       {kCreated, kCreated, kCreated, kCreated, kCreated, kCreated, kCreated, kCreated, kCreated,
        kRunning},
       std::nullopt,
       10},
      {"never running within the retries", {kCreated}, notReady + "created", 10},
      {"exited", {kCreated, kExited}, notReady + "exited with exit code 137", 10},
      {"restarting all along", {kRestarting}, notReady + "restarting", 10},
      {"a failed inspect counts as a poll that did not see it ready",
       {"FAIL", kCreated, "FAIL", kRunning},
       std::nullopt,
       4},
      {"inspect fails every time",
       {"FAIL"},
       notReady + "cmd failed: docker inspect --format " + std::string(kInspectFormat) +
           " abcdef123456\nstderr: no such object\n",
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
    // The listener counts across all rows, so each row compares with the count before it.
    const int before = listener_.accepted();
    Status st = wait(c.states);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), *c.error);
      EXPECT_EQ(listener_.accepted(), before) << "nothing connects to a container not up";
    } else {
      EXPECT_TRUE(st) << st.error().text();
      // Equality and not a minimum: a successful wait makes one connection, and a second one
      // already counted would fail the row.
      EXPECT_EQ(acceptedSoon(listener_, before + 1), before + 1)
          << "ready once it accepted a connection";
    }
    EXPECT_EQ(calls(), c.calls);
  }
}

// Docker's word is not enough: the port on the shared network decides.
TEST_F(Readiness, WaitsForThePortOnTheSharedNetwork) {
  const std::string notReady = "new container abcdef123456 is not ready: ";
  // Nothing listens on this port. All rows use it, so success can never come from the port, and
  // the error text shows how far each wait got.
  const int closed = testing::unusedPort();
  const std::string refused =
      "connect 127.0.0.1:" + std::to_string(closed) + ": connection refused";
  struct Case {
    std::string name;
    std::optional<std::string> networks;
    std::vector<std::string> states;
    std::string error;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"running, the port closed", std::nullopt, {kRunning}, notReady + "running, " + refused, 10},
      {"not on the proxy's network",
       R"({"bridge":{"IPAddress":"127.0.0.1"}})",
       {kRunning},
       notReady + "running, not on network edge",
       10},
      {"on it without an address",
       R"({"edge":{"IPAddress":""}})",
       {kRunning},
       notReady + "running, not on network edge",
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    networks_ = c.networks;
    Status st = wait(c.states, 20s, 10, closed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(calls(), c.calls);
  }

  // Healthy, but the port stays closed: the retries do not bound a health check, the command
  // limit does.
  networks_.reset();
  // One retry with polls 20 ms apart would end after a single inspect if the retries applied. At
  // least two calls therefore prove that the 2 s limit ended the wait. The text after " after "
  // varies and is not compared.
  Status st = wait({health("healthy")}, 2s, 1, closed, 20ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().text().starts_with(notReady + "running, health healthy, " + refused + " after "))
      << st.error().text();
  EXPECT_GE(calls(), 2u);
}

TEST_F(Readiness, IsReadyOnceThePortOpens) {
  const int port = testing::unusedPort();
  // Declared before the thread that fills it, so it outlives that thread on every way out. It is
  // read only after the join.
  std::optional<testing::LoopbackListener> late;
  // The port opens after the third inspect.
  FakeCompose::reset();
  // The events were cleared just before this start, because calls left by an earlier test could
  // otherwise add up to three and open the port too soon.
  std::jthread opener([&](std::stop_token stop) {
    // The stop request matters when the wait ends before three inspects: without it the join below
    // would never return.
    while (!stop.stop_requested() && testing::readLines(FakeCompose::events()).size() < 3) {
      std::this_thread::sleep_for(1ms);
    }
    late.emplace(port);
  });
  Status st = wait({kRunning}, 20s, 50, port, 20ms);
  opener.request_stop();
  opener.join();
  EXPECT_TRUE(st) << st.error().text();
  // The port is closed for the first three inspects, so fewer would mean a false ready. The upper
  // bound of 6 leaves room for the opener to notice the third call and start listening.
  size_t n = calls();
  EXPECT_GE(n, 3u) << "not ready while the port was closed";
  EXPECT_LE(n, 6u) << "ready soon after it opened";
  EXPECT_EQ(acceptedSoon(*late, 1), 1);
}

TEST_F(Readiness, APortThatOpensBetweenPollsIsSeenBeforeTheNextPoll) {
  // Polls 2 s apart; the port opens a moment after the first inspect. The connection is tried
  // again within the poll, so one inspect is all it takes.
  const int port = testing::unusedPort();
  std::optional<testing::LoopbackListener> late;
  FakeCompose::reset();
  std::jthread opener([&](std::stop_token stop) {
    while (!stop.stop_requested() && testing::readLines(FakeCompose::events()).empty()) {
      std::this_thread::sleep_for(1ms);
    }
    // Gives the first connection attempt time to be refused, so that success has to come from a
    // repeated attempt.
    std::this_thread::sleep_for(100ms);
    late.emplace(port);
  });
  Status st = wait({kRunning}, 20s, 10, port, 2s);
  opener.request_stop();
  opener.join();
  EXPECT_TRUE(st) << st.error().text();
  // Trying the port only once per poll would need a second inspect, 2 s later, and give 2 here.
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(acceptedSoon(*late, 1), 1);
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
  // The lower bound allows 50 ms of timing slack. The upper one is loose for slow machines and
  // only shows that the wait ends.
  EXPECT_GE(took, 1s - 50ms);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace belvane
