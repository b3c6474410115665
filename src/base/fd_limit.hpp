// The process's open-file limit. The service raises its soft limit to the hard one at start,
// so that idle connections cannot use up the descriptors the control port needs (systemd's
// default soft limit is 1024), and every child it starts gets the soft limit back, since
// programs written for the usual limit may break above it (select() takes descriptors below
// 1024 only).
#pragma once

#include <sys/resource.h>

#include <optional>

#include "base/error.hpp"

namespace belvane {

// Raises the soft open-file limit to the hard limit and remembers the limits it found. Call
// from main before any thread starts. Errors read "setrlimit: ...".
Status raiseOpenFileLimit();

// The limits raiseOpenFileLimit found, for children to start with; nullopt when it has not
// run (children then inherit the process's own). Safe to call from any thread.
std::optional<rlimit> startOpenFileLimit();

}  // namespace belvane
