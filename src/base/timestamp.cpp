/*
 * Cuts the time to seconds, splits it into UTC fields with the reentrant gmtime_r, and formats
 * those with strftime.
 */
#include "base/timestamp.hpp"

#include <ctime>

namespace belvane {

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace belvane
