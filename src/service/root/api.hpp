// The control API as the service serves it: the whole route table, in order, behind the
// request counter and the request log. main() serves it; the request-path fuzzer and the tests
// over sockets drive the same table.
#pragma once

#include "access/access.hpp"
#include "service/http/http.hpp"
#include "service/http/metrics.hpp"
#include "service/http/router.hpp"
#include "tasks/task.hpp"
#include "tasks/update.hpp"

namespace belvane {

// Every route of the control API with its method guard, in the order registered. The objects
// must outlive every call of the router.
Router routeTable(taskTable& tasks, updater& updates, accessRoutes& access, Metrics& metrics);

// routeTable behind the per-route request counter and the request log.
Handler controlAPI(taskTable& tasks, updater& updates, accessRoutes& access, Metrics& metrics);

}  // namespace belvane
