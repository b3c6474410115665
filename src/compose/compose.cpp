#include "compose/compose.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "compose/runner.hpp"

namespace belvane {

namespace {

constexpr std::string_view kCompose = "docker-compose";
// Docker's usual short form of an ID. It is also the least output that is taken for an ID at all.
constexpr size_t kShortIDLength = 12;

// Shared by the three lookups of one service's containers, which differ only in how they read the
// result. With -q compose prints bare IDs, one to a line.
CmdResult psQuiet(const server& s, const Context& ctx, std::string_view file,
                  std::string_view service) {
  return runC(ctx, s.cfg.CmdTimeout, kCompose,
              {"-f", std::string(file), "ps", "-q", std::string(service)});
}

}  // namespace

std::string activeCompose(const server& s, std::string_view name) {
  std::string path = joinPath({s.cfg.RunDirectory, std::string(name) + ".yaml"});
  if (!statPath(path)) return "";
  return path;
}

Status composeUp(const server& s, const Context& ctx, std::string_view file) {
  serviceLog("Starting compose file  " + quote(file));
  // --force-recreate replaces containers even when their configuration is unchanged;
  // --remove-orphans removes those of services the file no longer has.
  CmdResult r = runC(ctx, s.cfg.CmdTimeout, kCompose,
                     {"-f", std::string(file), "up", "-d", "--force-recreate", "--remove-orphans"});
  return r.status;
}

Status composeDown(const server& s, const Context& ctx, std::string_view file) {
  // Without -v, `down` leaves the stack's named volumes in place, so their data outlives the
  // containers.
  CmdResult r = runC(ctx, s.cfg.CmdTimeout, kCompose, {"-f", std::string(file), "down"});
  return r.status;
}

Result<std::string> getContainerID(const server& s, const Context& ctx, std::string_view file,
                                   std::string_view service) {
  CmdResult r = psQuiet(s, ctx, file, service);
  if (!r.status) return fail(r.status.error());
  // If the service has several containers, only the first one listed is returned;
  // serviceContainers gives them all.
  if (r.output.size() >= kShortIDLength) return r.output.substr(0, kShortIDLength);
  return fail("unexpected container id " + r.output);
}

Result<std::string> findContainerID(const server& s, const Context& ctx, std::string_view file,
                                    std::string_view service) {
  CmdResult r = psQuiet(s, ctx, file, service);
  if (!r.status) return fail(r.status.error());
  if (r.output.size() >= kShortIDLength) return r.output.substr(0, kShortIDLength);
  // Output too short for an ID counts as no container here, where getContainerID fails on the same
  // output.
  return std::string();
}

}  // namespace belvane
