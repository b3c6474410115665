// The task and update routes of the control API, for the start-up route table.
#pragma once

#include "service/router.hpp"
#include "tasks/task.hpp"
#include "tasks/update.hpp"

namespace belvane {

// Registers, in this order, "/belvane/task_status" (GET), "/belvane/task_ack" (POST),
// "/belvane/quorbin/update" (POST), "/belvane/quorbin/rollback" (POST),
// "/belvane/quorbin/release" (GET) and "/belvane/quorbin/history" (GET). `tasks` and `updates` must
// outlive `router`'s use.
void addTaskRoutes(Router& router, taskTable& tasks, updater& updates);

}  // namespace belvane
