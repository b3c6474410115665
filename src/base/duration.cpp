#include "base/duration.hpp"

#include <cstdint>

namespace belvane {

namespace {

// Appends whole.frac with `digits` fraction digits, trailing zeros (and a bare point) dropped.
void appendFixed(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  bool neg = n < 0;
  // Magnitude as unsigned so the most negative value does not overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (neg) out += '-';
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    appendFixed(out, u, 3);
    out += "\xc2\xb5s";
  } else if (u < 1000000000) {
    appendFixed(out, u, 6);
    out += "ms";
  } else {
    uint64_t secs = u / 1000000000, nanos = u % 1000000000;
    uint64_t hours = secs / 3600, mins = (secs / 60) % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    appendFixed(out, (secs % 60) * 1000000000 + nanos, 9);
    out += "s";
  }
  return out;
}

}  // namespace belvane
