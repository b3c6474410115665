/*
 * Writes and reads the service's escaping formats, with the differences between them held in
 * tables. The JSON and quoted writers share one pattern: forEachUtf8 splits the text, ASCII bytes
 * try the short escapes first, and only what is left reaches the hex forms or is copied. The
 * append functions add to the caller's string without clearing it, so a longer text can be built
 * in one buffer.
 */
#include "base/escape.hpp"

#include <utf8proc.h>

namespace belvane {

namespace {

bool printable(int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Starts at the highest wanted digit: 0x2f with 4 digits uses shifts 12, 8, 4 and 0 and gives
// "002f". Digits must not exceed 8, as shifting a 32-bit value by 32 or more is undefined.
void appendHex(std::string& out, uint32_t v, int digits, HexCase hexCase) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* alphabet = hexCase == HexCase::upper ? kUpper : kLower;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(alphabet[(v >> shift) & 0xf]);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint8_t> hexByte(char hi, char lo) {
  int h = hexValue(hi);
  int l = hexValue(lo);
  // Tested before combining, since a -1 would otherwise be merged into a plausible byte.
  if (h < 0 || l < 0) return std::nullopt;
  return static_cast<uint8_t>(h << 4 | l);
}

// With kQueryComponentBytes a "/" becomes "%2F". Bytes are handled singly, so a two-byte UTF-8
// character outside the set gives two escapes.
void appendPercentEncoded(std::string& out, std::string_view s, const ByteSet& keep) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (keep.contains(u)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      appendHex(out, u, 2, HexCase::upper);
    }
  }
}

std::string percentEncode(std::string_view s, const ByteSet& keep) {
  std::string out;
  out.reserve(s.size());
  appendPercentEncoded(out, s, keep);
  return out;
}

std::optional<std::string> percentDecode(std::string_view s, PlusMeans plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41" has
      // size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      std::optional<uint8_t> b = hexByte(s[i + 1], s[i + 2]);
      if (!b) return std::nullopt;
      out.push_back(static_cast<char>(*b));
      i += 2;
    } else if (c == '+' && plus == PlusMeans::blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool appendShortEscape(std::string& out, unsigned char c, const ShortEscapes& format) {
  char l = format.letter(c);
  if (l == 0) return false;
  out.push_back('\\');
  out.push_back(l);
  return true;
}

Utf8Char decodeUtf8(std::string_view s) {
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // Length 1 even on failure makes forEachUtf8 move on by one byte, so bad input cannot stall it.
  if (n <= 0 || cp < 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

void appendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  forEachUtf8(text, [&](Utf8Char u, std::string_view bytes) {
    if (u.cp >= 0 && u.cp < 0x80) {
      auto c = static_cast<unsigned char>(u.cp);
      if (appendShortEscape(out, c, kJSONEscapes)) return;
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        appendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
    } else if (u.cp < 0) {
      out += "\\ufffd";
    } else if (u.cp == 0x2028) {
      out += "\\u2028";
    } else if (u.cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(bytes);
    }
  });
  out.push_back('"');
}

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  forEachUtf8(text, [&](Utf8Char u, std::string_view bytes) {
    if (u.cp >= 0 && u.cp < 0x80) {
      auto c = static_cast<unsigned char>(u.cp);
      if (appendShortEscape(out, c, kQuoteEscapes)) return;
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        appendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
    } else if (u.cp < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
    } else if (printable(u.cp)) {
      out.append(bytes);
    } else if (u.cp < 0x10000) {
      out += "\\u";
      appendHex(out, static_cast<uint32_t>(u.cp), 4);
    } else {
      out += "\\U";
      appendHex(out, static_cast<uint32_t>(u.cp), 8);
    }
  });
  out.push_back('"');
}

void appendEscaped(std::string& out, std::string_view s, const ByteEscapes& format) {
  for (char c : s) {
    std::string_view text = format.text(static_cast<unsigned char>(c));
    // An empty text means the byte is kept, so a table cannot be used to delete bytes.
    if (text.empty()) {
      out.push_back(c);
    } else {
      out.append(text);
    }
  }
}

std::string escapeBytes(std::string_view s, const ByteEscapes& format) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, format);
  return out;
}

std::string htmlEscape(std::string_view text) {
  return escapeBytes(text, kHTMLEscapes);
}

}  // namespace belvane
