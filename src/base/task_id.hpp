// Task IDs: random version-4 UUIDs, their canonical text and the forms a client may send.
// Plain functions of their arguments, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace belvane {

// A random version-4 UUID.
using TaskID = std::array<uint8_t, 16>;

// The canonical lower-case 8-4-4-4-12 text of `id`.
std::string formatTaskID(const TaskID& id);

// Accepts the 36-character hyphenated form, that form inside any one pair of characters (38),
// "urn:uuid:" in any case followed by it (45), or 32 bare hexadecimal digits; digits in either
// case. Version and variant bits are not examined. Anything else gives nullopt.
std::optional<TaskID> parseTaskID(std::string_view text);

// Fills `out` from a source of cryptographic randomness, or fails with the system's error.
using RandomSource = std::function<Status(std::span<uint8_t> out)>;

// The kernel's random source, getrandom(2). Errors read "getrandom: DESCRIPTION".
Status systemRandom(std::span<uint8_t> out);

}  // namespace belvane
