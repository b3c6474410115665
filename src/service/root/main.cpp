// The process entry: the command line (--help, --version, or nothing), the one-instance
// lock, built-in configuration, working directories, the stacks, the route table, serving.
// Reads no file or environment of its own; once started, returns only by a fatal exit.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/access.hpp"
#include "base/build_info.hpp"
#include "base/fd_limit.hpp"
#include "base/fs.hpp"
#include "base/http_client.hpp"
#include "base/instance_lock.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "host/remedy.hpp"
#include "proxy/route_keeper.hpp"
#include "service/front/http_server.hpp"
#include "service/http/http.hpp"
#include "service/http/metrics.hpp"
#include "service/record/build_settings.hpp"
#include "service/record/config.hpp"
#include "service/record/server.hpp"
#include "service/root/api.hpp"
#include "service/root/notify.hpp"
#include "service/root/startup.hpp"
#include "stacks/stacks.hpp"
#include "tasks/task.hpp"
#include "tasks/task_metrics.hpp"
#include "tasks/update.hpp"

using namespace belvane;

namespace {

constexpr std::string_view kUsage = "usage: belvane [--help | --version]";

std::string versionText() {
  std::string key = build::kSupportKey;
  if (!key.empty() && key.back() == '\n') key.pop_back();
  return "belvane " + std::string(buildVersion()) + "\n" +
         "revision: " + std::string(buildRevision()) + "\n" +
         "release host: " + build::kReleaseHost + "\n" +
         "support key: " + (key.empty() ? "none" : key) + "\n" +
         "watch window: " + std::to_string(build::kWatchWindowSeconds) + "s\n" +
         "start budget: " + std::to_string(build::kStartBudgetSeconds) + "s\n";
}

std::string helpText() {
  return std::string(kUsage) +
         "\n\n"
         "The belvane control service. Started with no arguments (by systemd, as\n"
         "belvane.service), it brings the host's container stacks (proxy, database,\n" +
         std::string(kAppName) +
         ") into service, then serves the control API on :8088. One runs on a\n"
         "host: another exits at once, naming it, and changes nothing.\n"
         "\n"
         "  --help     show this help\n"
         "  --version  show the version, the commit and the deployment settings built in\n";
}

// For a command line that asks for no start (--help, --version, a wrong one): its answer
// printed, the exit status. Nothing for an empty one. Touches nothing on the host.
std::optional<int> answerArguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "--version")) {
    std::string text = arg == "--help" ? helpText() : versionText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::string wrong = argc == 2 ? "unknown argument " + quote(arg)
                                : std::to_string(argc - 1) + " arguments, at most one is read";
  std::fprintf(stderr, "belvane: %s (%s; with none, the service starts)\n", wrong.c_str(),
               kUsage.data());
  return 2;
}

// The one-instance lock, or a fatal exit naming the process that holds it.
InstanceLock lockInstance(const std::string& path) {
  Result<InstanceLock> lock = InstanceLock::take(path);
  if (lock) return std::move(*lock);
  std::string why;
  if (const LockHeld* held = lock.error().find<LockHeld>()) {
    std::string pid = held->pid > 0 ? std::to_string(held->pid) : "";
    why = "belvane already runs" + (pid.empty() ? "" : " as PID " + pid) + " (it holds " + path +
          "); this process exits and changes nothing: stop that one first (systemctl stop "
          "belvane" +
          (pid.empty() ? "" : ", or kill " + pid) + ")";
  } else {
    why = "cannot take the one-instance lock: " + lock.error().text() + "; the service needs " +
          path.substr(0, path.rfind('/')) + " writable (RuntimeDirectory=belvane in its unit)";
  }
  notifyStatus("start-up refused: " + why);
  fatal(why);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = answerArguments(argc, argv)) return *status;
  const auto started = std::chrono::steady_clock::now();
  config cfg = defaultConfig();
  cfg.serviceVersion = buildVersion();
  cfg.serviceRevision = buildRevision();
  // Before anything reads the journal, copies a key or runs a command; held until the exit.
  InstanceLock instance = lockInstance(cfg.instanceLockPath);

  // Before any thread exists.
  if (Status st = raiseOpenFileLimit(); !st) diagnosticLog("open-file limit: " + st.error().text());
  initHTTPClient();
  Metrics metrics;

  // Created without search permission on purpose; failures surface later where they matter.
  (void)mkdirAll(cfg.RunDirectory, 0600);
  (void)mkdirAll(cfg.DownloadDirectory, 0600);

  server s(std::move(cfg));

  // The control port stays closed until every stack is in service. Meanwhile each of the
  // start-up's log lines is what `systemctl status` shows.
  std::string stacks;
  for (std::string_view stack : stackNames)
    stacks += (stacks.empty() ? "" : ", ") + std::string(stack);
  notifyStatus("start-up: SSH keys, then the stacks " + stacks);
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
  metrics.add(buildInfo(std::string(buildVersion()), std::string(buildRevision())));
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
