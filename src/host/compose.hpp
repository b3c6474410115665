// The docker-compose operations through which the service sees and drives container stacks.
// They keep no state; all of them run `docker-compose` through runC under CmdTimeout.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "service/record/server.hpp"

namespace belvane {

// docker-compose -f FILE up -d --force-recreate --remove-orphans
Status composeUp(const server& s, const Context& ctx, std::string_view file);
// docker-compose -f FILE up -d --no-recreate --scale SERVICE=2 SERVICE: a second container of
// SERVICE from FILE beside the running one, which is left as it is (FILE being of its project).
Status composeUpBeside(const server& s, const Context& ctx, std::string_view file,
                       std::string_view service);
// docker rm -f ID
Status removeContainer(const server& s, const Context& ctx, std::string_view id);
// The compose project FILE names on its top-level "x-project-name:" line, the one the service's
// compose wrapper runs it as, normalized as docker-compose normalizes a project name (the
// containers' label): lower case, only letters, digits, '-' and '_'. "" when it names none.
// Fails when FILE cannot be read.
Result<std::string> declaredProject(std::string_view file);
// The path FILE declares for its application's HTTP checks on its top-level "x-health-path:"
// line (the value bare or quoted, a comment after it), or none when it declares none. Fails
// when FILE cannot be read, or with "invalid x-health-path VALUE: WHY" when the value is not a
// URL path: it must start with "/", hold only printable ASCII other than space, quotes and
// '#', and be at most 1 KiB long.
Result<std::optional<std::string>> declaredHealthPath(std::string_view file);
// The path of HealthURL ("/healthz"): what a release that declares none is asked.
std::string defaultHealthPath(const server& s);
// The path readiness and the watch ask the application of FILE: the one it declares, else
// defaultHealthPath. Fails as declaredHealthPath does.
Result<std::string> healthPath(const server& s, std::string_view file);
// docker-compose -f FILE down
Status composeDown(const server& s, const Context& ctx, std::string_view file);
// The first 12 bytes of `docker-compose -f FILE ps -q SERVICE`.
Result<std::string> getContainerID(const server& s, const Context& ctx, std::string_view file,
                                   std::string_view service);
// Like getContainerID, but a service without a container gives "" instead of an error; only a
// failing command fails.
Result<std::string> findContainerID(const server& s, const Context& ctx, std::string_view file,
                                    std::string_view service);

// The IDs (first 12 bytes) of every container of FILE's project: `docker-compose -f FILE ps -q`.
Result<std::vector<std::string>> projectContainers(const server& s, const Context& ctx,
                                                   std::string_view file);

// The IDs (first 12 bytes) of SERVICE's containers: `docker-compose -f FILE ps -q SERVICE`.
Result<std::vector<std::string>> serviceContainers(const server& s, const Context& ctx,
                                                   std::string_view file, std::string_view service);

// The compose project a container belongs to, from its "com.docker.compose.project" label
// (`docker inspect`), or none when Docker has no such container. Any other failure fails.
Result<std::optional<std::string>> containerProject(const server& s, const Context& ctx,
                                                    std::string_view id);

}  // namespace belvane
