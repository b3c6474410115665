#include "base/quote.hpp"

#include <utf8proc.h>

#include "base/escape.hpp"

namespace belvane {

Utf8Char decodeUtf8(std::string_view s) {
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0 || cp < 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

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

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      text.remove_prefix(1);
      if (appendShortEscape(out, c, kQuoteEscapes)) continue;
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        appendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    Utf8Char u = decodeUtf8(text);
    if (u.cp < 0) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (printable(u.cp)) {
      out.append(text.substr(0, u.len));
    } else if (u.cp < 0x10000) {
      out += "\\u";
      appendHex(out, static_cast<uint32_t>(u.cp), 4);
    } else {
      out += "\\U";
      appendHex(out, static_cast<uint32_t>(u.cp), 8);
    }
    text.remove_prefix(u.len);
  }
  out.push_back('"');
  return out;
}

}  // namespace belvane
