// Wall-clock times as the control API writes them: RFC 3339 in UTC, to the second.
#pragma once

#include <chrono>
#include <string>

namespace belvane {

// "2026-12-16T21:43:17Z"
std::string rfc3339UTC(std::chrono::system_clock::time_point t);

}  // namespace belvane
