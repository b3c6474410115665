// Keeps the proxy's route true between updates: a proxy that restarts comes back with the
// placeholder of its configuration file, and nothing else would notice.
//
// A routeKeeper owns one thread. Every routeCheckEvery it asks `expected` for the upstream
// that should be routed; when there is one, it reads the proxy's upstream list through the
// admin API and, when the list is anything but that upstream alone and `expected` still names
// it, routes it back (routeAlone) with one log line; then it sees that the proxy selects the
// first upstream (selectFirst), which the next switch needs, with one log line when it did not.
// Each such repair is counted. A proxy that cannot be read or routed is logged once until that
// changes. Safe to use from any thread; `expected` and `repaired` are called
// on the keeper's thread only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "service/record/server.hpp"

namespace belvane {

// The proxy's upstream list, as dial addresses in order. Fails when it cannot be read: refused,
// no reply within proxyAdminTimeout, a status other than 200, or not a list of upstreams.
Result<std::vector<std::string>> routedUpstreams(const server& s);

class routeKeeper {
 public:
  // "HOST:PORT" of the upstream the proxy should route alone, or none while that is not
  // settled (an update queued or running): then the proxy is not even read.
  using Expected = std::function<std::optional<std::string>()>;

  // Starts the thread; the first check comes one period after. `repaired`, when given, hears
  // of every repair that the proxy accepted.
  routeKeeper(const server& s, Expected expected, std::function<void()> repaired = {});
  routeKeeper(const routeKeeper&) = delete;
  routeKeeper& operator=(const routeKeeper&) = delete;
  // Stops the thread, waiting for a check in progress (at most proxyAdminTimeout per request).
  ~routeKeeper();

  // The repairs the proxy accepted so far.
  uint64_t repairs() const;
  // Appends belvane_proxy_route_repairs_total, those repairs: the metrics registry's collector.
  void collect(std::string& out) const;

 private:
  void run();
  void check();

  const server& s_;
  const Expected expected_;
  const std::function<void()> repaired_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;    // guarded by mu_
  uint64_t repairs_ = 0;     // guarded by mu_
  std::string lastProblem_;  // keeper thread only: the last failure logged, "" once right
  std::thread thread_;       // last: started once everything above is set
};

}  // namespace belvane
