// Cancellation context: the deadline a command or request is bound to.
//
// The background context has no deadline and is never cancelled; a child derived with a
// deadline expires at the earlier of its own deadline and its parent's. Contexts are values.
#pragma once

#include <chrono>
#include <optional>

namespace belvane {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context background() { return Context(); }
  Context withTimeout(std::chrono::nanoseconds timeout) const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

 private:
  std::optional<Clock::time_point> deadline_;
};

}  // namespace belvane
