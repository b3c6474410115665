// The service manager's readiness protocol, through libsystemd: a status line while the
// start-up runs, "ready" once the control port accepts connections.
//
// libsystemd finds the manager's socket in NOTIFY_SOCKET; without it (a start by hand, the
// tests' private roots) every call does nothing. A message that cannot be sent is dropped:
// the service runs the same either way.
#pragma once

#include <string_view>

namespace belvane {

// What the service is doing, for `systemctl status`.
void notifyStatus(std::string_view text);

// The start-up is over: a unit of Type=notify counts as started from here.
void notifyReady(std::string_view status);

}  // namespace belvane
