#include "base/escape.hpp"

namespace belvane {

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
  if (h < 0 || l < 0) return std::nullopt;
  return static_cast<uint8_t>(h << 4 | l);
}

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

}  // namespace belvane
