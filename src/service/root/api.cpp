#include "service/root/api.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace belvane {

Router routeTable(taskTable& tasks, updater& updates, accessRoutes& access, Metrics& metrics) {
  // Handlers run on the HTTP server's event loop, one request at a time for every connection:
  // a handler must never wait on the network or a child process. A route that must block
  // hands its work to a thread and answers at once (as the update does).
  Router router;
  router.handle("/belvane/healthz", handleHealthz);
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
  router.handle("/belvane/grant_access", wrapPOST([&access](Response& w, const Request& r) {
                  return access.handleSetAccess(w, r, true);
                }));
  router.handle("/belvane/remove_access", wrapPOST([&access](Response& w, const Request& r) {
                  return access.handleSetAccess(w, r, false);
                }));
  router.handle("/belvane/metrics", metricsHandler(metrics));
  return router;
}

Handler controlAPI(taskTable& tasks, updater& updates, accessRoutes& access, Metrics& metrics) {
  Router router = routeTable(tasks, updates, access, metrics);
  std::vector<std::string> paths = router.paths();
  Handler counted =
      countRequests(metrics, std::set<std::string>(paths.begin(), paths.end()), std::move(router));
  return logMiddleware(std::move(counted));
}

}  // namespace belvane
