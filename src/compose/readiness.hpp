// Whether a freshly started container is fit to receive the proxy's traffic.
//
// The state comes from `docker inspect --format '{{json .State}}' ID`, run through runC under
// CmdTimeout. Keeps no state; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "service/record/server.hpp"

namespace belvane {

struct ContainerState {
  std::string status;  // "created", "running", "restarting", "exited", ...
  bool running = false;
  bool restarting = false;
  int64_t exitCode = 0;
  std::optional<std::string> health;  // "starting", "healthy", "unhealthy"; none without a check
};

// Reads the object Docker prints for a container's state. Fails with "unexpected container
// state OUTPUT" when it is not such an object.
Result<ContainerState> parseContainerState(std::string_view json);

// The state in a few words for an error text: "exited with exit code 3", "running, health
// unhealthy", "restarting".
std::string describeState(const ContainerState& st);

// Polls the container every HealthWait until it is ready:
// - with a health check: Docker reports it "healthy"; "unhealthy" fails at once, "starting"
//   waits on;
// - without one: it is seen running (not restarting) at two polls in a row; not running
//   within HealthRetries polls fails.
// A poll whose inspect fails counts as one that did not see it ready. The whole wait is bounded
// by CmdTimeout. Fails with "new container ID is not ready: LAST STATE SEEN".
Status waitContainerReady(const server& s, const Context& ctx, std::string_view id);

}  // namespace belvane
