// The task ID codec and the random source behind new IDs.
#include "base/task_id.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace belvane {
namespace {

TEST(TaskID, SystemRandomFillsTheBuffer) {
  // A zero-filled 64-byte buffer that stays zero has odds of 2^-512.
  std::array<uint8_t, 64> buf{};
  ASSERT_TRUE(systemRandom(buf));
  EXPECT_NE(buf, (std::array<uint8_t, 64>{}));
}

TEST(TaskID, ParsesExactlyTheFourForms) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::string input;
    bool ok;
  } cases[] = {
      {canon, true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"6Ba7b810-9dAd-11d1-80B4-00c04fD430c8", true},
      {"{" + canon + "}", true},
      {"x" + canon + "y", true},  // the enclosing pair is not examined
      {"--" + canon.substr(0, 35) + "--", false},
      {"urn:uuid:" + canon, true},
      {"URN:UUID:" + canon, true},
      {"Urn:Uuid:" + canon, true},
      {"urn:uuid-" + canon, false},
      {"urx:uuid:" + canon, false},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"6BA7B8109DAD11D180B400C04FD430C8", true},
      {"", false},
      {canon.substr(0, 35), false},
      {canon + "0", false},
      {"6ba7b8100-dad-11d1-80b4-00c04fd430c8", false},  // no hyphen at 8
      {"6ba7b810-9dad011d1-80b4-00c04fd430c8", false},  // no hyphen at 13
      {"6ba7b810-9dad-11d1080b4-00c04fd430c8", false},  // no hyphen at 18
      {"6ba7b810-9dad-11d1-80b4000c04fd430c8", false},  // no hyphen at 23
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c ", false},
      {"6ba7b810 9dad 11d1 80b4 00c04fd430c8", false},
      {"6ba7b8109dad11d180b400c04fd430cz", false},
      {"6ba7b8109dad11d180b400c04fd430c", false},
      {"{6ba7b8109dad11d180b400c04fd430c8}", false},
      {"urn:uuid:6ba7b8109dad11d180b400c04fd430c8", false},
      {"+6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {std::string(36, '-'), false},
  };
  for (const Case& c : cases) {
    std::optional<TaskID> id = parseTaskID(c.input);
    ASSERT_EQ(id.has_value(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(formatTaskID(*id), canon) << c.input;
    }
  }
}

}  // namespace
}  // namespace belvane
