/*
 * Builds each reply by appending to one string, arrays out of objects and objects out of pairs,
 * with keys and values alike passed through appendJSONString so that both are escaped.
 */
#include "base/json.hpp"

#include "base/escape.hpp"

namespace belvane {

std::string jsonString(std::string_view text) {
  std::string out;
  // Room for the two quotes; escapes can still make it grow.
  out.reserve(text.size() + 2);
  appendJSONString(out, text);
  return out;
}

std::string jsonObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    appendJSONString(out, key);
    out.push_back(':');
    appendJSONString(out, value);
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
