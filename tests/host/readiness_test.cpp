// Readiness of a new container, against the fake `docker` on the PATH that answers each
// "inspect" with the next state of a list, and a loopback listener as the container's port.
#include "host/readiness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_compose.hpp"
#include "support/servers.hpp"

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
  for (const std::string& bad : std::vector<std::string>{
           "", running, R"({"State":[],"Networks":{}})", R"({"Networks":{}})"}) {
    Result<ContainerState> st = parseInspected(bad, "edge");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "unexpected container state " + bad);
  }
}

// Whether Docker starts a stopped container again by itself, from the policy the inspect reads.
TEST(ContainerState, ReadsTheRestartPolicy) {
  struct Case {
    std::string restart;  // the member as printed, or empty for none
    int64_t exitCode;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {R"("no")", 3, false},        {R"("always")", 0, true},      {R"("unless-stopped")", 0, true},
      {R"("on-failure")", 1, true}, {R"("on-failure")", 0, false}, {"", 3, false},
      {"null", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restart + " " + std::to_string(c.exitCode));
    std::string json = R"({"State":{"Status":"exited","Running":false,"ExitCode":)" +
                       std::to_string(c.exitCode) + R"(},"Networks":null)" +
                       (c.restart.empty() ? "" : R"(,"Restart":)" + c.restart) + "}";
    Result<ContainerState> st = parseInspected(json, "edge");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(willRestart(*st), c.restarts);
  }
}

class Readiness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeCompose::install(); }

  // Room for a sanitizer build's listener thread on a loaded machine to answer in.
  static constexpr auto kAnswerLimit = std::chrono::seconds(3);

  struct Wait {
    std::chrono::nanoseconds cmdTimeout = 20s;
    // Room for several polls, which a loaded machine's first ones must not use up.
    std::chrono::nanoseconds budget = 2s;
    std::optional<int> port;  // the listener's by default
    std::chrono::nanoseconds pollEvery = 2ms;
    std::string restartPolicy;  // none given by default: read as "no"
    std::string path = "/healthz";
  };

  // Line N of the states answers the N-th call; the last one answers every later call. A line
  // "FAIL" makes that call fail.
  Status wait(const std::vector<std::string>& states, const Wait& w) {
    FakeCompose::reset();
    std::string all;
    for (const std::string& s : states) all += (s == "FAIL" ? "FAIL no such object" : s) + "\n";
    testing::writeFile(FakeCompose::ctl() + "/states", all);
    if (networks_) testing::writeFile(FakeCompose::ctl() + "/networks", *networks_);
    if (!w.restartPolicy.empty()) {
      testing::writeFile(FakeCompose::ctl() + "/restart-policy", w.restartPolicy);
    }
    config c;
    c.CmdTimeout = w.cmdTimeout;
    c.HealthWait = w.pollEvery;
    c.startBudget = w.budget;
    c.answerTimeout = kAnswerLimit;
    c.UpstreamPort = static_cast<uint16_t>(w.port.value_or(listener_.port()));
    server s(c);
    return waitContainerReady(s, Context::background(), "abcdef123456", w.path);
  }
  Status wait(const std::vector<std::string>& states) { return wait(states, Wait{}); }

  // The docker calls so far, each checked to be the inspect of the new container.
  static size_t calls() {
    const std::string inspect = testing::joinFields(
        {"docker", "inspect", "--format", std::string(kInspectFormat), "abcdef123456"});
    std::vector<std::string> ev = testing::readLines(FakeCompose::events());
    for (const std::string& e : ev) EXPECT_EQ(e, inspect);
    return ev.size();
  }

  testing::LogCapture log_;
  testing::LoopbackListener listener_;
  std::optional<std::string> networks_;  // the fake's default without it
};

const std::string kRunning = R"({"Status":"running","Running":true,"Restarting":false})";
const std::string kRestarting = R"({"Status":"restarting","Running":true,"Restarting":true})";
const std::string kExited = R"({"Status":"exited","Running":false,"ExitCode":137})";
const std::string kCreated = R"({"Status":"created","Running":false,"ExitCode":0})";
std::string health(const std::string& h) {
  return R"({"Status":"running","Running":true,"Health":{"Status":")" + h + R"("}})";
}
const std::string kNotReady = "new container abcdef123456 is not ready: ";

TEST_F(Readiness, DecidesFromTheStatesSeen) {
  struct Case {
    std::string name;
    std::vector<std::string> states;
    std::optional<std::string> error;
    size_t calls;  // 0: as many as the budget allows, at least two
    Wait w = {};
  };
  Wait tinyBudget;
  tinyBudget.budget = 1ms;
  Wait restarts;
  restarts.restartPolicy = "unless-stopped";
  const std::vector<Case> cases = {
      {"running and answering at the first poll, which comes at once", {kRunning}, {}, 1},
      {"restarting, then running", {kRestarting, kRestarting, kRunning}, {}, 3},
      {"created first, then running", {kCreated, kCreated, kRunning}, {}, 3},
      {"never running within the budget", {kCreated}, kNotReady + "created", 0},
      {"exited, and Docker will not start it again: at once",
       {kCreated, kExited},
       kNotReady + "exited with exit code 137",
       2},
      {"exited, and Docker will start it again (an engine restart): waits on",
       {kExited, "FAIL", kExited, kRunning},
       {},
       4,
       restarts},
      {"exited, to be started again, but not within the budget",
       {kExited},
       kNotReady + "exited with exit code 137",
       0,
       restarts},
      {"restarting all along", {kRestarting}, kNotReady + "restarting", 0},
      {"a failed inspect counts as a poll that did not see it ready",
       {"FAIL", kCreated, "FAIL", kRunning},
       {},
       4},
      {"inspect fails every time",
       {"FAIL"},
       kNotReady + "cmd failed: docker inspect --format " + std::string(kInspectFormat) +
           " abcdef123456\nstderr: no such object\n",
       0},
      {"healthy", {health("starting"), health("starting"), health("healthy")}, {}, 3},
      {"unhealthy fails at once",
       {health("starting"), health("unhealthy")},
       kNotReady + "running, health unhealthy",
       2},
      {"a health check may start for longer than the budget",
       {health("starting"), health("starting"), health("starting"), health("starting"),
        health("healthy")},
       {},
       5,
       tinyBudget},
      {"a health check seen once keeps its time through failed inspects",
       {health("starting"), "FAIL", "FAIL", health("healthy")},
       {},
       4,
       tinyBudget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = listener_.asked().size();
    Status st = wait(c.states, c.w);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), *c.error);
      EXPECT_EQ(listener_.asked().size(), before) << "nothing asks a container not up";
    } else {
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_EQ(listener_.asked().size(), before + 1) << "ready once it answered";
    }
    if (c.calls == 0) {
      EXPECT_GE(calls(), 2u);
    } else {
      EXPECT_EQ(calls(), c.calls);
    }
  }
}

// Running is not serving: the application's answer at its address decides.
TEST_F(Readiness, ReadyMeansTheApplicationAnswers) {
  struct Case {
    int status;  // what the application answers; 0: it closes the connection unanswered
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {200, {}},
      {204, {}},
      {302, {}},  // a redirect is the application's own answer
      {404, {}},  // a path it does not know, from an application that serves
      {499, {}},
      {500, kNotReady + "running, GET /healthz answered 500"},
      {503, kNotReady + "running, GET /healthz answered 503"},
      {0, kNotReady + "running, GET /healthz: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    listener_.answer(c.status);
    const size_t before = listener_.asked().size();
    auto readyLines = [&] {
      std::vector<std::string> out;
      for (const std::string& l : log_.messages()) {
        if (l.starts_with("Container ")) out.push_back(l);
      }
      return out;
    };
    const size_t logged = readyLines().size();
    Status st = wait({kRunning});
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_EQ(calls(), 1u);
      std::vector<std::string> lines = readyLines();
      ASSERT_EQ(lines.size(), logged + 1);
      EXPECT_TRUE(
          lines.back().starts_with("Container abcdef123456 is ready: GET /healthz "
                                   "answered " +
                                   std::to_string(c.status) + " in "))
          << lines.back();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(*c.error)) << st.error().text();
      EXPECT_GE(calls(), 2u) << "a failed answer waits for the next poll";
      EXPECT_GE(listener_.asked().size(), before + 2) << "and asks again";
    }
  }

  // The path asked is the one given, as given.
  listener_.answer(200);
  Wait w;
  w.path = "/status/ready?probe=1";
  const size_t before = listener_.asked().size();
  ASSERT_TRUE(wait({kRunning}, w));
  ASSERT_EQ(listener_.asked().size(), before + 1);
  EXPECT_EQ(listener_.asked().back(), "/status/ready?probe=1");

  // An application that answers 500 first and then 200 is ready at its first good answer.
  listener_.answer(500);
  std::jthread recover([&] {
    for (int i = 0; i < 5000 && calls() < 3; ++i) std::this_thread::sleep_for(1ms);
    listener_.answer(200);
  });
  Wait slow;
  slow.budget = 20s;
  slow.pollEvery = 20ms;
  EXPECT_TRUE(wait({kRunning}, slow));
}

// A port that accepts and never answers is bounded by the answer's own limit.
TEST_F(Readiness, AnAnswerThatNeverComesIsBoundedByItsLimit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);  // the kernel completes connections nobody accepts
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Wait w;
  w.port = ntohs(addr.sin_port);
  w.budget = 100ms;
  auto t0 = std::chrono::steady_clock::now();
  Status st = wait({kRunning}, w);
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(kNotReady + "running, GET /healthz: "))
      << st.error().text();
  EXPECT_GE(took, kAnswerLimit - 20ms) << "waited for the answer's limit";
  EXPECT_LT(took, 20s);
}

// The status is all that is read: an endless body does not hold the check.
TEST(AskApplication, ReadsNoBody) {
  testing::FakeHTTP endless([](const testing::FakeHTTP::Request&) {
    return testing::FakeHTTP::Reply(200, "", [](int fd) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      std::string chunk(64 * 1024, 'x');
      for (auto until = std::chrono::steady_clock::now() + 20s;
           std::chrono::steady_clock::now() < until;) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
      }
    });
  });
  config c;
  c.UpstreamPort = endless.port();
  c.answerTimeout = 10s;
  server s(c);
  auto t0 = std::chrono::steady_clock::now();
  Result<long> code = askApplication(s, "127.0.0.1", "/");
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the body was read on";
}

// Docker's word is not enough: the application on the shared network decides.
TEST_F(Readiness, WaitsForThePortOnTheSharedNetwork) {
  const int closed = testing::unusedPort();
  const std::string refused =
      "connect 127.0.0.1:" + std::to_string(closed) + ": connection refused";
  struct Case {
    std::string name;
    std::optional<std::string> networks;
    std::vector<std::string> states;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"running, the port closed", std::nullopt, {kRunning}, kNotReady + "running, " + refused},
      {"not on the proxy's network",
       R"({"bridge":{"IPAddress":"127.0.0.1"}})",
       {kRunning},
       kNotReady + "running, not on network edge"},
      {"on it without an address",
       R"({"edge":{"IPAddress":""}})",
       {kRunning},
       kNotReady + "running, not on network edge"},
  };
  Wait w;
  w.port = closed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    networks_ = c.networks;
    Status st = wait(c.states, w);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_GE(calls(), 2u);
  }

  // Healthy, but the port stays closed: the budget does not bound a health check, the command
  // limit does.
  networks_.reset();
  Wait healthy;
  healthy.cmdTimeout = 2s;
  healthy.budget = 1ms;
  healthy.port = closed;
  healthy.pollEvery = 20ms;
  Status st = wait({health("healthy")}, healthy);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().text().starts_with(kNotReady + "running, health healthy, " + refused + " after "))
      << st.error().text();
  EXPECT_GE(calls(), 2u);
}

TEST_F(Readiness, IsReadyOnceThePortOpens) {
  const int port = testing::unusedPort();
  std::optional<testing::LoopbackListener> late;
  // The port opens after the third inspect.
  FakeCompose::reset();
  std::jthread opener([&](std::stop_token stop) {
    while (!stop.stop_requested() && testing::readLines(FakeCompose::events()).size() < 3) {
      std::this_thread::sleep_for(1ms);
    }
    late.emplace(port);
  });
  Wait w;
  w.budget = 20s;
  w.port = port;
  w.pollEvery = 20ms;
  Status st = wait({kRunning}, w);
  opener.request_stop();
  opener.join();
  EXPECT_TRUE(st) << st.error().text();
  size_t n = calls();
  EXPECT_GE(n, 3u) << "not ready while the port was closed";
  EXPECT_LE(n, 6u) << "ready soon after it opened";
  EXPECT_EQ(late->asked().size(), 1u);
}

TEST_F(Readiness, APortThatOpensBetweenPollsIsSeenBeforeTheNextPoll) {
  // Polls 10 s apart; the port opens a moment after the first inspect. The connection is tried
  // again within the poll, so one inspect is all it takes (10 s: a loaded machine may take
  // seconds to open the port).
  const int port = testing::unusedPort();
  std::optional<testing::LoopbackListener> late;
  FakeCompose::reset();
  std::jthread opener([&](std::stop_token stop) {
    while (!stop.stop_requested() && testing::readLines(FakeCompose::events()).empty()) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(100ms);
    late.emplace(port);
  });
  Wait w;
  w.budget = 20s;
  w.port = port;
  w.pollEvery = 10s;
  Status st = wait({kRunning}, w);
  opener.request_stop();
  opener.join();
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(late->asked().size(), 1u);
}

// Without a health check the budget is time, whatever the poll interval: a release that needs
// longer than a few polls to listen fits it.
TEST_F(Readiness, TheBudgetIsTimeNotPolls) {
  Wait w;
  w.budget = 1s;
  w.pollEvery = 100ms;
  auto t0 = std::chrono::steady_clock::now();
  Status st = wait({kCreated}, w);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kNotReady + "created");
  EXPECT_GE(took, 1s - 150ms);
  EXPECT_LT(took, 15s);
}

TEST_F(Readiness, AHealthCheckThatNeverEndsIsBoundedByTheCommandLimit) {
  Wait w;
  w.cmdTimeout = 1s;
  w.budget = 1ms;  // would end the wait for a container without a check at the first poll
  auto t0 = std::chrono::steady_clock::now();
  Status st = wait({health("starting")}, w);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(kNotReady + "running, health starting after "))
      << st.error().text();
  EXPECT_GE(calls(), 2u) << "the budget does not bound a health check";
  EXPECT_GE(took, 1s - 50ms);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace belvane
