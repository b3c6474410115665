// The start-up bootstrap: SSH keys into place, then every stack brought into service in
// order, then the proxy pointed at the application container.
//
// Runs once on the main thread before the control port opens, so nothing runs beside it and it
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

// Copies the SSH keys (bootstrapSSH); then, for each stack in stackNames, downloads and installs
// the latest compose file when the stack has no active one and brings the stack up; last,
// routes the proxy to the "quorbin" container on upstreamPort and returns that container.
// An active file that is empty (a power cut before its bytes reached the disk) is never brought
// up as if whole: it is logged and replaced, for "quorbin" by the kept previous release when
// there is one, else by the latest download. Returns the first failure unchanged and undoes
// nothing: stacks already up stay up, files stay on disk, and later stacks are not touched.
Result<std::string> bootstrap(const server& s);

}  // namespace belvane
