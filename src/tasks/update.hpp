// The background update of the application stack "quorbin" to a given release version:
// new stack up beside the old one, proxy switched to it, old stack down, new file active.
//
// Updates share the parked file, the active compose file and the compose project, so they run
// one at a time on a single worker thread, in the order their requests were accepted (the
// order of handleUpdate calls under `mu`). The queue is guarded by the server's `mu`; the
// worker holds `mu` only to take the next job and to record an outcome.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "service/http.hpp"
#include "service/server.hpp"
#include "tasks/task.hpp"

namespace belvane {

// Whether `version` may name a release: non-empty, no "/", not "." or "..", no NUL byte.
bool validVersion(std::string_view version);

// Owns the update worker. Destroying it drops updates that have not started, waits for the
// one in progress and joins the worker; the process itself never does that, tests do.
class updater {
 public:
  updater(server& s, taskTable& tasks) : s_(s), tasks_(tasks) {}
  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;
  ~updater();

  // POST /belvane/quorbin/update?version=V: queues the update and replies {"task_id": ID}
  // at once. Holds `mu` throughout and never waits on the network or a child. A bad version
  // fails with "invalid version parameter" and creates no task.
  Result<JSONValue> handleUpdate(Response& w, const Request& r);

  // Runs the update steps for `task` and records the outcome on it. Called without `mu`.
  void updateTask(const std::shared_ptr<Task>& task, const std::string& version);

 private:
  struct job {
    std::shared_ptr<Task> task;
    std::string version;
  };
  void run();
  void fail(Task& task, Error err);

  server& s_;
  taskTable& tasks_;
  std::deque<job> pending_;     // guarded by s_.mu
  bool stopping_ = false;       // guarded by s_.mu
  std::condition_variable cv_;  // waited on with s_.mu
  std::thread worker_;          // started by the first accepted update
};

}  // namespace belvane
