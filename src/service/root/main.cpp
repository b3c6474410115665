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
#include "compose/bootstrap.hpp"
#include "compose/release_state.hpp"
#include "compose/route_keeper.hpp"
#include "service/front/http_server.hpp"
#include "service/http/http.hpp"
#include "service/http/metrics.hpp"
#include "service/record/config.hpp"
#include "service/record/server.hpp"
#include "service/root/api.hpp"
#include "service/root/notify.hpp"
#include "tasks/recovery.hpp"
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

  // The control port stays closed until every stack is in service. Meanwhile each of the
  // start-up's log lines is what `systemctl status` shows.
  notifyStatus("start-up: SSH keys, then the stacks proxy, database, quorbin");
  setServiceLogTap([](std::string_view line) { notifyStatus("start-up: " + std::string(line)); });
  // Before anything else: what a crash interrupted is settled first, then finished or undone
  // once every stack is in service (never before: the leftover may be what serves).
  std::optional<Journal> interrupted = startRecovery(s);
  Result<std::string> routed = bootstrap(s);
  if (!routed) {
    setServiceLogTap(nullptr);
    notifyStatus("start-up failed: " + routed.error().text());
    fatal(routed.error().text());
  }
  finishRecovery(s, interrupted, *routed);
  setServiceLogTap(nullptr);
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
  // The container the bootstrap has just routed: the route keeper's first expected upstream.
  updates.setRouted(*routed);
  routeKeeper keeper(
      s, [&updates] { return updates.steadyUpstream(); }, [&metrics] { metrics.routeRepaired(); });
  accessRoutes access(s);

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
