// The built-in configuration of the service.
//
// The production binary always runs with defaultConfig(): nothing overrides it at run time.
// Tests build the service's parts with a modified copy, which is the only way the fixed paths
// and endpoints below ever change. Read-only once start-up has filled it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "service/record/app.hpp"
#include "service/record/build_settings.hpp"

namespace belvane {

struct config {
  std::string EdgeNet = "edge";
  std::string HTTPListen = ":8088";
  std::string RunDirectory = appDataPath("run");
  std::string DownloadDirectory = appDataPath("dl");
  std::chrono::nanoseconds CmdTimeout = std::chrono::minutes(5);
  std::string HealthURL = "http://127.0.0.1:" + std::to_string(kUpstreamPort) + "/healthz";
  std::chrono::nanoseconds HealthWait = std::chrono::milliseconds(500);
  int64_t HealthRetries = 10;
  // The port readiness asks the application on; tests point it at a stand-in.
  uint16_t UpstreamPort = kUpstreamPort;
  // How long a new container without a Docker health check has to answer after its start; one
  // with a health check takes Docker's own time, within CmdTimeout.
  std::chrono::nanoseconds startBudget = std::chrono::seconds(build::kStartBudgetSeconds);
  // The longest wait for one answer of a container to a readiness or watch request.
  std::chrono::nanoseconds answerTimeout = std::chrono::seconds(2);
  // One authorized-keys line ending in a newline, or empty when the build configured none.
  std::string SupportKey;

  // Fixed endpoints and paths of the host, kept here so tests can point them elsewhere.
  std::string releaseBase;  // https://HOST/dist/releases/zomrik/corvale, no trailing slash
  std::string caddyDialURL = build::kProxyDialURL;
  // A download during which no byte arrives for this long fails.
  std::chrono::nanoseconds downloadStallLimit = std::chrono::seconds(30);
  // The longest wait for one reply of the proxy's admin API.
  std::chrono::nanoseconds proxyAdminTimeout = std::chrono::seconds(30);
  // How long a switch waits for the old upstream's requests in flight to finish.
  std::chrono::nanoseconds drainLimit = std::chrono::seconds(30);
  // How long after a switch the old stack stays up, warm, while the new container is watched:
  // one that exits, restarts, turns unhealthy or fails watchFailures answers in a row within
  // it sends the proxy back. 0: no watch.
  std::chrono::nanoseconds watchWindow = std::chrono::seconds(build::kWatchWindowSeconds);
  int64_t watchFailures = 3;
  // How often, while no update runs, the proxy's route is read and put right if it is wrong.
  std::chrono::nanoseconds routeCheckEvery = std::chrono::seconds(3);
  // Finished updates and rollbacks, in the service's data directory.
  std::string historyPath = appDataPath("history.jsonl");
  std::string metadataKeysPath = "/run/config/ssh/authorized_keys";
  std::string overlayKeysPath = "/data/ssh/authorized_keys";
  // Held by the running service for its whole life: a second process on the host refuses to
  // start. In the run-time directory, so that no reboot leaves it behind.
  std::string instanceLockPath = "/run/belvane/belvane.pid";

  // This binary's build, which the release route shows: filled in by the process entry.
  std::string serviceVersion = "unknown";
  std::string serviceRevision = "unknown";
};

// The configuration of this build: the defaults above with the build-time release host and
// support key filled in.
config defaultConfig();

}  // namespace belvane
