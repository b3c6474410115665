// The task ID codec: any text parseTaskID takes formats back to the canonical form of what it
// names, and every 16 bytes format to a text that parses back to them.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/task_id.hpp"
#include "check.hpp"

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool hex(char c) {
  c = lower(c);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The 32 digits of an accepted text, lower-cased, in order.
std::string digitsOf(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '-') out.push_back(lower(c));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<belvane::TaskID> id = belvane::parseTaskID(text);
  if (id) {
    std::string canonical = belvane::formatTaskID(*id);
    std::string_view core = text;
    if (size == 38) core = text.substr(1, 36);
    if (size == 45) {
      FUZZ_CHECK(digitsOf(text.substr(0, 9)) == "urn:uuid:", text);
      core = text.substr(9);
    }
    FUZZ_CHECK(size == 32 || size == 36 || size == 38 || size == 45, text);
    if (size == 32) {
      for (char c : core) FUZZ_CHECK(hex(c), text);
    } else {
      for (size_t i = 0; i < core.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        FUZZ_CHECK(dash ? core[i] == '-' : hex(core[i]), text);
      }
    }
    FUZZ_CHECK(digitsOf(canonical) == digitsOf(core), canonical);
    FUZZ_CHECK(belvane::parseTaskID(canonical) == id, canonical);
  }

  // The input's first 16 bytes as an ID.
  belvane::TaskID raw{};
  std::memcpy(raw.data(), data, std::min(size, raw.size()));
  std::string formatted = belvane::formatTaskID(raw);
  FUZZ_CHECK(formatted.size() == 36, formatted);
  FUZZ_CHECK(belvane::parseTaskID(formatted) == raw, formatted);
  std::string bare = digitsOf(formatted);
  FUZZ_CHECK(belvane::parseTaskID(bare) == raw, bare);
  FUZZ_CHECK(belvane::parseTaskID("{" + formatted + "}") == raw, formatted);
  std::string urn = "URN:uuid:" + formatted;
  for (char& c : urn) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FUZZ_CHECK(belvane::parseTaskID(urn) == raw, urn);
  return 0;
}
