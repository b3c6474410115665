// The start-up's work on the stacks: each stack brought into service, then the proxy pointed
// at the application container. The start-up (service/root/startup.hpp) runs them in order.
//
// Runs on the main thread before the control port opens, so nothing runs beside it and it
// takes no lock. Every step waits for the one before.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "service/record/server.hpp"

namespace belvane {

// The start order: the reverse proxy first, the application last.
inline constexpr std::array<std::string_view, 3> stackNames = {"proxy", "database", kAppName};

// Brings `stack` (one of stackNames) into service: downloads and installs the latest compose
// file when the stack has no active one, then brings the stack up (an active one too: every
// start recreates every stack). An active file that is empty (a power cut before its bytes
// reached the disk) is never brought up as if whole: it is logged and replaced, for the
// application by the kept previous release when there is one, else by the latest download. Returns
// the first failure unchanged and undoes nothing: files stay on disk.
Status bringIntoService(const server& s, std::string_view stack);

// How restoreApplication brings the application's active release back.
struct RestoreOptions {
  // `up` of the active file first; the start-up has brought every stack up in order already.
  bool up = true;
  // Looks for its container: a second one after an `up` that may still be settling.
  int looks = 1;
  // What readiness asks the application before it is routed; none: routed at once.
  std::optional<std::string> healthPath;
  // A container listed behind it while that one may still have requests ("" for none).
  std::string behind;
};

// The one way the application's active release is brought back into service, by the start-up
// and by a change that undoes itself: `up` of the active file, its container, readiness, then
// the proxy routed to it on kUpstreamPort (alone, or with `behind` listed after it). Returns the
// container, or the first failure unchanged; `overcome` (when given) gets each failed look that
// a later one made good.
Result<std::string> restoreApplication(const server& s, const Context& ctx, const RestoreOptions& o,
                                       std::vector<Error>* overcome = nullptr);

// The start-up's route: restoreApplication without an `up` or readiness, the proxy listing the
// application's container alone. Returns that container.
Result<std::string> routeApplication(const server& s);

}  // namespace belvane
