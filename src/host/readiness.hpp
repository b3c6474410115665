// Whether a freshly started container is fit to receive the proxy's traffic: Docker says it
// runs (or is healthy), and the application answers an HTTP request on UpstreamPort at its
// address on the network it shares with the proxy (EdgeNet), the way the proxy will reach it.
//
// State and address come from one `docker inspect --format kInspectFormat ID` per poll, run
// through runC under CmdTimeout; the service reaches the container's bridge address from the
// host's network namespace. Keeps no state; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "service/record/server.hpp"

namespace belvane {

// The format of the readiness inspect: the state and the networks as one JSON object.
inline constexpr std::string_view kInspectFormat =
    R"({"State":{{json .State}},"Networks":{{json .NetworkSettings.Networks}},)"
    R"("Restart":{{json .HostConfig.RestartPolicy.Name}}})";

struct ContainerState {
  std::string status;  // "created", "running", "restarting", "exited", ...
  bool running = false;
  bool restarting = false;
  int64_t exitCode = 0;
  std::optional<std::string> health;  // "starting", "healthy", "unhealthy"; none without a check
  std::string address;                // on the network asked for (parseInspected); "" for none
  std::string restartPolicy;          // "no", "always", ...; "" when not read
};

// Whether Docker will start a stopped container again by itself (its restart policy), as it
// does after an engine restart.
bool willRestart(const ContainerState& st);

// Reads the object Docker prints for a container's state. Fails with "unexpected container
// state OUTPUT" when it is not such an object.
Result<ContainerState> parseContainerState(std::string_view json);

// The state in a few words for an error text: "exited with exit code 3", "running, health
// unhealthy", "restarting".
std::string describeState(const ContainerState& st);

// Reads what the readiness inspect prints (kInspectFormat): the state as parseContainerState
// reads it, `address` set to the container's IPv4 address on network `net` ("" when it has
// none there) and the restart policy. Fails with "unexpected container state OUTPUT" when it
// is not such an object.
Result<ContainerState> parseInspected(std::string_view json, std::string_view net);

// One readiness inspect of container `id`: its state, and its address on EdgeNet.
Result<ContainerState> inspectContainer(const server& s, const Context& ctx, std::string_view id);

// Whether a container that was ready has failed since: it no longer runs, restarts, or its
// health check says "unhealthy".
bool hasFailed(const ContainerState& st);

// One GET of `path` from the application at ADDRESS:UpstreamPort, never through a proxy, within
// answerTimeout; the body is not read. The status code, or a failure "GET PATH: WHY" when no
// status line came (refused, reset, no answer in time).
Result<long> askApplication(const server& s, const std::string& address, std::string_view path);
// askApplication, taking only an application that serves for an answer: a status of 2xx to 4xx
// (a 4xx is the application's own answer: a path it does not know, a request it refuses; a 5xx
// says it cannot serve). The status, or a failure "GET PATH answered CODE" or askApplication's.
Result<long> askServing(const server& s, const std::string& address, std::string_view path);

// Polls the container until it is ready, the first poll at once and then every HealthWait:
// - with a health check: Docker reports it "healthy" and the application answers; "unhealthy"
//   fails at once, anything else waits on, within CmdTimeout;
// - without one: it is seen running (not restarting) and the application answers, within
//   startBudget of the first poll.
// The application answers when `GET path` at its address gets a status of 2xx to 4xx. A
// container that stopped and that Docker will not start again fails at once. A poll whose
// inspect fails (an engine that restarts) counts as one that did not see it ready. A refused
// connection is tried again every few milliseconds until the next poll is due, so that
// readiness is seen close to when the port opens. The whole wait is bounded by CmdTimeout.
// Logs "Container ID is ready: GET PATH answered CODE in N ms". Fails with "new container ID
// is not ready: LAST SEEN", e.g. "exited with exit code 3", "running, health unhealthy",
// "running, connect 172.18.0.5:8080: connection refused" or "running, GET /healthz answered
// 500".
Status waitContainerReady(const server& s, const Context& ctx, std::string_view id,
                          std::string_view path);

}  // namespace belvane
