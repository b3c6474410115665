// Tasks: long-running work started by a request (the application update), tracked in an
// in-memory table until the caller acknowledges its outcome.
//
// The table and the Status and Err of every Task are guarded by the table's `mu`. Every
// operation below that touches them says whether it takes `mu` itself or needs the caller to
// hold it. Tasks are never written to disk.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/task_id.hpp"
#include "service/http/http.hpp"

namespace belvane {

using TaskStatus = std::string;
using TaskType = std::string;

inline const TaskStatus TaskRunning = "running";
inline const TaskStatus TaskSuccess = "success";
inline const TaskStatus TaskError = "error";
inline const TaskType TaskUpdate = "update";
inline const TaskType TaskRollback = "rollback";

// One task. ID and Ttype never change; Status and Err are read and written with `mu` held.
// Status moves once, from "running" to "success" or "error".
struct Task {
  TaskID ID{};
  TaskStatus Status = TaskRunning;
  TaskType Ttype;
  std::optional<Error> Err;  // set exactly when Status is "error"

  void SetFailed(Error err);
  void SetSuccess();
};

// The task table `tasks` and the two task routes. It owns every Task; a worker may hold a
// reference to its own Task beyond that. Not copyable; it must outlive every handler call.
class taskTable {
 public:
  explicit taskTable(RandomSource random = systemRandom) : random_(std::move(random)) {}
  taskTable(const taskTable&) = delete;
  taskTable& operator=(const taskTable&) = delete;

  // Creates a "running" task of `type` with a fresh ID and enters it into the table. Fails,
  // creating nothing, when the random source fails. The caller holds `mu`.
  Result<std::shared_ptr<Task>> NewTask(TaskType type);

  // The task with that ID, or null. The caller holds `mu`.
  std::shared_ptr<Task> find(const TaskID& id) const;
  // The number of tasks in the table. The caller holds `mu`.
  size_t size() const { return tasks_.size(); }
  // Takes a task out of the table again. The caller holds `mu`.
  void erase(const TaskID& id) { tasks_.erase(id); }

  // GET /belvane/task_status?task_id=ID: {"task_error"?, "task_status", "task_type"}.
  // Takes `mu` for the look-up.
  Result<JSONValue> taskStatus(Response& w, const Request& r);
  // POST /belvane/task_ack?task_id=ID: removes a finished task. Takes `mu` for the look-up.
  Result<JSONValue> taskAck(Response& w, const Request& r);

  // Guards the table and every task in it, and the update worker's queue (update.hpp).
  std::mutex mu;

 private:
  RandomSource random_;
  std::map<TaskID, std::shared_ptr<Task>> tasks_;  // guarded by mu
};

}  // namespace belvane
