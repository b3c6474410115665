// The process entry: built-in configuration, working directories, the stacks, the route
// table, serving. Reads no command line, file or environment; returns only by a fatal exit.
#include <malloc.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/access.hpp"
#include "base/fd_limit.hpp"
#include "base/fs.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "compose/remedy.hpp"
#include "compose/route_keeper.hpp"
#include "service/front/http_server.hpp"
#include "service/http/http.hpp"
#include "service/http/metrics.hpp"
#include "service/record/config.hpp"
#include "service/record/server.hpp"
#include "service/root/api.hpp"
#include "service/root/notify.hpp"
#include "service/root/startup.hpp"
#include "tasks/task.hpp"
#include "tasks/task_metrics.hpp"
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

  // The control port stays closed until every stack is in service. Meanwhile each of the
  // start-up's log lines is what `systemctl status` shows.
  notifyStatus("start-up: SSH keys, then the stacks proxy, database, quorbin");
  setServiceLogTap([](std::string_view line) { notifyStatus("start-up: " + std::string(line)); });
  Result<std::string> routed = startUp(s);
  if (!routed) {
    setServiceLogTap(nullptr);
    notifyStatus("start-up failed: " + routed.error().text());
    // The failure exactly as its operation built it; what the host needs on a line after it.
    std::optional<std::string> remedy = hostRemedy(routed.error().text());
    if (!remedy) fatal(routed.error().text());
    diagnosticLog(routed.error().text());
    fatal(*remedy);
  }
  setServiceLogTap(nullptr);
  metrics.setStartupDuration(std::chrono::steady_clock::now() - started);
  // The bootstrap's downloads, TLS sessions and command output are freed by now; give the
  // pages back rather than keep them for a service that mostly waits.
  malloc_trim(0);

  taskTable tasks;
  TaskMetrics taskMetrics;
  taskMetrics.setReleaseSource(recordedRelease(s));
  updater updates(s, tasks, &taskMetrics);
  // The container the bootstrap has just routed: the route keeper's first expected upstream.
  updates.setRouted(*routed);
  routeKeeper keeper(s, [&updates] { return updates.steadyUpstream(); });
  accessRoutes access(s);
  // Each layer's figures after the HTTP layer's own.
  metrics.add([&taskMetrics](std::string& out) { taskMetrics.collect(out); });
  metrics.add([&keeper](std::string& out) { keeper.collect(out); });
  metrics.add([&access](std::string& out) { access.collect(out); });

  Handler api = controlAPI(tasks, updates, access, metrics);

  // Logged before binding, so the line shows even when the address is taken.
  serviceLog("listening on " + s.cfg.HTTPListen);
  auto listener = HTTPServer::listen(s.cfg.HTTPListen);
  if (!listener) fatal(listener.error().text());
  // Listening: connections are queued from here on, so units ordered after this one find
  // the port open.
  notifyReady("serving the control API on " + s.cfg.HTTPListen);
  auto served = listener->serve(std::move(api));
  fatal(served ? "http: server closed" : served.error().text());
}
