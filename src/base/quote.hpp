// Quoting of texts for log lines and error messages (the %q of the message formats).
#pragma once

#include <string>
#include <string_view>

namespace belvane {

// The text in double quotes with quotes, backslashes, control characters, invalid UTF-8 bytes
// and non-printable characters escaped; printable non-ASCII characters are kept as they are.
std::string quote(std::string_view text);

// Decodes one UTF-8 character at the start of `s`. Returns the code point and its length in
// bytes, or -1 and length 1 for a byte that does not start a valid encoding.
struct Utf8Char {
  int32_t cp;
  size_t len;
};
Utf8Char decodeUtf8(std::string_view s);

}  // namespace belvane
