// Whether a freshly started container is fit to receive the proxy's traffic: Docker says it
// runs (or is healthy), and it accepts a TCP connection on UpstreamPort at its address on the
// network it shares with the proxy (EdgeNet), the way the proxy will reach it.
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
    R"({"State":{{json .State}},"Networks":{{json .NetworkSettings.Networks}}})";

struct ContainerState {
  std::string status;  // "created", "running", "restarting", "exited", ...
  bool running = false;
  bool restarting = false;
  int64_t exitCode = 0;
  std::optional<std::string> health;  // "starting", "healthy", "unhealthy"; none without a check
  std::string address;                // on the network asked for (parseInspected); "" for none
};

// Reads the object Docker prints for a container's state. Fails with "unexpected container
// state OUTPUT" when it is not such an object.
Result<ContainerState> parseContainerState(std::string_view json);

// The state in a few words for an error text: "exited with exit code 3", "running, health
// unhealthy", "restarting".
std::string describeState(const ContainerState& st);

// Reads what the readiness inspect prints (kInspectFormat): the state as parseContainerState
// reads it, and `address` set to the container's IPv4 address on network `net` ("" when it has
// none there). Fails with "unexpected container state OUTPUT" when it is not such an object.
Result<ContainerState> parseInspected(std::string_view json, std::string_view net);

// One readiness inspect of container `id`: its state, and its address on EdgeNet.
Result<ContainerState> inspectContainer(const server& s, const Context& ctx, std::string_view id);

// Whether a container that was ready has failed since: it no longer runs, restarts, or its
// health check says "unhealthy".
bool hasFailed(const ContainerState& st);

// Polls the container until it is ready, the first poll at once and then every HealthWait:
// - with a health check: Docker reports it "healthy" and it accepts a connection; "unhealthy"
//   fails at once, anything else waits on;
// - without one: it is seen running (not restarting) and accepts a connection; not ready
//   within HealthRetries polls fails.
// A poll whose inspect fails counts as one that did not see it ready; one connection attempt
// waits at most a second, and a refused one is tried again every few milliseconds until the
// next poll is due, so that readiness is seen close to when the port opens. The whole wait is
// bounded by CmdTimeout. Fails with "new container ID is not ready: LAST SEEN", e.g. "exited with
// exit code 3", "running, health unhealthy" or "running, connect 172.18.0.5:8080: connection
// refused".
Status waitContainerReady(const server& s, const Context& ctx, std::string_view id);

}  // namespace belvane
