// The start-up bootstrap: SSH keys into place, then every stack brought into service in
// order, then the proxy pointed at the application container.
//
// Runs once on the main thread before the control port opens, so nothing runs beside it and it
// takes no lock. Every step waits for the one before.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "service/record/server.hpp"

namespace belvane {

// The start order: the reverse proxy first, the application last.
inline constexpr std::array<std::string_view, 3> stackNames = {"proxy", "database", "quorbin"};

// The files an interrupted update can leave: the parked file, then the download files of
// versions (not the start-up's "latest" ones), in name order.
std::vector<std::string> updateLeftovers(const server& s);

// Takes down the stack of each leftover and removes the file, logging each. A stack that
// cannot be taken down keeps its file for the next start; nothing here fails the start-up.
void cleanUpdateLeftovers(const server& s);

// Copies the SSH keys (bootstrapSSH); cleans up after an interrupted update
// (cleanUpdateLeftovers); then, for each stack in stackNames, downloads and
// installs the latest compose file when the stack has no active one and brings the stack up;
// last, routes the proxy to the "quorbin" container on upstreamPort. Returns the first
// failure unchanged and undoes nothing: stacks already up stay up, files stay on disk, and
// later stacks are not touched.
Status bootstrap(const server& s);

}  // namespace belvane
