// The background update of the application stack (kAppName) to a given release version, and the
// rollback to the release before it: new stack up beside the old one, proxy switched to it, old
// stack down, new file active. Each change is a transaction: every step that changes the host
// records what undoes it, a failure undoes them in reverse order without ever taking down the
// last thing that can serve, and a journal lets the next start-up finish or undo a change that
// a crash interrupted (see recovery.hpp).
//
// Changes share the parked file, the active compose file and the compose project, so one worker
// thread runs them one at a time in the order they were accepted, from a bounded queue (as
// leveldb's writers queue: waiting changes are entries, not threads). The queue and the worker's
// state are guarded by the task table's `mu`; a change runs without it and takes it only to record
// its outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "release/app_files.hpp"
#include "service/http/http.hpp"
#include "service/record/server.hpp"
#include "tasks/history.hpp"
#include "tasks/journal.hpp"
#include "tasks/task.hpp"
#include "tasks/task_metrics.hpp"

namespace belvane {

// How many accepted changes may wait for their turn; one more is refused.
inline constexpr size_t kMaxQueuedChanges = 100;
// The longest error text a task or the history keeps; the rest is cut with a marker.
inline constexpr size_t kMaxErrorText = 64 << 10;

// Whether `version` may name a release: non-empty, no "/", not "." or "..", no NUL byte, and
// short enough that its download file name fits in one file name.
bool validVersion(std::string_view version);

// `text` cut to kMaxErrorText bytes (at a UTF-8 boundary) with "\n... (cut: N bytes more)".
std::string cutErrorText(std::string text);

// The active file's release as an install finds it: its record's version and previous ("" when
// there is no record) and the file's contentDigest ("" when it cannot be read).
struct ReplacedRelease {
  std::string version;
  std::string digest;
  std::string previous;
};
// What an install does with the release it replaces.
struct PreviousRelease {
  bool keep = false;     // the replaced file becomes the kept previous file
  std::string previous;  // what the new record names as the release before it
};
// The kept previous release changes only when the release being replaced (none: no active file)
// is another one than `version` with file digest `digest`, by name and by bytes; it is then named
// by its record's version ("unknown" when it has none). Otherwise the record's previous stays.
PreviousRelease previousRelease(const std::optional<ReplacedRelease>& replaced,
                                std::string_view version, std::string_view digest);

// Owns the update worker. Destroying it drops changes that have not started, and waits for the
// one in progress; the process itself never does that, tests do.
class updater {
 public:
  // `metrics`, when given, hears of every finished update and rollback.
  updater(server& s, taskTable& tasks, TaskMetrics* metrics = nullptr);
  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;
  ~updater();

  // POST /belvane/quorbin/update?version=V: queues the update and replies {"task_id": ID}
  // at once. Holds `mu` throughout and never waits on the network or a child. A bad version
  // fails with "invalid version parameter", a full queue with "too many updates waiting: 100
  // are queued"; neither creates a task.
  Result<JSONValue> handleUpdate(Response& w, const Request& r);

  // POST /belvane/quorbin/rollback: queues a rollback to the kept previous release, in turn
  // with the updates, and replies {"task_id": ID}; "no previous release to roll back to" when
  // none is kept.
  Result<JSONValue> handleRollback(Response& w, const Request& r);

  // GET /belvane/quorbin/release: {"version", "previous", "installed_at"} of the active
  // release, version "unknown" when nothing has recorded it; and the service's own build,
  // "service_version" and "service_revision".
  Result<JSONValue> handleRelease(Response& w, const Request& r);

  // GET /belvane/quorbin/history: the finished updates and rollbacks, newest first.
  Result<JSONValue> handleHistory(Response& w, const Request& r);

  // The container the proxy was last routed to, as "ID:PORT", while no change is queued or
  // running; none otherwise or before anything was routed. Takes `mu`.
  std::optional<std::string> steadyUpstream();
  // Tells which container the start-up routed the proxy to. Takes `mu`.
  void setRouted(std::string container);

 private:
  struct Job {
    std::shared_ptr<Task> task;
    std::string version;
  };

  Result<JSONValue> accept(const TaskType& type, std::string version);  // with `mu` held
  void work();  // the worker thread: runs queued changes until none is left
  // Runs the update steps for `task` and records the outcome on it. Called without `mu`.
  void updateTask(const std::shared_ptr<Task>& task, const std::string& version);
  // The same steps from the kept previous compose file instead of a download.
  void rollbackTask(const std::shared_ptr<Task>& task);
  // Puts the new compose file in place at the path it is given; fails with the task's error.
  using Fetch = std::function<Status(const std::string& file)>;
  // What updates and rollbacks share: the journal begun, the new file fetched into `file`, the
  // change run, what it leaves routed and active kept, and its outcome recorded on `task`.
  void runChange(Task& task, const std::string& version, std::string file,
                 std::chrono::system_clock::time_point started, const Fetch& fetch);
  // Records the outcome in the metrics and the history, then on the task.
  void finish(Task& task, const std::string& version, std::chrono::system_clock::time_point started,
              const Status& outcome);

  server& s_;
  taskTable& tasks_;
  TaskMetrics* const metrics_;
  const AppFiles app_;
  historyLog history_;
  std::deque<Job> queue_;  // guarded by tasks_.mu
  bool working_ = false;   // the worker thread runs; guarded by tasks_.mu
  bool stopping_ = false;  // guarded by tasks_.mu
  std::string routed_;     // guarded by tasks_.mu
  // The active file's container as the last change or the start-up left it, "" when not
  // known; guarded by tasks_.mu.
  std::string activeContainer_;
  std::condition_variable idle_;  // waited on with tasks_.mu
};

}  // namespace belvane
