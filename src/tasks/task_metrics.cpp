/*
 * Accumulates the outcome and timing of updates and rollbacks and renders them, with the active
 * release, as Prometheus text. A start marks its type as running; the matching finish clears that
 * mark and updates the counters, last-run figures and histogram under one lock, so a scrape sees a
 * finish whole or not at all. Rendering works on copies taken under the same lock. The release is
 * not stored here: its source is asked on each scrape.
 */
#include "tasks/task_metrics.hpp"

#include "release/release_state.hpp"
#include "service/http/metrics.hpp"

namespace belvane {

namespace {

double unixNow(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Both types are always listed, so that rates and alerts see a series from the first scrape.
constexpr const char* kTypes[] = {"update", "rollback"};

}  // namespace

void TaskMetrics::taskStarted(std::string_view type, std::chrono::system_clock::time_point start) {
  std::lock_guard lock(mu_);
  // One start time is kept per type, so a second start of the same type before its finish
  // overwrites the first.
  running_[std::string(type)] = unixNow(start);
}

void TaskMetrics::taskFinished(std::string_view type, bool success, std::chrono::nanoseconds took,
                               std::chrono::system_clock::time_point end) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::lock_guard lock(mu_);
  ++tasks_[{std::string(type), success ? "success" : "error"}];
  Last& l = last_[std::string(type)];
  l.seconds = seconds;
  // A failure leaves the time of the last success as it was, though it does replace the last
  // duration.
  if (success) l.successAt = unixNow(end);
  Durations& d = durations_[std::string(type)];
  // The first finish of a type creates eleven zeroed slots, one per bound and one for +Inf; later
  // calls change nothing.
  d.counts.resize(std::size(kDurationBuckets) + 1);
  // Upper bounds are inclusive: 5 s stops at slot 2 (bound 5), 5.1 s goes to slot 3 (bound 10),
  // and 700 s passes all ten bounds into the +Inf slot.
  size_t i = 0;
  while (i < std::size(kDurationBuckets) && seconds > kDurationBuckets[i]) ++i;
  ++d.counts[i];
  d.sum += seconds;
  ++d.total;
  running_.erase(std::string(type));
  lastFailed_ = !success;
}

void TaskMetrics::setReleaseSource(ReleaseSource source) {
  release_ = std::move(source);
}

void TaskMetrics::collect(std::string& out) const {
  decltype(tasks_) tasks;
  decltype(last_) last;
  decltype(durations_) durations;
  decltype(running_) running;
  bool lastFailed = false;
  {
    // The release source is called after this block, so a slow one cannot hold up a task reporting
    // its start or finish.
    std::lock_guard lock(mu_);
    tasks = tasks_;
    last = last_;
    durations = durations_;
    running = running_;
    lastFailed = lastFailed_;
  }
  promFamily(out, "belvane_tasks_total", "counter",
             "Finished updates and rollbacks, by type and outcome.");
  for (const char* type : kTypes) {
    for (const char* outcome : {"success", "error"}) {
      auto it = tasks.find({type, outcome});
      out += std::string("belvane_tasks_total{type=\"") + type + "\",outcome=\"" + outcome +
             "\"} " + std::to_string(it == tasks.end() ? 0 : it->second) + "\n";
    }
  }
  promFamily(out, "belvane_last_task_duration_seconds", "gauge",
             "How long the last finished update or rollback took.");
  for (const auto& [type, l] : last) {
    out += "belvane_last_task_duration_seconds{type=\"" + promLabel(type) + "\"} " +
           promNumber(l.seconds) + "\n";
  }
  promFamily(out, "belvane_last_success_timestamp_seconds", "gauge",
             "When the last successful update or rollback ended, as Unix time.");
  for (const auto& [type, l] : last) {
    // A type that has only failed gets no line, since a zero would read as a success in 1970.
    if (l.successAt > 0) {
      out += "belvane_last_success_timestamp_seconds{type=\"" + promLabel(type) + "\"} " +
             promNumber(l.successAt) + "\n";
    }
  }
  promFamily(out, "belvane_release_info", "gauge", "The active application release.");
  std::optional<std::pair<std::string, std::string>> rel;
  if (release_) rel = release_();
  // The facts are in the labels and the value is constantly 1; without a release the version reads
  // "unknown" and the previous one is empty.
  out += "belvane_release_info{version=\"" + promLabel(rel ? rel->first : "unknown") +
         "\",previous=\"" + promLabel(rel ? rel->second : "") + "\"} 1\n";

  promFamily(out, "belvane_task_duration_seconds", "histogram",
             "How long finished updates and rollbacks took.");
  for (const char* type : kTypes) {
    auto it = durations.find(type);
    const Durations none;
    // A type with no finished task borrows the empty figures, whose counts vector has no slots;
    // the size check in the loop below then yields zeros.
    const Durations& d = it == durations.end() ? none : it->second;
    const std::string label = std::string("type=\"") + type + "\"";
    uint64_t below = 0;
    for (size_t i = 0; i <= std::size(kDurationBuckets); ++i) {
      // Slots are stored separately but exposed cumulatively: counts 0, 2, 1 come out as 0, 2, 3,
      // and the +Inf line equals the total.
      below += i < d.counts.size() ? d.counts[i] : 0;
      const std::string le =
          i < std::size(kDurationBuckets) ? promNumber(kDurationBuckets[i]) : "+Inf";
      out += "belvane_task_duration_seconds_bucket{" + label + ",le=\"" + le + "\"} " +
             std::to_string(below) + "\n";
    }
    out += "belvane_task_duration_seconds_sum{" + label + "} " + promNumber(d.sum) + "\n";
    out += "belvane_task_duration_seconds_count{" + label + "} " + std::to_string(d.total) + "\n";
  }
  promFamily(out, "belvane_task_running", "gauge",
             "1 while an update or rollback runs (a queued one does not count yet), else 0.");
  for (const char* type : kTypes) {
    out += std::string("belvane_task_running{type=\"") + type + "\"} " +
           (running.count(type) ? "1" : "0") + "\n";
  }
  promFamily(out, "belvane_task_started_timestamp_seconds", "gauge",
             "When the update or rollback running now began, as Unix time; absent when none runs.");
  for (const auto& [type, at] : running) {
    out += "belvane_task_started_timestamp_seconds{type=\"" + promLabel(type) + "\"} " +
           promNumber(at) + "\n";
  }
  promFamily(out, "belvane_last_task_failed", "gauge",
             "1 when the update or rollback that finished last ended in error, else 0.");
  out += std::string("belvane_last_task_failed ") + (lastFailed ? "1" : "0") + "\n";
}

TaskMetrics::ReleaseSource recordedRelease(const server& s) {
  return [&s]() -> std::optional<std::pair<std::string, std::string>> {
    Result<std::optional<ReleaseState>> st = readReleaseState(s);
    // A failed read and an absent record both end as none, which a scrape shows as "unknown".
    if (!st || !*st) return std::nullopt;
    return std::pair((*st)->version, (*st)->previous);
  };
}

}  // namespace belvane
