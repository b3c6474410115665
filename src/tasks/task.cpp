/*
 * Creates tasks under random IDs and answers requests about them. A task enters the table as
 * running, its worker sets the outcome through the shared pointer, and an acknowledgement then
 * removes it. The two request handlers parse the ID before taking the lock, while the other
 * methods rely on the caller holding it.
 */
#include "tasks/task.hpp"

#include <mutex>

#include "base/quote.hpp"

namespace belvane {

namespace {

// The ID named by the request's "task_id", or the handlers' common refusal.
Result<TaskID> requestedID(const Request& r) {
  // A missing, empty or malformed ID gives the same error text, so callers cannot tell these cases
  // apart.
  std::optional<std::string> text = r.query("task_id");
  if (!text || text->empty()) return fail("invalid task_id parameter");
  std::optional<TaskID> id = parseTaskID(*text);
  if (!id) return fail("invalid task_id parameter");
  return *id;
}

Error unknownTask(const TaskID& id) {
  return Error("task " + quote(formatTaskID(id)) + " does not exist");
}

}  // namespace

void Task::SetFailed(Error err) {
  // Both fields change under one hold of the table's lock, so a status request cannot see the
  // error status without its text.
  Err = std::move(err);
  Status = TaskError;
}

void Task::SetSuccess() {
  Status = TaskSuccess;
}

Result<std::shared_ptr<Task>> taskTable::NewTask(TaskType type) {
  auto task = std::make_shared<Task>();
  if (Status st = random_(task->ID); !st) return fail(st.error());
  // Sets the version and variant bits of a random (version 4) UUID: a byte 6 of 0xff becomes 0x4f,
  // and a byte 8 of 0xff becomes 0xbf.
  task->ID[6] = static_cast<uint8_t>((task->ID[6] & 0x0f) | 0x40);
  task->ID[8] = static_cast<uint8_t>((task->ID[8] & 0x3f) | 0x80);
  task->Ttype = std::move(type);
  tasks_[task->ID] = task;
  return task;
}

std::shared_ptr<Task> taskTable::find(const TaskID& id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

Result<JSONValue> taskTable::taskStatus(Response&, const Request& r) {
  Result<TaskID> id = requestedID(r);
  if (!id) return fail(id.error());
  // Filled with copies under the lock, so the reply stays valid if the task is acknowledged right
  // afterwards.
  std::map<std::string, std::string> reply;
  {
    std::lock_guard lock(mu);
    std::shared_ptr<Task> task = find(*id);
    if (!task) return fail(unknownTask(*id));
    reply["task_status"] = task->Status;
    reply["task_type"] = task->Ttype;
    if (task->Status == TaskError) reply["task_error"] = task->Err ? task->Err->text() : "";
  }
  return reply;
}

Result<JSONValue> taskTable::taskAck(Response&, const Request& r) {
  Result<TaskID> id = requestedID(r);
  if (!id) return fail(id.error());
  {
    std::lock_guard lock(mu);
    auto it = tasks_.find(*id);
    if (it == tasks_.end()) return fail(unknownTask(*id));
    // Removing a running task would leave the caller no way to learn its outcome.
    if (it->second->Status == TaskRunning) return fail("cannot ack running task");
    tasks_.erase(it);
  }
  return JSONValue{};
}

}  // namespace belvane
