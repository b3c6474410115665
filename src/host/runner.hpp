// Running external programs under a time limit: the only way the service starts a child.
//
// Any number of calls may run at once from different threads; each owns its pipes and child.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace belvane {

struct CmdResult {
  std::string output;  // standard output, also when the run failed
  Status status;       // on any failure: "cmd failed: NAME ARGS\nstderr: STDERR"
};

// Runs `name` (looked up on PATH unless it has a slash) with `args`, standard input from the
// null device, the environment unchanged, in a process group of its own. Logs "exec: NAME ARGS"
// before starting. When `timeout` (or the context's deadline) passes with the output streams
// still open, kills the group with SIGKILL: the child and everything it started there.
CmdResult runC(const Context& ctx, std::chrono::nanoseconds timeout, std::string_view name,
               const std::vector<std::string>& args);

}  // namespace belvane
