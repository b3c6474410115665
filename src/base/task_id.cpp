/*
 * Turns 16-byte ids into text and back, and fills buffers with random bytes from the kernel.
 * parseTaskID picks the form by length alone, cuts the longer forms down to the hyphenated 36
 * characters, and accepts every value of the 16 bytes.
 */
#include "base/task_id.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/escape.hpp"

namespace belvane {

namespace {

// Decodes two hexadecimal digits at `s[i]` into `out`.
bool hexByteAt(std::string_view s, size_t i, uint8_t& out) {
  // Reads s[i + 1] without a bounds check, so the caller must have settled the length first.
  std::optional<uint8_t> b = hexByte(s[i], s[i + 1]);
  if (!b) return false;
  out = *b;
  return true;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only `a` is lowered, so `b` must be in lower case already.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string formatTaskID(const TaskID& id) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    appendHex(out, id[i], 2);
  }
  return out;
}

std::optional<TaskID> parseTaskID(std::string_view text) {
  TaskID id{};
  switch (text.size()) {
    case 32:
      for (size_t i = 0; i < id.size(); ++i) {
        if (!hexByteAt(text, 2 * i, id[i])) return std::nullopt;
      }
      return id;
    case 36:
      break;
    case 38:
      // The enclosing pair (normally braces) is not examined.
      text = text.substr(1, 36);
      break;
    case 45:
      if (!equalFoldASCII(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      text = text.substr(9);
      break;
    default:
      return std::nullopt;
  }
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  // Where each byte's two digits start: byte 4 is at 9, not 8, because a hyphen sits at 8.
  static constexpr size_t kOffsets[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                          19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < id.size(); ++i) {
    if (!hexByteAt(text, kOffsets[i], id[i])) return std::nullopt;
  }
  return id;
}

Status systemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("getrandom: " + errnoText(errno));
    }
    // getrandom may return fewer bytes than asked for, so the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace belvane
