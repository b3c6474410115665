// The service's figures for monitoring, served in the Prometheus text format: requests by route
// and status, updates and rollbacks by outcome, the last one's duration, the time of the last
// success, the start-up's duration, the active release, the durations of every update and
// rollback as a histogram, the one running now and since when, and the process figures.
//
// Safe for concurrent use from every thread: one lock guards the figures, held only to count
// or to copy them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http/http.hpp"

namespace belvane {

// Upper bounds, in seconds, of the task duration histogram: a deploy takes seconds to minutes,
// and the readiness wait alone may take up to five.
inline constexpr double kDurationBuckets[] = {1, 2, 5, 10, 20, 30, 60, 120, 300, 600};

class Metrics {
 public:
  // The active release's version and the one before it, or none when unknown.
  using ReleaseSource = std::function<std::optional<std::pair<std::string, std::string>>()>;

  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void countRequest(std::string_view route, int status);
  // An update or rollback (`type`) has begun to run at `start` (not merely been queued).
  void taskStarted(std::string_view type, std::chrono::system_clock::time_point start);
  // A finished update or rollback (`type`), ending at `end` after `took`; it runs no more.
  void taskFinished(std::string_view type, bool success, std::chrono::nanoseconds took,
                    std::chrono::system_clock::time_point end);
  void setStartupDuration(std::chrono::nanoseconds took);
  // The proxy's route was found wrong and routed back to the active container.
  void routeRepaired();
  // Set before serving; called on every scrape.
  void setReleaseSource(ReleaseSource source);

  // The whole exposition, each family with HELP and TYPE.
  std::string render() const;

 private:
  struct Last {
    double seconds = 0;
    double successAt = 0;  // Unix time; 0 before any success
  };
  // Durations of finished tasks: counts per upper bound of `kDurationBuckets`, then +Inf.
  struct Durations {
    std::vector<uint64_t> counts;
    double sum = 0;
    uint64_t total = 0;
  };

  static void renderTasks(std::string& out, const std::map<std::string, Durations>& durations,
                          const std::map<std::string, double>& running, bool lastFailed);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, uint64_t> requests_;       // guarded by mu_
  std::map<std::pair<std::string, std::string>, uint64_t> tasks_;  // guarded by mu_
  std::map<std::string, Last> last_;                               // guarded by mu_
  std::map<std::string, Durations> durations_;                     // guarded by mu_
  std::map<std::string, double> running_;  // type -> start as Unix time; guarded by mu_
  bool lastFailed_ = false;                // the last task to finish failed; guarded by mu_
  std::optional<double> startupSeconds_;   // guarded by mu_
  uint64_t routeRepairs_ = 0;              // guarded by mu_
  ReleaseSource release_;                  // set before serving
  const double startTime_;
};

// Counts every request `next` answers under its route: the path when it is one of `routes`,
// else "other" (unknown paths and redirects), so the label set stays small.
Handler countRequests(Metrics& m, std::set<std::string> routes, Handler next);

// GET /belvane/metrics: the exposition as "text/plain; version=0.0.4; charset=utf-8".
Handler metricsHandler(const Metrics& m);

// A Prometheus label value: backslash, double quote and newline escaped.
std::string promLabel(std::string_view value);

}  // namespace belvane
