/*
 * Runs the start-up's steps strictly one after another, ending at the first failure, and hands the
 * application container that routing returns to the closing clean-up and to the caller.
 */
#include "service/root/startup.hpp"

#include <optional>
#include <string_view>

#include "access/keys.hpp"
#include "stacks/stacks.hpp"
#include "tasks/recovery.hpp"

namespace belvane {

Result<std::string> bootstrap(const server& s) {
  if (Status st = bootstrapSSH(s); !st) return fail(st.error());
  for (std::string_view stack : stackNames) {
    if (Status st = bringIntoService(s, stack); !st) return fail(st.error());
  }
  return routeApplication(s);
}

Result<std::string> startUp(const server& s) {
  std::optional<Journal> interrupted = startRecovery(s);
  Result<std::string> routed = bootstrap(s);
  // Returning before finishRecovery leaves the journal on disk.
  if (!routed) return routed;
  finishRecovery(s, interrupted, *routed);
  return routed;
}

}  // namespace belvane
