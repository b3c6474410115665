/*
 * Checks two functions that work on path text alone, cleanPath on a single path and joinPath on a
 * list of parts, through tables of input and expected result. Each test loops over its rows and
 * puts the row's name into a scoped trace, so a failure tells which row broke. The expectations
 * are non-fatal, so one bad row does not hide the later ones. The join rows keep their parts in
 * vectors, which joinOf turns into the braced lists that joinPath is called with.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace belvane {
namespace {

TEST(CleanPath, ResolvesLexically) {
  struct Case {
    std::string_view name, in, want;
  };
  // In the row "mixed", the first two dot-dots remove def and abc and the third has nothing left
  // to remove, so it is kept. The same happens with ghi and jkl, which gives "../../mno".
  for (const auto& c : std::initializer_list<Case>{
           {"empty is the current directory", "", "."},
           {"already clean", "abc/def", "abc/def"},
           {"root", "/", "/"},
           {"dot", ".", "."},
           {"dot-dot", "..", ".."},
           {"trailing slash dropped", "abc/", "abc"},
           {"trailing slash dropped after root segment", "/abc/", "/abc"},
           {"repeated slashes collapse", "abc//def//ghi", "abc/def/ghi"},
           {"leading double slash", "//abc", "/abc"},
           {"slashes everywhere", "//a//b/", "/a/b"},
           {"only slashes", "///", "/"},
           {"dot segment removed", "a/./b", "a/b"},
           {"leading dot segment removed", "./a", "a"},
           {"trailing dot segment removed", "abc/.", "abc"},
           {"dot-dot removes the segment before", "a/../b", "b"},
           {"dot-dot of the only segment", "a/..", "."},
           {"two dot-dots climb two segments", "abc/def/../..", "."},
           {"dot-dot beyond a relative start is kept", "abc/def/../../..", ".."},
           {"leading dot-dots are kept", "../../a", "../../a"},
           {"kept dot-dot is not removed by a later one", "../a/..", ".."},
           {"dot-dot at the root is dropped", "/../a", "/a"},
           {"climbing past the root stops there", "/abc/def/../../..", "/"},
           {"mixed", "abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
           {"dot then dot-dot", "abc/./../def", "def"},
           {"dot-dots and dots pile up", "abc/../../././../def", "../../def"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

// The length of a braced list is fixed in the source, so each size needs a case of its own. A row
// with four parts needs a new case here first.
std::string joinOf(const std::vector<std::string_view>& p) {
  switch (p.size()) {
    case 0:
      return joinPath({});
    case 1:
      return joinPath({p[0]});
    case 2:
      return joinPath({p[0], p[1]});
    case 3:
      return joinPath({p[0], p[1], p[2]});
  }
  // A fatal assertion cannot be used in a function that returns a value. This one marks the test
  // as failed even when the row expects the empty text returned below.
  ADD_FAILURE() << "table row with too many parts";
  return "";
}

TEST(JoinPath, SkipsEmptyPartsAndCleans) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> parts;
    std::string_view want;
  };
  // With no non-empty part the result is empty, whereas cleanPath turns empty text into ".".
  // Otherwise the joined text is cleaned as a whole: "a", "..", ".." loses a to the first dot-dot
  // and keeps the second.
  for (const auto& c : std::initializer_list<Case>{
           {"no parts", {}, ""},
           {"one empty part", {""}, ""},
           {"all parts empty", {"", "", ""}, ""},
           {"one part", {"a"}, "a"},
           {"one part is cleaned", {"a//b/"}, "a/b"},
           {"two parts", {"a", "b"}, "a/b"},
           {"empty second part skipped", {"a", ""}, "a"},
           {"empty first part skipped, result stays relative", {"", "b"}, "b"},
           {"empty middle part skipped", {"/run", "", "stack.yaml"}, "/run/stack.yaml"},
           {"root and a part", {"/", "a"}, "/a"},
           {"root and an empty part", {"/", ""}, "/"},
           {"slash at the seam not doubled", {"a/", "b"}, "a/b"},
           {"absolute second part is not special", {"/a", "/b"}, "/a/b"},
           {"dot-dot in a later part climbs", {"/data/dl", "../x"}, "/data/x"},
           {"dot-dot climbing out of a relative start", {"a", "..", ".."}, ".."},
           {"dot-dot cannot climb above the root", {"/", "..", "etc"}, "/etc"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joinOf(c.parts), c.want);
  }
}

}  // namespace
}  // namespace belvane
