// The figures of updates and rollbacks and the active release, as the metrics registry serves
// them: what they count, how they are labelled, and that Prometheus' own checker accepts them.
#include "tasks/task_metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "proxy/route_keeper.hpp"
#include "release/release_state.hpp"
#include "service/http/metrics.hpp"
#include "service/record/config.hpp"
#include "support/fixtures.hpp"
#include "support/promtool.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::expectPromtoolAccepts;
using ::testing::HasSubstr;
using testing::promtoolCheck;
using testing::sample;

// The exposition as served: a registry with the task figures added.
std::string served(const TaskMetrics& m) {
  // The lambda holds m by reference. That is sound because the registry renders and is destroyed
  // before this function returns, while m belongs to the caller.
  Metrics registry;
  registry.add([&m](std::string& out) { m.collect(out); });
  return registry.render();
}

TEST(TaskFigures, TheExpositionPassesPromtool) {
  TaskMetrics m;
  // The quotes and the line break in the previous version check the escaping of label values:
  // 1.1."0" followed by a newline must be served as 1.1.\"0\"\n, or the exposition would be
  // malformed.
  m.setReleaseSource([] {
    return std::make_optional(std::pair<std::string, std::string>("1.2.0", "1.1.\"0\"\n"));
  });
  m.taskFinished("update", true, 12s, std::chrono::system_clock::now());
  m.taskFinished("rollback", false, 3s, std::chrono::system_clock::now());
  // Started after both finishes, so the text is rendered with an update still running and promtool
  // sees the gauges of that state too.
  m.taskStarted("update", std::chrono::system_clock::now());
  // Every family of the service, as the start-up adds them: the keeper's too.
  config cfg = defaultConfig();
  // An hour is far longer than the test runs, in keeping with the repairs counter expected at 0
  // below.
  cfg.routeCheckEvery = std::chrono::hours(1);
  const server s(cfg);
  routeKeeper keeper(s, [] { return std::optional<std::string>(); });
  Metrics registry;
  registry.setStartupDuration(2500ms);
  registry.countRequest("/belvane/healthz", 200);
  // Both collectors refer to objects declared before the registry, which therefore outlive it.
  registry.add([&m](std::string& out) { m.collect(out); });
  registry.add([&keeper](std::string& out) { keeper.collect(out); });
  std::string text = registry.render();
  expectPromtoolAccepts(text);

  // Each line ends in its newline so that the value is matched whole: without it, a count of 1
  // would also match 12. The update error line shows that a series with no events is served as 0
  // and not left out.
  for (const char* line : {
           "belvane_tasks_total{type=\"update\",outcome=\"success\"} 1\n",
           "belvane_tasks_total{type=\"update\",outcome=\"error\"} 0\n",
           "belvane_tasks_total{type=\"rollback\",outcome=\"error\"} 1\n",
           "belvane_last_task_duration_seconds{type=\"update\"} 12\n",
           "belvane_last_task_duration_seconds{type=\"rollback\"} 3\n",
           "belvane_release_info{version=\"1.2.0\",previous=\"1.1.\\\"0\\\"\\n\"} 1\n",
           "belvane_proxy_route_repairs_total 0\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // The value is the current time, so only the series name and the space after it are matched.
  EXPECT_THAT(text, HasSubstr("belvane_last_success_timestamp_seconds{type=\"update\"} "));
  EXPECT_THAT(
      text, ::testing::Not(HasSubstr("belvane_last_success_timestamp_seconds{type=\"rollback\"}")))
      << "no success yet";
}

// In the second case, 1000ms falls in le="1", 1001ms only from le="2", 4s from le="5", 600s from
// le="600", and 601s in +Inf alone. The counts are cumulative, hence 1, 2, 3, 3, 4, 5, and the sum
// is 1 + 1.001 + 4 + 600 + 601 = 1207.001.
TEST(TaskFigures, TaskDurationsFillTheHistogramsBuckets) {
  // Durations per type, and the cumulative count expected at each bound: an observation
  // equal to a bound belongs to it.
  struct Case {
    std::vector<std::chrono::milliseconds> updates, rollbacks;
    // The keys are the series name's ending with its labels; the common metric name is put in
    // front when they are looked up.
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
    // A new object for each case, since the counts only grow and would otherwise carry over.
    TaskMetrics m;
    const auto now = std::chrono::system_clock::now();
    // Outcomes alternate: the histogram holds failures as well as successes.
    bool ok = true;
    // The flag flips before it is passed, so the first task of a case fails, and the second loop
    // continues the alternation where this one stopped.
    for (auto d : c.updates) m.taskFinished("update", ok = !ok, d, now);
    for (auto d : c.rollbacks) m.taskFinished("rollback", ok = !ok, d, now);
    std::string text = served(m);
    for (const auto& [series, value] : c.expected) {
      // Compared with a tolerance because a sum such as 1207.001 has no exact binary form.
      EXPECT_NEAR(sample(text, "belvane_task_duration_seconds" + series), value, 1e-9)
          << series << "\n"
          << text;
    }
    for (const char* type : {"update", "rollback"}) {
      size_t buckets = 0;
      // Each find starts one character past the last match. Without the increment it would find
      // the same bucket forever.
      for (size_t at = 0; (at = text.find(std::string("_bucket{type=\"") + type + "\",le=", at)) !=
                          std::string::npos;
           ++at) {
        ++buckets;
      }
      // One bucket for each bound plus +Inf, also for a type without any observation. Taking the
      // size from the array keeps this right when bounds are added.
      EXPECT_EQ(buckets, std::size(kDurationBuckets) + 1) << type;
    }
    EXPECT_EQ(promtoolCheck(text).first, 0) << text;
  }
}

TEST(TaskFigures, TheRunningTaskAndTheLastOutcome) {
  using Clock = std::chrono::system_clock;
  // A fixed time makes the expected timestamps exact: t0 + 6s is served as 1700000006.
  const Clock::time_point t0{std::chrono::seconds(1'700'000'000)};
  // One object serves all the steps, so their order matters: each expectation includes what the
  // earlier steps left behind.
  TaskMetrics m;
  // Each step, then what the gauges say after it.
  struct Step {
    std::string what;
    std::function<void()> act;
    // The started columns hold -1 while no task of that type runs. The last one follows finished
    // tasks only: it stays 1 while the rollback runs after the failed update, and drops to 0 when
    // that rollback succeeds.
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
    std::string text = served(m);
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

TEST(TaskFigures, TheReleaseIsTheRecordsOrUnknown) {
  testing::TempDir dir;
  config cfg = defaultConfig();
  cfg.RunDirectory = dir.path();
  const server s(cfg);
  // One object has no source at all, the other has a source that finds no record yet; both must
  // report "unknown".
  TaskMetrics unset;
  TaskMetrics m;
  m.setReleaseSource(recordedRelease(s));
  const std::string unknown = "belvane_release_info{version=\"unknown\",previous=\"\"} 1\n";
  EXPECT_THAT(served(unset), HasSubstr(unknown)) << "no source";
  EXPECT_THAT(served(m), HasSubstr(unknown)) << "no record";
  ASSERT_TRUE(writeReleaseState(s, ReleaseState{"1.3.0", "1.2.0", "2026-12-16T21:45:10Z", ""}));
  // The same object now serves the new record, so the source is asked at each rendering and not
  // once when it is set.
  EXPECT_THAT(served(m),
              HasSubstr("belvane_release_info{version=\"1.3.0\",previous=\"1.2.0\"} 1\n"));
  testing::writeFile(appFiles(s).record, "not a record");
  // The release served a moment ago must not linger: once the record cannot be read, the answer
  // goes back to "unknown".
  EXPECT_THAT(served(m), HasSubstr(unknown)) << "an unreadable record";
}

}  // namespace
}  // namespace belvane
