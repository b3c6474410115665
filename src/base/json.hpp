// The JSON encoder of the control API's replies: objects of texts and plain texts, compact,
// members sorted by the bytes of their keys.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace belvane {

// A JSON string: quote and backslash escaped, control characters as \b \f \n \r \t or \u00XX,
// <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd
// (appendJSONString in the escaper).
std::string jsonString(std::string_view text);

// A JSON object of string members. std::map orders keys by their unsigned bytes.
std::string jsonObject(const std::map<std::string, std::string>& members);

// A JSON array of such objects, in the order given.
std::string jsonArray(const std::vector<std::map<std::string, std::string>>& items);

}  // namespace belvane
