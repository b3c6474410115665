// The monitoring figures: what they count, how they are labelled, and that Prometheus' own
// checker accepts the exposition.
#include "service/http/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include "service/http/router.hpp"
#include "support/fixtures.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// promtool's verdict on `text`: its exit status and what it printed.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  belvane::testing::TempDir dir;
  belvane::testing::writeFile(dir / "m.txt", text);
  std::string cmd = "promtool check metrics < '" + (dir / "m.txt") + "' 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Metrics, TheExpositionPassesPromtool) {
  Metrics m;
  m.setStartupDuration(2500ms);
  m.setReleaseSource([] {
    return std::make_optional(std::pair<std::string, std::string>("1.2.0", "1.1.\"0\"\n"));
  });
  m.countRequest("/belvane/healthz", 200);
  m.countRequest("other", 404);
  m.taskFinished("update", true, 12s, std::chrono::system_clock::now());
  m.taskFinished("rollback", false, 3s, std::chrono::system_clock::now());
  m.taskStarted("update", std::chrono::system_clock::now());
  m.routeRepaired();
  m.routeRepaired();
  std::string text = m.render();
  auto [rc, out] = promtoolCheck(text);
  EXPECT_EQ(rc, 0) << out << "\n" << text;
  EXPECT_EQ(out, "") << "no lint findings";

  for (const char* line : {
           "belvane_http_requests_total{route=\"/belvane/healthz\",status=\"200\"} 1\n",
           "belvane_http_requests_total{route=\"other\",status=\"404\"} 1\n",
           "belvane_tasks_total{type=\"update\",outcome=\"success\"} 1\n",
           "belvane_tasks_total{type=\"update\",outcome=\"error\"} 0\n",
           "belvane_tasks_total{type=\"rollback\",outcome=\"error\"} 1\n",
           "belvane_last_task_duration_seconds{type=\"update\"} 12\n",
           "belvane_last_task_duration_seconds{type=\"rollback\"} 3\n",
           "belvane_startup_duration_seconds 2.5\n",
           "belvane_proxy_route_repairs_total 2\n",
           "belvane_release_info{version=\"1.2.0\",previous=\"1.1.\\\"0\\\"\\n\"} 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, HasSubstr("belvane_last_success_timestamp_seconds{type=\"update\"} "));
  EXPECT_THAT(
      text, ::testing::Not(HasSubstr("belvane_last_success_timestamp_seconds{type=\"rollback\"}")))
      << "no success yet";
  for (const char* family :
       {"process_resident_memory_bytes ", "process_open_fds ", "process_threads ",
        "process_start_time_seconds ", "process_cpu_seconds_total ", "process_max_fds "}) {
    EXPECT_THAT(text, HasSubstr(std::string("\n") + family)) << family;
  }
}

// The value of the series written exactly `series` (name and labels), or -1 when absent.
double sample(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1.0 : std::stod(text.substr(at + series.size() + 2));
}

TEST(Metrics, TaskDurationsFillTheHistogramsBuckets) {
  // Durations per type, and the cumulative count expected at each bound: an observation
  // equal to a bound belongs to it.
  struct Case {
    std::vector<std::chrono::milliseconds> updates, rollbacks;
    std::map<std::string, double> expected;  // series -> value
  } cases[] = {
      {{},
       {},
       {{"_bucket{type=\"update\",le=\"+Inf\"}", 0},
        {"_count{type=\"rollback\"}", 0},
        {"_sum{type=\"update\"}", 0}}},
      {{1000ms, 1001ms, 4s, 600s, 601s},
       {},
       {{"_bucket{type=\"update\",le=\"1\"}", 1},
        {"_bucket{type=\"update\",le=\"2\"}", 2},
        {"_bucket{type=\"update\",le=\"5\"}", 3},
        {"_bucket{type=\"update\",le=\"300\"}", 3},
        {"_bucket{type=\"update\",le=\"600\"}", 4},
        {"_bucket{type=\"update\",le=\"+Inf\"}", 5},
        {"_count{type=\"update\"}", 5},
        {"_sum{type=\"update\"}", 1207.001},
        {"_bucket{type=\"rollback\",le=\"+Inf\"}", 0}}},
      {{500ms},
       {45s, 90s},
       {{"_bucket{type=\"update\",le=\"1\"}", 1},
        {"_bucket{type=\"rollback\",le=\"30\"}", 0},
        {"_bucket{type=\"rollback\",le=\"60\"}", 1},
        {"_bucket{type=\"rollback\",le=\"120\"}", 2},
        {"_count{type=\"rollback\"}", 2},
        {"_sum{type=\"rollback\"}", 135}}},
  };
  for (const Case& c : cases) {
    Metrics m;
    const auto now = std::chrono::system_clock::now();
    // Outcomes alternate: the histogram holds failures as well as successes.
    bool ok = true;
    for (auto d : c.updates) m.taskFinished("update", ok = !ok, d, now);
    for (auto d : c.rollbacks) m.taskFinished("rollback", ok = !ok, d, now);
    std::string text = m.render();
    for (const auto& [series, value] : c.expected) {
      EXPECT_NEAR(sample(text, "belvane_task_duration_seconds" + series), value, 1e-9)
          << series << "\n"
          << text;
    }
    for (const char* type : {"update", "rollback"}) {
      size_t buckets = 0;
      for (size_t at = 0; (at = text.find(std::string("_bucket{type=\"") + type + "\",le=", at)) !=
                          std::string::npos;
           ++at) {
        ++buckets;
      }
      EXPECT_EQ(buckets, std::size(kDurationBuckets) + 1) << type;
    }
    EXPECT_EQ(promtoolCheck(text).first, 0) << text;
  }
}

TEST(Metrics, TheRunningTaskAndTheLastOutcome) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point t0{std::chrono::seconds(1'700'000'000)};
  Metrics m;
  // Each step, then what the gauges say after it.
  struct Step {
    std::string what;
    std::function<void()> act;
    double updateRunning, rollbackRunning, updateStarted, rollbackStarted, lastFailed;
  } steps[] = {
      {"nothing yet", [] {}, 0, 0, -1, -1, 0},
      {"an update starts", [&] { m.taskStarted("update", t0); }, 1, 0, 1'700'000'000, -1, 0},
      {"it fails", [&] { m.taskFinished("update", false, 5s, t0 + 5s); }, 0, 0, -1, -1, 1},
      {"a rollback starts", [&] { m.taskStarted("rollback", t0 + 6s); }, 0, 1, -1, 1'700'000'006,
       1},
      {"it succeeds", [&] { m.taskFinished("rollback", true, 2s, t0 + 8s); }, 0, 0, -1, -1, 0},
      {"an update starts again", [&] { m.taskStarted("update", t0 + 9s); }, 1, 0, 1'700'000'009, -1,
       0},
  };
  for (const Step& s : steps) {
    s.act();
    std::string text = m.render();
    EXPECT_EQ(sample(text, "belvane_task_running{type=\"update\"}"), s.updateRunning) << s.what;
    EXPECT_EQ(sample(text, "belvane_task_running{type=\"rollback\"}"), s.rollbackRunning) << s.what;
    EXPECT_EQ(sample(text, "belvane_task_started_timestamp_seconds{type=\"update\"}"),
              s.updateStarted)
        << s.what;
    EXPECT_EQ(sample(text, "belvane_task_started_timestamp_seconds{type=\"rollback\"}"),
              s.rollbackStarted)
        << s.what;
    EXPECT_EQ(sample(text, "belvane_last_task_failed"), s.lastFailed) << s.what;
  }
}

TEST(Metrics, ProcessFiguresAreThisProcesss) {
  Metrics m;
  std::string text = m.render();
  auto value = [&](const std::string& name) {
    size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_threads"), 1);
  double start = value("process_start_time_seconds");
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600) << "this test process started within the hour";
  EXPECT_EQ(
      text.find("belvane_release_info{version=\"unknown\",previous=\"\"} 1\n") != std::string::npos,
      true);
}

TEST(Metrics, RequestsAreCountedByRouteAndStatus) {
  Metrics m;
  Router router;
  router.handle("/belvane/healthz", handleHealthz);
  router.handle("/belvane/metrics", metricsHandler(m));
  Handler h = countRequests(m, {"/belvane/healthz", "/belvane/metrics"}, std::move(router));
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/belvane/healthz", 200},
      {"GET", "/belvane/healthz", 200},
      {"GET", "/nope", 404},
      {"GET", "/belvane//healthz", 301},
      {"POST", "/belvane/metrics", 405},
      {"GET", "/belvane/metrics", 200},
  };
  Response last;
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    r.target = c.path;
    Response w;
    h(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    last = w;
  }
  const std::string* type = last.header("Content-Type");
  EXPECT_EQ(type ? *type : "", "text/plain; version=0.0.4; charset=utf-8");
  // The scrape itself is counted after its reply was rendered.
  std::string text = m.render();
  for (const char* line : {
           "belvane_http_requests_total{route=\"/belvane/healthz\",status=\"200\"} 2\n",
           "belvane_http_requests_total{route=\"other\",status=\"404\"} 1\n",
           "belvane_http_requests_total{route=\"other\",status=\"301\"} 1\n",
           "belvane_http_requests_total{route=\"/belvane/metrics\",status=\"405\"} 1\n",
           "belvane_http_requests_total{route=\"/belvane/metrics\",status=\"200\"} 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

TEST(Metrics, LabelValuesAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"}, {"a\"b", "a\\\"b"},       {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},  {"\xc3\xbc", "\xc3\xbc"}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(promLabel(in), out) << in;
}

}  // namespace
}  // namespace belvane
