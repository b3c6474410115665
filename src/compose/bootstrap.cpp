#include "compose/bootstrap.hpp"

#include <string>

#include "access/keys.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "compose/compose.hpp"
#include "compose/proxy.hpp"
#include "compose/release.hpp"

namespace belvane {

Status bootstrap(server& s) {
  if (Status st = bootstrapSSH(s); !st) return st;

  const Context bg = Context::background();
  for (std::string_view stack : stackNames) {
    const std::string file = std::string(stack) + ".yaml";
    if (!activeCompose(s, stack).empty()) {
      serviceLog("Found active compose file for " + std::string(stack) + " skipping bootstrap...");
    } else {
      serviceLog("No active " + std::string(stack) + " found, downloading latest");
      if (Status st = downloadComposeFile(latestURL(s, stack), downloadFile(s, stack, "latest"));
          !st) {
        return st;
      }
      if (Status st = installCompose(s, stack, "latest"); !st) return st;
    }
    // Also for an active file: every start recreates every stack.
    if (Status st = composeUp(s, bg, joinPath({s.cfg.RunDirectory, file})); !st) return st;
  }

  Result<std::string> id = getContainerID(s, bg, activeCompose(s, "quorbin"), "quorbin");
  if (!id) return fail(id.error());
  return updateCaddyRouting(s, *id, upstreamPort);
}

}  // namespace belvane
