// Duration notation of the request log: "0s", "999ns", "1.5µs", "1.5ms", "2m3.004s", "1h0m0s".
#pragma once

#include <chrono>
#include <string>

namespace belvane {

std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace belvane
