/*
 * Checks how nested timeouts combine: a child context can shorten its parent's deadline but not
 * extend it, and a background context has none.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

namespace belvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundHasNoDeadline) {
  EXPECT_FALSE(Context::background().deadline().has_value());
}

TEST(Context, ChildExpiresAtTheEarlierOfItsOwnAndItsParentsDeadline) {
  // Reading the clock on both sides of the call bounds the deadline without assuming how fast the
  // test runs.
  auto before = Context::Clock::now();
  Context parent = Context::background().withTimeout(10s);
  auto after = Context::Clock::now();
  ASSERT_TRUE(parent.deadline().has_value());
  EXPECT_GE(*parent.deadline(), before + 10s);
  EXPECT_LE(*parent.deadline(), after + 10s);

  EXPECT_EQ(parent.withTimeout(1h).deadline(), parent.deadline());
  Context shorter = parent.withTimeout(1s);
  ASSERT_TRUE(shorter.deadline().has_value());
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
  EXPECT_EQ(shorter.withTimeout(1h).deadline(), shorter.deadline());
}

}  // namespace
}  // namespace belvane
