// Lexical path handling: every path the service builds goes through joinPath.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace belvane {

// The shortest path equivalent to `p` by purely lexical rules: repeated slashes collapsed,
// "." segments removed, ".." segments resolved against the segment before them (and dropped
// at the root). An empty path cleans to ".". A trailing slash is removed, except for "/".
std::string cleanPath(std::string_view p);

// Joins the non-empty parts with one slash and cleans the result; all parts empty gives "".
std::string joinPath(std::initializer_list<std::string_view> parts);

}  // namespace belvane
