// The service's figures for monitoring, served in the Prometheus text format. The registry
// knows only the HTTP layer's own figures (requests by route and status, the start-up's
// duration, the process figures); every other layer adds its families as a collector that
// writes them at each scrape.
//
// Counting is safe from every thread: one lock guards the registry's own figures, held only to
// count or to copy them. Collectors are added before serving; each guards its own figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http/http.hpp"

namespace belvane {

class Metrics {
 public:
  // Appends whole families to `out` (each opened with promFamily); called on every scrape, from
  // any thread.
  using Collector = std::function<void(std::string& out)>;

  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void countRequest(std::string_view route, int status);
  void setStartupDuration(std::chrono::nanoseconds took);
  // Adds `collect`'s families to the exposition: after the registry's own, before the process
  // figures, in the order added. Not while serving.
  void add(Collector collect);

  // The whole exposition, each family with HELP and TYPE.
  std::string render() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, uint64_t> requests_;  // guarded by mu_
  std::optional<double> startupSeconds_;                      // guarded by mu_
  std::vector<Collector> collectors_;                         // set before serving
  const double startTime_;
};

// Counts every request `next` answers under its route: the path when it is one of `routes`,
// else "other" (unknown paths and redirects), so the label set stays small.
Handler countRequests(Metrics& m, std::set<std::string> routes, Handler next);

// The family "belvane_build_info": one sample of value 1 whose labels name the running binary's
// build, so that a fleet's versions can be counted and told apart.
Metrics::Collector buildInfo(std::string version, std::string revision);

// GET /belvane/metrics: the exposition as "text/plain; version=0.0.4; charset=utf-8".
Handler metricsHandler(const Metrics& m);

// The text format's pieces, for collectors.
// Opens a family: its HELP and TYPE lines.
void promFamily(std::string& out, std::string_view name, std::string_view type,
                std::string_view help);
// A sample value, with every digit needed to read it back exactly.
std::string promNumber(double v);
// A label value: backslash, double quote and newline escaped.
std::string promLabel(std::string_view value);

}  // namespace belvane
