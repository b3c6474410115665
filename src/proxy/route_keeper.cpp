/*
 * Runs a thread that wakes once per period, compares the proxy's upstream list with the one
 * upstream expected, and repairs first the route and then the selection policy. The mutex covers
 * the stop flag and the repair count only; it is released during a check, so slow admin requests
 * never block a reader of the count.
 */
#include "proxy/route_keeper.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "proxy/proxy.hpp"
#include "service/http/metrics.hpp"

namespace belvane {

Result<std::vector<std::string>> routedUpstreams(const server& s) {
  // A handful of upstreams; anything this large is not the list.
  constexpr size_t kMaxBody = 1 << 16;
  Result<std::string> url = upstreamsURL(s);
  if (!url) return fail(url.error());
  Result<std::string> got = adminGet(s, *url, kMaxBody);
  if (!got) return fail(got.error());
  const std::string& body = *got;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto bad = [&] { return fail("unexpected upstream list " + quote(body)); };
  if (!j.is_array()) return bad();
  std::vector<std::string> out;
  for (const nlohmann::json& u : j) {
    if (!u.is_object()) return bad();
    auto d = u.find("dial");
    if (d == u.end() || !d->is_string()) return bad();
    out.push_back(d->get<std::string>());
  }
  return out;
}

routeKeeper::routeKeeper(const server& s, Expected expected, std::function<void()> repaired)
    : s_(s),
      expected_(std::move(expected)),
      repaired_(std::move(repaired)),
      thread_(&routeKeeper::run, this) {}

routeKeeper::~routeKeeper() {
  {
    // Set under the mutex so that the keeper cannot test the flag, miss the notification and sleep
    // another full period. The lock must be gone before join(), because the keeper needs it to
    // finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

uint64_t routeKeeper::repairs() const {
  std::lock_guard lock(mu_);
  return repairs_;
}

void routeKeeper::collect(std::string& out) const {
  promFamily(out, "belvane_proxy_route_repairs_total", "counter",
             "Times the proxy's route or selection policy was found wrong and put right.");
  out += "belvane_proxy_route_repairs_total " + std::to_string(repairs()) + "\n";
}

void routeKeeper::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Returns true only when stopping; a spurious wake-up neither ends the wait nor starts a check
    // early.
    if (cv_.wait_for(lock, s_.cfg.routeCheckEvery, [this] { return stopping_; })) return;
    lock.unlock();
    check();
    lock.lock();
  }
}

void routeKeeper::check() {
  std::optional<std::string> want = expected_();
  if (!want) return;
  auto problem = [&](const std::string& text) {
    // Logs a failure only when its text differs from the last one, so the same error in every
    // period gives one line.
    if (text != lastProblem_) serviceLog(text);
    lastProblem_ = text;
  };
  auto repaired = [&] {
    {
      std::lock_guard lock(mu_);
      ++repairs_;
    }
    // Called after the lock is released, so the callback may itself call repairs().
    if (repaired_) repaired_();
  };
  Result<std::vector<std::string>> routed = routedUpstreams(s_);
  if (!routed) return problem("Reading the proxy's route failed: " + routed.error().text());
  // An empty list and a leftover pair such as [new, old] both count as wrong, even when the
  // expected upstream comes first.
  if (routed->size() != 1 || routed->front() != *want) {
    std::string was;
    for (const std::string& u : *routed) was += (was.empty() ? "" : ", ") + u;
    // An update accepted while the list was read routes for itself: never undo its switch. An
    // update takes seconds (download, `up`) before its first PATCH; this check takes none.
    if (expected_() != want) return;
    if (Status st = routeAlone(s_, *want); !st) {
      return problem("Routing the proxy back to " + *want + " failed: " + st.error().text());
    }
    serviceLog("The proxy routed [" + was + "] instead of " + *want + "; routed it back");
    repaired();
  }
  // The next switch needs it, and a proxy that restarted may have come back without it.
  std::optional<std::string> policy;
  if (Status st = selectFirst(s_, &policy); !st) {
    return problem("Setting the proxy's selection policy failed: " + st.error().text());
  }
  // Reached only when route and policy are both right, so the same failure is logged anew if it
  // comes back later. One check can count two repairs, one for each.
  lastProblem_.clear();
  if (policy) {
    serviceLog(policyChanged(*policy) + "; set it back");
    repaired();
  }
}

}  // namespace belvane
