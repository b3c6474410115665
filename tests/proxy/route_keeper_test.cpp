// The route keeper against a stand-in for the proxy's admin API that holds an upstream list,
// answers GETs of it and applies PATCHes to it.
#include "proxy/route_keeper.hpp"

#include <nlohmann/json.hpp>

#include "support/servers.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeHTTP;

// The fixture configures this path with "/0/dial" added, the address of one upstream's dial, so
// the keeper has to drop that tail to read and replace the whole list.
constexpr std::string_view kUpstreams =
    "/config/apps/http/servers/srv0/routes/1/handle/0/upstreams";
// No setting names this address: the keeper has to work it out from the dial URL too, as a
// neighbour of the upstream list under the same handler.
constexpr std::string_view kLoadBalancing =
    "/config/apps/http/servers/srv0/routes/1/handle/0/load_balancing";

// Each test sets the proxy's state and the expected upstream, starts a keeper on `*s_` and watches
// what reaches the fake. The keeper works while the test body polls, so the state both sides touch
// is used under `mu_`. Keepers are locals of the tests and so end before the fixture's members
// that their callbacks read.
class RouteKeeper : public ::testing::Test {
 protected:
  RouteKeeper() {
    config c;
    c.caddyDialURL = admin_.url(std::string(kUpstreams) + "/0/dial");
    // A short period lets several checks fit into a test: the 150 ms pause further down spans
    // about seven of them.
    c.routeCheckEvery = 20ms;
    s_.emplace(c);
  }

  // Anything but the three known addresses gets a 404, and so does an unexpected method on the
  // load balancing paths, since those fall through to the path check. Only the upstream list
  // answers 405.
  FakeHTTP::Reply serve(const FakeHTTP::Request& r) {
    std::lock_guard lock(mu_);
    if (r.path() == kLoadBalancing && r.method == "GET") {
      return FakeHTTP::Reply(200, loadBalancing_.dump(), "application/json");
    }
    if (r.path() == std::string(kLoadBalancing) + "/selection_policy" && r.method == "POST") {
      // Only this one key is replaced, so `try_duration` survives a policy repair and a test can
      // compare the whole object afterwards.
      loadBalancing_["selection_policy"] = nlohmann::json::parse(r.body);
      return FakeHTTP::Reply(200);
    }
    if (r.path() != kUpstreams) return FakeHTTP::Reply(404);
    if (r.method == "GET") {
      // This runs with `mu_` held, and the mutex is not recursive: the function must not call
      // expected() or expect(). The new value is in place before the reply leaves, so a keeper
      // that asks after its read sees it.
      if (settleOnGet_) expected_ = settleOnGet_();
      return FakeHTTP::Reply(getStatus_, routed_.dump(), "application/json");
    }
    if (r.method == "PATCH") {
      // The body replaces the list as a whole, so one PATCH also removes surplus upstreams.
      routed_ = nlohmann::json::parse(r.body);
      return FakeHTTP::Reply(200);
    }
    return FakeHTTP::Reply(405);
  }
  void route(const std::vector<std::string>& dials) {
    std::lock_guard lock(mu_);
    // Starting from an empty array makes route({}) serve "[]". A default JSON value would serve
    // "null", which routedUpstreams() refuses.
    routed_ = nlohmann::json::array();
    for (const std::string& d : dials) routed_.push_back({{"dial", d}});
  }
  nlohmann::json routed() {
    std::lock_guard lock(mu_);
    return routed_;
  }
  // The requests so far as "METHOD BODY".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    // A request without a body keeps the space after its method, hence the "GET " the tests
    // compare with.
    for (const FakeHTTP::Request& r : admin_.requests()) out.push_back(r.method + " " + r.body);
    return out;
  }
  std::optional<std::string> expected() {
    std::lock_guard lock(mu_);
    return expected_;
  }
  void expect(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    expected_ = std::move(e);
  }
  // Waits, for at most 30 s (a loaded machine stretches the periods), until `done` holds.
  static bool soon(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (done()) return true;
    }
    // One last look, in case the thread slept past the deadline while the condition came true.
    return done();
  }

  testing::LogCapture log_;
  std::mutex mu_;
  nlohmann::json routed_ = nlohmann::json::array();  // guarded by mu_
  nlohmann::json loadBalancing_ =                    // guarded by mu_
      nlohmann::json::parse(R"({"selection_policy":{"policy":"first"},"try_duration":"5s"})");
  int getStatus_ = 200;                  // guarded by mu_
  std::optional<std::string> expected_;  // guarded by mu_
  // When set, what `expected_` becomes as the list is read; guarded by mu_.
  std::function<std::optional<std::string>()> settleOnGet_;
  // Declared after the mutex and the state that serve() uses, so it is destroyed before them.
  FakeHTTP admin_{[this](const FakeHTTP::Request& r) { return serve(r); }};
  // Filled in the constructor's body, because the config needs the URL of the running `admin_`.
  std::optional<server> s_;
};

TEST_F(RouteKeeper, AWrongRouteIsRoutedBackAndCounted) {
  const std::string want = "abcdef123456:8080";
  struct Case {
    std::string name;
    std::vector<std::string> routed;
  };
  // The order matters: the log lines are checked by index below, 0 for the placeholder and 3 for
  // the empty list.
  const std::vector<Case> cases = {
      {"the placeholder after a proxy restart", {"quorbin-not-routed-yet:8080"}},
      {"another container", {"0123456789ab:8080"}},
      {"the right one beside another", {want, "0123456789ab:8080"}},
      {"nothing at all", {}},
  };
  expect(want);
  std::atomic<int> heard{0};
  // One keeper lives through all the cases, so its count adds up from 1 to 4. `heard` is atomic
  // because the keeper calls back while this thread polls.
  routeKeeper keeper(
      *s_, [this] { return expected(); }, [&] { ++heard; });
  uint64_t repairs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route(c.routed);
    ASSERT_TRUE(soon([&] { return keeper.repairs() == repairs + 1; })) << "repaired in time";
    ++repairs;
    // Read without waiting, so the count may rise only once the PATCH has been applied. The
    // callback may come a little later and is waited for.
    EXPECT_EQ(routed(), nlohmann::json::parse(R"([{"dial":")" + want + R"("}])"));
    EXPECT_TRUE(soon([&] { return heard == static_cast<int>(repairs); }));
  }
  // Right again: a few more periods bring GETs and nothing else (waited for, not timed: a
  // loaded machine stretches the periods).
  const size_t before = admin_.requests().size();
  ASSERT_TRUE(soon([&] { return admin_.requests().size() > before + 2; })) << "it keeps reading";
  std::vector<std::string> all = requests();
  // requests() leaves out the path, so reads of the list and of the selection policy both pass
  // here, while a PATCH or POST would not.
  for (size_t i = before; i < all.size(); ++i) EXPECT_EQ(all[i], "GET ") << i;
  EXPECT_EQ(keeper.repairs(), cases.size());
  // What the metrics show of them.
  std::string figures;
  keeper.collect(figures);
  EXPECT_EQ(figures,
            "# HELP belvane_proxy_route_repairs_total Times the proxy's route or selection "
            "policy was found wrong and put right.\n"
            "# TYPE belvane_proxy_route_repairs_total counter\n"
            "belvane_proxy_route_repairs_total " +
                std::to_string(cases.size()) + "\n");
  std::vector<std::string> lines = log_.messages();
  ASSERT_EQ(lines.size(), cases.size()) << "one line per repair, none while right";
  EXPECT_EQ(lines[0], "The proxy routed [quorbin-not-routed-yet:8080] instead of " + want +
                          "; routed it back");
  EXPECT_EQ(lines[3], "The proxy routed [] instead of " + want + "; routed it back");
}

// A proxy that restarted with another policy would let the next switch's drain miss requests:
// the keeper selects the first upstream again, once, and counts it.
TEST_F(RouteKeeper, AnotherSelectionPolicyIsSetBackAndCounted) {
  const std::string want = "abcdef123456:8080";
  // The route is right from the start, so the single repair counted below can only be the
  // policy's.
  route({want});
  expect(want);
  {
    std::lock_guard lock(mu_);
    loadBalancing_["selection_policy"] = {{"policy", "random"}};
  }
  routeKeeper keeper(*s_, [this] { return expected(); });
  ASSERT_TRUE(soon([&] { return keeper.repairs() == 1; }));
  {
    std::lock_guard lock(mu_);
    // Comparing the whole object shows that the neighbouring `try_duration` was left as it was.
    EXPECT_EQ(
        loadBalancing_,
        nlohmann::json::parse(R"({"selection_policy":{"policy":"first"},"try_duration":"5s"})"));
  }
  const size_t before = admin_.requests().size();
  ASSERT_TRUE(soon([&] { return admin_.requests().size() > before + 4; })) << "it keeps reading";
  EXPECT_EQ(keeper.repairs(), 1u);
  EXPECT_EQ(routed(), nlohmann::json::parse(R"([{"dial":")" + want + R"("}])"));
  EXPECT_EQ(log_.messages(),
            std::vector<std::string>{
                "The proxy's selection policy was \"random\" instead of \"first\"; set it back"});
}

TEST_F(RouteKeeper, NothingIsReadWhileAChangeIsUnderWay) {
  route({"quorbin-not-routed-yet:8080"});
  // `expected_` is still empty here, which tells the keeper that a change is under way, although
  // the route is already wrong.
  routeKeeper keeper(*s_, [this] { return expected(); });
  // A fixed pause, as there is no event to wait for. A slow machine can only make this check
  // weaker, not fail it.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(admin_.requests().size(), 0u);
  EXPECT_EQ(keeper.repairs(), 0u);
  // Settled: now it repairs.
  expect("abcdef123456:8080");
  EXPECT_TRUE(soon([&] { return keeper.repairs() == 1; }));
}

// An update accepted while the list was read has the proxy to itself: its switch is not undone.
TEST_F(RouteKeeper, AChangeBegunDuringTheReadIsLeftAlone) {
  route({"0123456789ab:8080"});
  expect("abcdef123456:8080");
  {
    std::lock_guard lock(mu_);
    // The keeper starts with an expected upstream and therefore reads, but that very read clears
    // it. It has to ask again before it writes.
    settleOnGet_ = [] { return std::nullopt; };
  }
  routeKeeper keeper(*s_, [this] { return expected(); });
  ASSERT_TRUE(soon([&] { return admin_.requests().size() >= 1; }));
  std::this_thread::sleep_for(100ms);
  // With the expectation gone, the later periods read nothing either, so the count stays at one.
  EXPECT_EQ(requests(), std::vector<std::string>{"GET "}) << "one read, no PATCH";
  EXPECT_EQ(keeper.repairs(), 0u);
}

TEST_F(RouteKeeper, AnUnreadableProxyIsLoggedOnceAndLeftAlone) {
  {
    std::lock_guard lock(mu_);
    getStatus_ = 500;
  }
  expect("abcdef123456:8080");
  routeKeeper keeper(*s_, [this] { return expected(); });
  // Five failed reads and still a single log line below: the same failure is not repeated in the
  // log.
  ASSERT_TRUE(soon([&] { return admin_.requests().size() >= 5; }));
  EXPECT_EQ(keeper.repairs(), 0u);
  for (const std::string& r : requests()) EXPECT_EQ(r, "GET ");
  EXPECT_EQ(log_.messages(),
            std::vector<std::string>{"Reading the proxy's route failed: caddy API error: 500 "
                                     "Internal Server Error"});
}

TEST(RoutedUpstreams, ReadsTheDialsInOrder) {
  struct Case {
    std::string body;
    std::optional<std::vector<std::string>> dials;  // none: refused
  };
  // An empty list is a valid answer, but null is not, and one entry without a text dial refuses
  // the whole list.
  const std::vector<Case> cases = {
      {R"([{"dial":"a:8080"},{"dial":"b:8080"}])", std::vector<std::string>{"a:8080", "b:8080"}},
      {"[]\n", std::vector<std::string>{}},
      {"null", std::nullopt},
      {R"([{"dial":7}])", std::nullopt},
      {R"([{"max_requests":2}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeHTTP admin([&](const FakeHTTP::Request&) { return FakeHTTP::Reply(200, c.body); });
    config cfg;
    cfg.caddyDialURL = admin.url("/x/upstreams/0/dial");
    Result<std::vector<std::string>> got = routedUpstreams(server(cfg));
    if (c.dials) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.dials);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with("unexpected upstream list "))
          << got.error().text();
    }
    // One GET per call, with "/0/dial" cut from the configured URL.
    ASSERT_EQ(admin.requests().size(), 1u);
    EXPECT_EQ(admin.requests()[0].method + " " + admin.requests()[0].target, "GET /x/upstreams");
  }
}

}  // namespace
}  // namespace belvane
