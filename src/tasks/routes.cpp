/*
 * Connects the URL paths to the task table and the updater, with the reads behind GET and the
 * calls that start a change or remove a task behind POST.
 */
#include "tasks/routes.hpp"

namespace belvane {

// The lambdas capture both objects by reference and hold no state of their own, so each request
// acts on the same live table and updater that the caller passed in.
void addTaskRoutes(Router& router, taskTable& tasks, updater& updates) {
  router.handle("/belvane/task_status", wrapGET([&tasks](Response& w, const Request& r) {
                  return tasks.taskStatus(w, r);
                }));
  router.handle("/belvane/task_ack",
                wrapPOST([&tasks](Response& w, const Request& r) { return tasks.taskAck(w, r); }));
  router.handle("/belvane/quorbin/update", wrapPOST([&updates](Response& w, const Request& r) {
                  return updates.handleUpdate(w, r);
                }));
  router.handle("/belvane/quorbin/rollback", wrapPOST([&updates](Response& w, const Request& r) {
                  return updates.handleRollback(w, r);
                }));
  router.handle("/belvane/quorbin/release", wrapGET([&updates](Response& w, const Request& r) {
                  return updates.handleRelease(w, r);
                }));
  router.handle("/belvane/quorbin/history", wrapGET([&updates](Response& w, const Request& r) {
                  return updates.handleHistory(w, r);
                }));
}

}  // namespace belvane
