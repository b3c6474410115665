// The start-up's work on the stacks: each stack brought into service, then the proxy pointed
// at the application container. The start-up (service/root/startup.hpp) runs them in order.
//
// Runs on the main thread before the control port opens, so nothing runs beside it and it
// takes no lock. Every step waits for the one before.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/record/server.hpp"

namespace belvane {

// The start order: the reverse proxy first, the application last.
inline constexpr std::array<std::string_view, 3> stackNames = {"proxy", "database", "quorbin"};

// Brings `stack` (one of stackNames) into service: downloads and installs the latest compose
// file when the stack has no active one, then brings the stack up (an active one too: every
// start recreates every stack). An active file that is empty (a power cut before its bytes
// reached the disk) is never brought up as if whole: it is logged and replaced, for "quorbin"
// by the kept previous release when there is one, else by the latest download. Returns the
// first failure unchanged and undoes nothing: files stay on disk.
Status bringIntoService(const server& s, std::string_view stack);

// Routes the proxy to the "quorbin" container on upstreamPort and returns that container.
Result<std::string> routeApplication(const server& s);

}  // namespace belvane
