// The figures of updates and rollbacks for the metrics registry: finished ones by type and
// outcome, the last one's duration, the time of the last success, the durations of every one
// as a histogram, the one running now and since when, whether the last one failed, and the
// active release.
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/record/server.hpp"

namespace belvane {

// Upper bounds, in seconds, of the task duration histogram: a deploy takes seconds to minutes,
// and the readiness wait alone may take up to five.
inline constexpr double kDurationBuckets[] = {1, 2, 5, 10, 20, 30, 60, 120, 300, 600};

class TaskMetrics {
 public:
  // The active release's version and the one before it, or none when unknown.
  using ReleaseSource = std::function<std::optional<std::pair<std::string, std::string>>()>;

  TaskMetrics() = default;
  TaskMetrics(const TaskMetrics&) = delete;
  TaskMetrics& operator=(const TaskMetrics&) = delete;

  // An update or rollback (`type`) has begun to run at `start` (not merely been queued).
  void taskStarted(std::string_view type, std::chrono::system_clock::time_point start);
  // A finished update or rollback (`type`), ending at `end` after `took`; it runs no more.
  void taskFinished(std::string_view type, bool success, std::chrono::nanoseconds took,
                    std::chrono::system_clock::time_point end);
  // Set before serving; called on every scrape.
  void setReleaseSource(ReleaseSource source);

  // Appends the families, each with HELP and TYPE: the registry's collector.
  void collect(std::string& out) const;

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

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, uint64_t> tasks_;  // guarded by mu_
  std::map<std::string, Last> last_;                               // guarded by mu_
  std::map<std::string, Durations> durations_;                     // guarded by mu_
  std::map<std::string, double> running_;  // type -> start as Unix time; guarded by mu_
  bool lastFailed_ = false;                // the last task to finish failed; guarded by mu_
  ReleaseSource release_;                  // set before serving
};

// The release record's version and previous one, read at each call; none when it is missing
// or unreadable. `s` must outlive the source.
TaskMetrics::ReleaseSource recordedRelease(const server& s);

}  // namespace belvane
