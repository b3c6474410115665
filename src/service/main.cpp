// The process entry: built-in configuration, working directories, the stacks, the route
// table, serving. Reads no command line, file or environment; returns only by a fatal exit.
#include <malloc.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "access/access.hpp"
#include "base/fd_limit.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "compose/bootstrap.hpp"
#include "compose/http_client.hpp"
#include "compose/release_state.hpp"
#include "service/config.hpp"
#include "service/http.hpp"
#include "service/http_server.hpp"
#include "service/metrics.hpp"
#include "service/router.hpp"
#include "service/server.hpp"
#include "tasks/routes.hpp"
#include "tasks/task.hpp"
#include "tasks/update.hpp"

using namespace belvane;

int main() {
  const auto started = std::chrono::steady_clock::now();
  // Before any thread exists.
  if (Status st = raiseOpenFileLimit(); !st) diagnosticLog("open-file limit: " + st.error().text());
  initHTTPClient();
  Metrics metrics;

  config cfg = defaultConfig();

  // Created without search permission on purpose; failures surface later where they matter.
  (void)mkdirAll(cfg.RunDirectory, 0600);
  (void)mkdirAll(cfg.DownloadDirectory, 0600);

  server s(std::move(cfg));

  // The control port stays closed until every stack is in service.
  if (Status st = bootstrap(s); !st) fatal(st.error().text());
  metrics.setStartupDuration(std::chrono::steady_clock::now() - started);
  metrics.setReleaseSource([&s]() -> std::optional<std::pair<std::string, std::string>> {
    Result<std::optional<ReleaseState>> st = readReleaseState(s);
    if (!st || !*st) return std::nullopt;
    return std::pair((*st)->version, (*st)->previous);
  });
  // The bootstrap's downloads, TLS sessions and command output are freed by now; give the
  // pages back rather than keep them for a service that mostly waits.
  malloc_trim(0);

  taskTable tasks(s);
  updater updates(s, tasks, &metrics);
  accessRoutes access(s);

  // Handlers run on the HTTP server's event loop, one request at a time for every connection:
  // a handler must never wait on the network or a child process. A route that must block
  // hands its work to a thread and answers at once (as the update does).
  Router router;
  router.handle("/belvane/healthz", handleHealthz);
  addTaskRoutes(router, tasks, updates);
  router.handle("/belvane/grant_access", wrapPOST(access.grantHandler()));
  router.handle("/belvane/remove_access", wrapPOST(access.removeHandler()));
  router.handle("/belvane/metrics", metricsHandler(metrics));

  // Logged before binding, so the line shows even when the address is taken.
  serviceLog("listening on " + s.cfg.HTTPListen);
  auto listener = HTTPServer::listen(s.cfg.HTTPListen);
  if (!listener) fatal(listener.error().text());
  std::vector<std::string> paths = router.paths();
  Handler counted =
      countRequests(metrics, std::set<std::string>(paths.begin(), paths.end()), std::move(router));
  auto served = listener->serve(logMiddleware(std::move(counted)));
  fatal(served ? "http: server closed" : served.error().text());
}
