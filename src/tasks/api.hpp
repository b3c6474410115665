// The control API as the service serves it: the route table behind the request counter and
// the request log. main() serves it; the request-path fuzzer drives the same handler.
#pragma once

#include "access/access.hpp"
#include "service/http.hpp"
#include "service/metrics.hpp"
#include "tasks/task.hpp"
#include "tasks/update.hpp"

namespace belvane {

// Every route of the control API. The objects must outlive every call of the handler.
Handler controlAPI(taskTable& tasks, updater& updates, accessRoutes& access, Metrics& metrics);

}  // namespace belvane
