// The background update of the application stack "quorbin" to a given release version:
// new stack up beside the old one, proxy switched to it, old stack down, new file active.
//
// Every accepted update gets a worker thread of its own. Updates share the parked file, the
// active compose file and the compose project, so the workers take turns: each holds a ticket
// drawn under `mu` when its request was accepted and runs only when that ticket is served, so
// updates run one at a time in the order they were accepted. The turn state is guarded by the
// server's `mu`; a worker holds `mu` only to wait for its turn and to record an outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "service/http/http.hpp"
#include "service/http/metrics.hpp"
#include "service/record/server.hpp"
#include "tasks/history.hpp"
#include "tasks/task.hpp"

namespace belvane {

// Whether `version` may name a release: non-empty, no "/", not "." or "..", no NUL byte.
bool validVersion(std::string_view version);

// Owns the update workers. Destroying it drops updates that have not started, and waits for
// the one in progress and for every worker to finish; the process itself never does that,
// tests do.
class updater {
 public:
  // `metrics`, when given, hears of every finished update and rollback. `routed` is the
  // upstream ("ID:PORT") the proxy was routed to before the first update, if known.
  updater(server& s, taskTable& tasks, Metrics* metrics = nullptr, std::string routed = "");
  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;
  ~updater();

  // POST /belvane/quorbin/update?version=V: queues the update and replies {"task_id": ID}
  // at once. Holds `mu` throughout and never waits on the network or a child. A bad version
  // fails with "invalid version parameter" and creates no task.
  Result<JSONValue> handleUpdate(Response& w, const Request& r);

  // POST /belvane/quorbin/rollback: queues a rollback to the kept previous release, in turn
  // with the updates, and replies {"task_id": ID}; "no previous release to roll back to" when
  // none is kept.
  Result<JSONValue> handleRollback(Response& w, const Request& r);

  // GET /belvane/quorbin/release: {"version", "previous", "installed_at"} of the active
  // release; version "unknown" when nothing has recorded it.
  Result<JSONValue> handleRelease(Response& w, const Request& r);

  // GET /belvane/quorbin/history: the finished updates and rollbacks, newest first.
  Result<JSONValue> handleHistory(Response& w, const Request& r);

  // The upstream ("ID:PORT") the proxy should route alone now: the container last routed by an
  // update, its undo, or the start-up. None while an update or rollback is queued or running,
  // or before anything was routed. Takes `mu`.
  std::optional<std::string> steadyUpstream() const;

 private:
  Result<JSONValue> accept(const TaskType& type, std::string version);  // with `mu` held
  void work(uint64_t ticket, std::shared_ptr<Task> task, std::string version);
  // Runs the update steps for `task` and records the outcome on it. Called without `mu`.
  void updateTask(const std::shared_ptr<Task>& task, const std::string& version);
  // The same steps from the kept previous compose file instead of a download.
  void rollbackTask(const std::shared_ptr<Task>& task);
  // From `file` in the download directory: up, readiness, switch, tear-down, install; a failure
  // is undone and returned.
  Status rollout(const std::string& file, const std::string& version);
  // Records the outcome in the metrics and the history, then on the task.
  void finish(Task& task, const std::string& version, std::chrono::system_clock::time_point started,
              const Status& outcome);

  server& s_;
  taskTable& tasks_;
  Metrics* const metrics_;
  historyLog history_;
  uint64_t nextTicket_ = 0;     // guarded by s_.mu
  uint64_t serving_ = 0;        // guarded by s_.mu
  size_t live_ = 0;             // workers not yet finished; guarded by s_.mu
  bool stopping_ = false;       // guarded by s_.mu
  std::string routed_;          // the last upstream routed, "" for none; guarded by s_.mu
  std::condition_variable cv_;  // waited on with s_.mu
};

}  // namespace belvane
