#include "tasks/api.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/router.hpp"
#include "tasks/routes.hpp"

namespace belvane {

Handler controlAPI(taskTable& tasks, updater& updates, accessRoutes& access, Metrics& metrics) {
  // Handlers run on the HTTP server's event loop, one request at a time for every connection:
  // a handler must never wait on the network or a child process. A route that must block
  // hands its work to a thread and answers at once (as the update does).
  Router router;
  router.handle("/belvane/healthz", handleHealthz);
  addTaskRoutes(router, tasks, updates);
  router.handle("/belvane/grant_access", wrapPOST(access.grantHandler()));
  router.handle("/belvane/remove_access", wrapPOST(access.removeHandler()));
  router.handle("/belvane/metrics", metricsHandler(metrics));

  std::vector<std::string> paths = router.paths();
  Handler counted =
      countRequests(metrics, std::set<std::string>(paths.begin(), paths.end()), std::move(router));
  return logMiddleware(std::move(counted));
}

}  // namespace belvane
