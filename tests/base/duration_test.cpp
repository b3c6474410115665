/*
 * Feeds formatDuration a table of signed nanosecond counts and compares the text for each. Below
 * one second the expected text uses a single unit; from one second up it is built of hours,
 * minutes and seconds, with any fraction on the seconds. A negative count gives a minus sign in
 * front of the text.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace belvane {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, PicksTheUnitAndDropsTrailingZeros) {
  struct Case {
    const char* name;
    int64_t ns;
    const char* want;
  };
  constexpr int64_t kSec = 1'000'000'000;
  // Once a larger unit appears, the smaller ones follow even when zero, as in 1h0m0s. 123 seconds
  // and 4,000,000 ns give 2m, 3 seconds and the fraction 004000000, cut to .004. The smallest
  // int64_t cannot be negated within its type; its text ends in 808, one past the 807 of the
  // largest.
  for (const auto& c : std::initializer_list<Case>{
           {"zero", 0, "0s"},
           {"one nanosecond", 1, "1ns"},
           {"just below a microsecond", 999, "999ns"},
           {"one microsecond uses the micro sign", 1'000, "1\xc2\xb5s"},
           {"microseconds with a fraction", 1'500, "1.5\xc2\xb5s"},
           {"microseconds with three decimals", 1'001, "1.001\xc2\xb5s"},
           {"one millisecond", 1'000'000, "1ms"},
           {"milliseconds with a fraction", 1'500'000, "1.5ms"},
           {"just below a second", 999'999'999, "999.999999ms"},
           {"one second", kSec, "1s"},
           {"seconds with nine decimals", kSec + 1, "1.000000001s"},
           {"just below a minute", 60 * kSec - 1, "59.999999999s"},
           {"one minute prints zero seconds", 60 * kSec, "1m0s"},
           {"minutes and milliseconds", 123 * kSec + 4'000'000, "2m3.004s"},
           {"one hour prints zero minutes", 3600 * kSec, "1h0m0s"},
           {"hours, minutes and a nanosecond", 3661 * kSec + 1, "1h1m1.000000001s"},
           {"largest value", std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
           {"negative nanoseconds", -1, "-1ns"},
           {"negative seconds", -1'500'000'000, "-1.5s"},
           {"negative microseconds", -1'500, "-1.5\xc2\xb5s"},
           {"most negative value", std::numeric_limits<int64_t>::min(),
            "-2562047h47m16.854775808s"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.want);
  }
}

}  // namespace
}  // namespace belvane
