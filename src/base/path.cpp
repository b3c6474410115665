/*
 * Cleans paths as text alone, without asking the file system, so a symbolic link before a ".." is
 * not followed. joinPath only glues its parts together and leaves the resolving to cleanPath.
 */
#include "base/path.hpp"

#include <vector>

namespace belvane {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> segs;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a real name is popped: "a/../../b" drops a, keeps the second ".." and gives "../b".
      if (segs.size() > dotdots) {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(segs[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined.push_back('/');
    // A later part can climb out of an earlier one: "/a" and "../b" give "/b".
    joined.append(part);
    any = true;
  }
  if (!any) return "";
  return cleanPath(joined);
}

}  // namespace belvane
