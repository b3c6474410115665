// Proxy routing against a recording stand-in for the admin API, and against the real Caddy.
#include "proxy/proxy.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/servers.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

class ProxyRouting : public ::testing::Test {
 protected:
  server srvFor(const std::string& path) const {
    config c;
    c.caddyDialURL = admin_.url(path);
    return server(c);
  }

  testing::FakeHTTP admin_{testing::adminStandIn};
};

TEST_F(ProxyRouting, StatusDecidesTheOutcome) {
  struct Case {
    std::string path;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"/status/200", std::nullopt},
      {"/status/204", std::nullopt},
      {"/status/400", "caddy API error: 400 Bad Request"},
      {"/status/404", "caddy API error: 404 Not Found"},
      {"/status/500/Config%20Rejected%20By%20Us", "caddy API error: 500 Config Rejected By Us"},
      {"/status/302", "caddy API error: 302 Found"},  // no Location: nothing to follow
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status st = updateCaddyRouting(srvFor(c.path), "abcdef123456", "8080");
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), *c.error);
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
    std::vector<testing::FakeHTTP::Request> got = admin_.requests();
    ASSERT_EQ(got.size(), ++n);
    const testing::FakeHTTP::Request& r = got.back();
    EXPECT_EQ(r.method + " " + r.target, "PATCH " + c.path);
    EXPECT_EQ(r.body, "\"abcdef123456:8080\"");
    EXPECT_EQ(r.body.size(), 19u);
    EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), "Content-Type: application/json"),
              r.headers.end());
    EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), "Content-Length: 19"), r.headers.end());
    for (const std::string& h : r.headers) EXPECT_FALSE(h.starts_with("Expect:")) << h;
  }
}

TEST_F(ProxyRouting, ConcurrentCallsEachGetTheirOwnReply) {
  constexpr int kThreads = 6, kCalls = 5;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Odd threads are refused, even ones accepted; a mixed-up reply shows as a wrong result.
        server s = srvFor(t % 2 ? "/status/409" : "/status/200");
        for (int c = 0; c < kCalls; ++c) {
          Status st = updateCaddyRouting(s, "abcdef12345" + std::to_string(t), "8080");
          bool right = t % 2 ? (!st && st.error().text() == "caddy API error: 409 Conflict")
                             : st.has_value();
          if (!right) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(admin_.requests().size(), size_t{kThreads * kCalls});
}

TEST_F(ProxyRouting, LoopbackNeverGoesThroughAProxy) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unusedPort());
  ScopedEnv a("http_proxy", dead), b("HTTP_PROXY", dead), c("ALL_PROXY", dead),
      d("NO_PROXY", std::nullopt), e("no_proxy", std::nullopt);
  Status st = updateCaddyRouting(srvFor("/status/200"), "abcdef123456", "8080");
  EXPECT_TRUE(st) << st.error().text();
}

TEST(ProxyRoutingDown, RefusedConnectionIsTheClientError) {
  config c;
  c.caddyDialURL = "http://127.0.0.1:" + std::to_string(testing::unusedPort()) + "/config/x";
  Status st = updateCaddyRouting(server(c), "abcdef123456", "8080");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("Couldn't connect to server")) << st.error().text();
}

// An upstream that takes its time: answers every request after `delay` with "slow".
testing::FakeHTTP::Handler slowUpstream(std::chrono::milliseconds delay) {
  return [delay](const testing::FakeHTTP::Request&) {
    std::this_thread::sleep_for(delay);
    return testing::FakeHTTP::Reply(200, "slow");
  };
}

// The real proxy with a configuration shaped like the proxy stack's: srv0 with the
// reverse-proxy handler in its second route.
class RealCaddy : public ::testing::Test {
 protected:
  RealCaddy() {
    adminPort_ = testing::unusedPort();
    httpPort_ = testing::unusedPort();
    testing::writeFile(dir_ / "caddy.json", R"({"admin": {"listen": "127.0.0.1:)" +
                                                std::to_string(adminPort_) +
                                                R"(", "config": {"persist": false}},
  "logging": {"logs": {"default": {"level": "ERROR"}}},
  "storage": {"module": "file_system", "root": ")" +
                                                (dir_ / "storage") + R"("},
  "apps": {"http": {"servers": {"srv0": {
    "listen": ["127.0.0.1:)" + std::to_string(httpPort_) +
                                                R"("],
    "automatic_https": {"disable": true},
    "routes": [
      {"match": [{"path": ["/healthz"]}], "handle": [{"handler": "static_response", "body": "ok"}]},
      {"handle": [{"handler": "reverse_proxy", "upstreams": [{"dial": "old0000000:8080"}],
                   "load_balancing": {"selection_policy": {"policy": "first"}}}]}
    ]}}}}})");
    caddy_.emplace(std::vector<std::string>{"/bin/sh", "-c",
                                            "exec env HOME='" + dir_.path() + "' XDG_DATA_HOME='" +
                                                (dir_ / "data") + "' XDG_CONFIG_HOME='" +
                                                (dir_ / "config") + "' caddy run --config '" +
                                                (dir_ / "caddy.json") + "' >/dev/null 2>&1"},
                   false);
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      if (testing::httpGet(adminURL("/config/")).first == 200) return;
    }
    ADD_FAILURE() << "caddy did not come up";
  }

  std::string adminURL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(adminPort_) + std::string(path);
  }
  // The proxy replaces its admin server at each change and can cut a call that came in
  // meanwhile, as the service's own reads allow for; each call here sets or reads a value, so a
  // cut one is made again, three times in all.
  static std::pair<long, std::string> admin(const std::string& method, const std::string& url,
                                            const std::string& body = "") {
    std::pair<long, std::string> got;
    for (int attempt = 0; attempt < 3; ++attempt) {
      got = testing::httpRequest(method, url, body);
      if (got.first != 0) break;
    }
    return got;
  }
  static std::pair<long, std::string> adminGet(const std::string& url) { return admin("GET", url); }
  server srv() const {
    config c;
    c.caddyDialURL = adminURL(kDial);
    return server(c);
  }

  server drainingServer(std::chrono::nanoseconds limit) const {
    config c;
    c.caddyDialURL = adminURL(kDial);
    c.HealthWait = 20ms;
    c.drainLimit = limit;
    return server(c);
  }

  // A GET through the proxy on a thread of its own.
  class ProxiedGet {
   public:
    explicit ProxiedGet(int port)
        : thread_([this, port] {
            reply_ = testing::httpGet("http://127.0.0.1:" + std::to_string(port) + "/");
            answered = true;
          }) {}
    ~ProxiedGet() {
      if (thread_.joinable()) thread_.join();
    }
    std::pair<long, std::string> join() {
      thread_.join();
      return reply_;
    }
    std::atomic<bool> answered{false};

   private:
    std::pair<long, std::string> reply_;
    std::thread thread_;
  };

  // Polls the upstream list until `upstream` has a request in flight, for about a second.
  static std::optional<int64_t> waitInFlight(const server& s, const std::string& upstream) {
    std::optional<int64_t> seen;
    for (int i = 0; i < 100 && !seen.value_or(0); ++i) {
      std::this_thread::sleep_for(10ms);
      Result<std::optional<int64_t>> n = upstreamRequests(s, upstream);
      if (!n) return std::nullopt;
      seen = *n;
    }
    return seen;
  }

  static constexpr std::string_view kDial =
      "/config/apps/http/servers/srv0/routes/1/handle/0/upstreams/0/dial";
  static constexpr std::string_view kUpstreams =
      "/config/apps/http/servers/srv0/routes/1/handle/0/upstreams";
  static constexpr std::string_view kLoadBalancing =
      "/config/apps/http/servers/srv0/routes/1/handle/0/load_balancing";
  TempDir dir_;
  int adminPort_ = 0;
  int httpPort_ = 0;
  std::optional<testing::ServerProcess> caddy_;
};

TEST_F(RealCaddy, PatchReplacesTheDialValue) {
  ASSERT_EQ(adminGet(adminURL(kDial)), std::make_pair(200L, std::string("\"old0000000:8080\"\n")));
  for (std::string id : {"abcdef123456", "0123456789ab"}) {
    Status st = updateCaddyRouting(srv(), id, "8080");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(adminGet(adminURL(kDial)), std::make_pair(200L, "\"" + id + ":8080\"\n"));
  }
}

TEST_F(RealCaddy, RefusedPatchLeavesTheDialValue) {
  config c;
  c.caddyDialURL = adminURL("/config/apps/http/servers/srv0/routes/7/handle/0/upstreams/0/dial");
  Status st = updateCaddyRouting(server(c), "abcdef123456", "8080");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("caddy API error: ")) << st.error().text();
  EXPECT_EQ(adminGet(adminURL(kDial)).second, "\"old0000000:8080\"\n");
}

// A request held by a slow upstream is counted by the proxy while it runs, and the drain waits
// for its reply.
TEST_F(RealCaddy, InFlightRequestsAreCountedAndDrained) {
  testing::FakeHTTP slow(slowUpstream(2s));
  const std::string upstream = "127.0.0.1:" + std::to_string(slow.port());
  ASSERT_TRUE(updateCaddyRouting(srv(), "127.0.0.1", std::to_string(slow.port())));
  server s = drainingServer(10s);
  Result<std::optional<int64_t>> idle = upstreamRequests(s, upstream);
  ASSERT_TRUE(idle) << idle.error().text();
  EXPECT_TRUE(!*idle || **idle == 0);

  auto t0 = std::chrono::steady_clock::now();
  ProxiedGet get(httpPort_);
  EXPECT_EQ(waitInFlight(s, upstream), 1) << "the request in flight is listed";
  EXPECT_FALSE(get.answered);
  drainUpstream(s, upstream);
  // The upstream takes 2 s to answer; the proxy counts the request until it has that answer
  // (the client may read it a moment later).
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s - 50ms)
      << "the drain returned before the upstream answered";
  EXPECT_EQ(get.join(), std::make_pair(200L, std::string("slow")));
  Result<std::optional<int64_t>> after = upstreamRequests(s, upstream);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(!*after || **after == 0);
}

// Switched away from in one step while a request runs there, the proxy stops listing the old
// upstream at once, though the request goes on: why a switch keeps it listed behind the new.
TEST_F(RealCaddy, AReplacedUpstreamIsForgottenAtTheSwitch) {
  testing::FakeHTTP slow(slowUpstream(1500ms));
  const std::string upstream = "127.0.0.1:" + std::to_string(slow.port());
  ASSERT_TRUE(updateCaddyRouting(srv(), "127.0.0.1", std::to_string(slow.port())));
  server s = drainingServer(3s);

  ProxiedGet get(httpPort_);
  ASSERT_EQ(waitInFlight(s, upstream), 1);
  ASSERT_TRUE(updateCaddyRouting(s, "127.0.0.1", std::to_string(testing::unusedPort())));
  Result<std::optional<int64_t>> gone = upstreamRequests(s, upstream);
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(*gone, std::nullopt) << "the proxy no longer lists the old upstream";
  EXPECT_FALSE(get.answered) << "while its request still runs";
  EXPECT_EQ(get.join(), std::make_pair(200L, std::string("slow"))) << "the request was not cut";
}

// The two-step switch: the old upstream stays referenced, so its count stays exact, and the
// drain returns once the requests that reached it have their answers, not at the limit.
TEST_F(RealCaddy, ATwoStepSwitchDrainsExactly) {
  testing::FakeHTTP old(slowUpstream(2s));
  testing::FakeHTTP next(
      [](const testing::FakeHTTP::Request&) { return testing::FakeHTTP::Reply(200, "new"); });
  const std::string oldAddr = "127.0.0.1:" + std::to_string(old.port());
  const std::string nextAddr = "127.0.0.1:" + std::to_string(next.port());
  server s = drainingServer(20s);
  ASSERT_TRUE(routeAlone(s, oldAddr));

  auto t0 = std::chrono::steady_clock::now();
  ProxiedGet before(httpPort_);
  ASSERT_EQ(waitInFlight(s, oldAddr), 1);
  Status st = switchUpstream(s, nextAddr, oldAddr);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(
      nlohmann::json::parse(adminGet(adminURL(kUpstreams)).second),
      nlohmann::json::parse(R"([{"dial":")" + nextAddr + R"("},{"dial":")" + oldAddr + R"("}])"));
  Result<std::optional<int64_t>> listed = upstreamRequests(s, oldAddr);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_GE(listed->value_or(0), 1) << "the old upstream's count outlives the switch";
  EXPECT_EQ(testing::httpGet("http://127.0.0.1:" + std::to_string(httpPort_) + "/"),
            std::make_pair(200L, std::string("new")))
      << "a request after the switch goes to the new upstream";

  drainUpstream(s, oldAddr);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 2s - 50ms) << "the drain returned before the old upstream answered";
  EXPECT_LT(took, 12s) << "the drain waited for the limit, not for the requests";
  EXPECT_EQ(before.join(), std::make_pair(200L, std::string("slow"))) << "not cut";

  ASSERT_TRUE(routeAlone(s, nextAddr));
  EXPECT_EQ(adminGet(adminURL(kDial)).second, "\"" + nextAddr + "\"\n");
  Result<std::optional<int64_t>> gone = upstreamRequests(s, oldAddr);
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(*gone, std::nullopt) << "alone, the new upstream is the only one listed";
}

// Requests that outlast the limit keep running; the drain no longer waits for them.
TEST_F(RealCaddy, ADrainEndsAtTheLimit) {
  testing::FakeHTTP old(slowUpstream(3s));
  const std::string oldAddr = "127.0.0.1:" + std::to_string(old.port());
  const std::string nextAddr = "127.0.0.1:" + std::to_string(testing::unusedPort());
  server s = drainingServer(1s);
  ASSERT_TRUE(routeAlone(s, oldAddr));
  ProxiedGet get(httpPort_);
  ASSERT_EQ(waitInFlight(s, oldAddr), 1);
  ASSERT_TRUE(switchUpstream(s, nextAddr, oldAddr));
  auto t0 = std::chrono::steady_clock::now();
  drainUpstream(s, oldAddr);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s - 50ms);
  EXPECT_FALSE(get.answered) << "returned at the limit, with the request still running";
  EXPECT_EQ(get.join(), std::make_pair(200L, std::string("slow"))) << "and it was not cut";
}

// Under a policy that picks at random, the old upstream listed behind the new one would still
// get new requests, which its tear-down would cut: the switch makes the proxy select the first,
// whatever its configuration said, and leaves the rest of its load balancing as it was.
TEST_F(RealCaddy, TheSwitchSelectsTheFirstUpstreamWhateverThePolicyWas) {
  testing::FakeHTTP old(
      [](const testing::FakeHTTP::Request&) { return testing::FakeHTTP::Reply(200, "old"); });
  testing::FakeHTTP next(
      [](const testing::FakeHTTP::Request&) { return testing::FakeHTTP::Reply(200, "new"); });
  const std::string oldAddr = "127.0.0.1:" + std::to_string(old.port());
  const std::string nextAddr = "127.0.0.1:" + std::to_string(next.port());
  const std::string lb = adminURL(kLoadBalancing);
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    std::string body;
    std::string tryDuration;  // what stays of the other settings
  };
  const std::vector<Case> cases = {
      {"random, with retries", "POST", lb,
       R"({"selection_policy":{"policy":"random"},"try_duration":"2s"})", "\"2s\"\n"},
      {"none named: the proxy's default", "DELETE", lb, "", "null\n"},
  };
  server s = srv();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(admin(c.method, c.url, c.body).first, 200);
    ASSERT_TRUE(routeAlone(s, oldAddr));
    Status st = switchUpstream(s, nextAddr, oldAddr);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(adminGet(lb + "/selection_policy/policy"),
              std::make_pair(200L, std::string("\"first\"\n")));
    EXPECT_EQ(adminGet(lb + "/try_duration").second, c.tryDuration);
    int toOld = 0;
    for (int i = 0; i < 30; ++i) {
      auto [code, body] = testing::httpGet("http://127.0.0.1:" + std::to_string(httpPort_) + "/");
      ASSERT_EQ(code, 200);
      if (body == "old") ++toOld;
    }
    EXPECT_EQ(toOld, 0) << "new requests went to the upstream listed behind";
  }
}

TEST_F(ProxyRouting, TheSwitchPatchesTheUpstreamList) {
  struct Case {
    std::string name;
    std::function<Status(const server&)> call;
    std::string body;
    bool readsPolicy;  // the switch reads the selection policy first
  };
  const std::vector<Case> cases = {
      {"switch",
       [](const server& s) { return switchUpstream(s, "abcdef123456:8080", "0123456789ab:8080"); },
       R"([{"dial":"abcdef123456:8080"},{"dial":"0123456789ab:8080"}])", true},
      {"alone", [](const server& s) { return routeAlone(s, "abcdef123456:8080"); },
       R"([{"dial":"abcdef123456:8080"}])", false},
  };
  size_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = admin_.requests().size();
    Status st = c.call(srvFor("/status/200/handle/0/upstreams/0/dial"));
    EXPECT_TRUE(st) << st.error().text();
    std::vector<testing::FakeHTTP::Request> got = admin_.requests();
    const size_t each = c.readsPolicy ? 2 : 1;
    ASSERT_EQ(got.size(), n + each);
    if (c.readsPolicy) {
      EXPECT_EQ(got[n].method + " " + got[n].target, "GET /status/200/handle/0/load_balancing");
    }
    EXPECT_EQ(got.back().method + " " + got.back().target, "PATCH /status/200/handle/0/upstreams");
    EXPECT_EQ(got.back().body, c.body);

    st = c.call(srvFor("/status/500/handle/0/upstreams/0/dial"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("caddy API error: 500")) << st.error().text();

    config other;
    other.caddyDialURL = admin_.url("/config/x/dial");
    st = c.call(server(other));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "the proxy's dial URL \"" + other.caddyDialURL +
                                     "\" does not end in /upstreams/0/dial");
    total += 2 * each;
  }
  EXPECT_EQ(admin_.requests().size(), total)
      << "no request for a dial URL without an upstream list";
}

// The policy a two-step switch needs, set only where the proxy's configuration names another,
// and with the rest of its load balancing left as it was.
TEST(SelectFirst, SetsThePolicyOnlyWhereItDiffers) {
  constexpr std::string_view kLB = "/config/h/load_balancing";
  struct Case {
    std::string name;
    int getStatus;
    std::string found;                 // the load balancing the GET answers
    std::vector<std::string> writes;   // "METHOD TARGET BODY" after the GET
    std::optional<std::string> was;    // the policy reported as changed
    std::optional<std::string> error;  // how it fails, as a prefix
    int writeStatus = 200;
  };
  const std::string post = "POST " + std::string(kLB);
  const std::vector<Case> cases = {
      {"first already",
       200,
       R"({"selection_policy":{"policy":"first"},"try_duration":"5s"})",
       {},
       std::nullopt,
       std::nullopt},
      {"random, beside other settings",
       200,
       R"({"selection_policy":{"policy":"random"},"try_duration":"5s"})",
       {post + "/selection_policy {\"policy\":\"first\"}"},
       "random",
       std::nullopt},
      {"load balancing without a policy",
       200,
       R"({"try_duration":"5s"})",
       {post + "/selection_policy {\"policy\":\"first\"}"},
       "",
       std::nullopt},
      {"no load balancing at all",
       200,
       "null\n",
       {post + " {\"selection_policy\":{\"policy\":\"first\"}}"},
       "",
       std::nullopt},
      {"not load balancing", 200, "[1]", {}, std::nullopt, "unexpected load balancing \"[1]\""},
      {"unreadable", 500, "", {}, std::nullopt, "caddy API error: 500"},
      {"the write is refused",
       200,
       R"({"selection_policy":{"policy":"random"}})",
       {post + "/selection_policy {\"policy\":\"first\"}"},
       std::nullopt,
       "caddy API error: 400",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHTTP admin([&](const testing::FakeHTTP::Request& r) {
      if (r.method == "GET") return testing::FakeHTTP::Reply(c.getStatus, c.found);
      return testing::FakeHTTP::Reply(c.writeStatus, "");
    });
    config cfg;
    cfg.caddyDialURL = admin.url("/config/h/upstreams/0/dial");
    std::optional<std::string> was;
    Status st = selectFirst(server(cfg), &was);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(*c.error)) << st.error().text();
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
    EXPECT_EQ(was, c.was);
    std::vector<testing::FakeHTTP::Request> got = admin.requests();
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].method + " " + got[0].target, "GET " + std::string(kLB));
    std::vector<std::string> writes;
    for (size_t i = 1; i < got.size(); ++i) {
      writes.push_back(got[i].method + " " + got[i].target + " " + got[i].body);
    }
    EXPECT_EQ(writes, c.writes);
  }
}

// The proxy restarts its admin listener as it loads a change, so the read after a switch may
// find its connection cut; the drain must not take that for an empty list.
TEST(AdminGet, AConnectionCutBeforeTheReplyIsTriedAgain) {
  auto reset = [](int fd) {
    linger hard{1, 0};  // a reset, not an orderly close
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  };
  for (int cuts : {1, 2, 3}) {
    SCOPED_TRACE(cuts);
    std::atomic<int> seen{0};
    testing::FakeHTTP admin([&](const testing::FakeHTTP::Request&) {
      if (++seen <= cuts) return testing::FakeHTTP::Reply(200, "", reset);
      return testing::FakeHTTP::Reply(200, R"([{"address":"a:1","num_requests":2}])");
    });
    config c;
    c.caddyDialURL = admin.url("/config/x/upstreams/0/dial");
    Result<std::optional<int64_t>> n = upstreamRequests(server(c), "a:1");
    if (cuts < 3) {
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, 2);
      EXPECT_EQ(seen, cuts + 1);
    } else {
      ASSERT_FALSE(n) << "three cuts in a row are the answer";
      EXPECT_EQ(seen, 3);
    }
  }
}

TEST(AdminOrigin, IsTheSchemeAndAuthorityOfTheDialURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:2019/config/apps/http/servers/srv0/routes/1/handle/0/upstreams/0/dial",
       "http://127.0.0.1:2019"},
      {"http://[::1]:2019/config/x", "http://[::1]:2019"},
      {"http://localhost", "http://localhost"},
  };
  for (const auto& [url, origin] : cases) {
    config c;
    c.caddyDialURL = url;
    EXPECT_EQ(adminOrigin(server(c)), origin) << url;
  }
}

TEST_F(ProxyRouting, UnreadableUpstreamListsFail) {
  // The stand-in answers a GET with 502, which is not a list.
  Result<std::optional<int64_t>> n = upstreamRequests(srvFor("/config/x"), "a:1");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "caddy API error: 502 No Upstream Here");
  config c;
  c.caddyDialURL = "http://127.0.0.1:" + std::to_string(testing::unusedPort()) + "/config/x";
  Result<std::optional<int64_t>> refused = upstreamRequests(server(c), "a:1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Couldn't connect to server"))
      << refused.error().text();
}

}  // namespace
}  // namespace belvane
