// Quoting of texts for log lines and error messages (the %q of the message formats).
#pragma once

#include <string>
#include <string_view>

namespace belvane {

// The text in double quotes with quotes, backslashes, control characters, invalid UTF-8 bytes
// and non-printable characters escaped; printable non-ASCII characters are kept as they are
// (appendQuoted in the escaper).
std::string quote(std::string_view text);

}  // namespace belvane
