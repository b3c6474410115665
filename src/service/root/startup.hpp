// The start-up before the control port opens: what a crash interrupted is settled first, then
// the SSH keys copied into place, every stack brought into service in order and the proxy
// pointed at the application container, then the interrupted change finished or undone.
//
// Runs once on the main thread, so nothing runs beside it and it takes no lock. Every step
// waits for the one before.
#pragma once

#include <string>

#include "base/error.hpp"
#include "service/record/server.hpp"

namespace belvane {

// Copies the SSH keys (bootstrapSSH); then brings each stack in stackNames into service
// (bringIntoService); last, routes the proxy to the application container (routeApplication)
// and returns that container. Returns the first failure unchanged and undoes nothing: stacks
// already up stay up, files stay on disk, and later stacks are not touched.
Result<std::string> bootstrap(const server& s);

// The whole start-up: startRecovery, then bootstrap, then finishRecovery once every stack is in
// service (never before: the leftover may be what serves). Returns bootstrap's container, or
// its failure, with the leftovers left for the next start.
Result<std::string> startUp(const server& s);

}  // namespace belvane
