#include "base/json.hpp"

#include "base/escape.hpp"
#include "base/quote.hpp"

namespace belvane {

std::string jsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      text.remove_prefix(1);
      if (appendShortEscape(out, c, kJSONEscapes)) continue;
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        appendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    Utf8Char u = decodeUtf8(text);
    if (u.cp < 0) {
      out += "\\ufffd";
    } else if (u.cp == 0x2028) {
      out += "\\u2028";
    } else if (u.cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(text.substr(0, u.len));
    }
    text.remove_prefix(u.len);
  }
  out.push_back('"');
  return out;
}

std::string jsonObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    out += jsonString(key);
    out.push_back(':');
    out += jsonString(value);
  }
  out.push_back('}');
  return out;
}

std::string jsonArray(const std::vector<std::map<std::string, std::string>>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += jsonObject(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace belvane
