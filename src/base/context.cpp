/*
 * Derives a child deadline as now plus the timeout, never later than the parent's.
 */
#include "base/context.hpp"

namespace belvane {

Context Context::withTimeout(std::chrono::nanoseconds timeout) const {
  Context child = *this;
  Clock::time_point at = Clock::now() + timeout;
  if (!child.deadline_ || at < *child.deadline_) child.deadline_ = at;
  return child;
}

}  // namespace belvane
