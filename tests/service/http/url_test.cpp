/*
 * Checks four URL helpers, parseTarget, queryValue, escapePath and routePath, against tables of
 * inputs and expected results. Each test loops over its own table and shares no state with the
 * others, so a row can be added without touching another test. In the first two tables nullopt
 * stands for no result, which is distinct from an empty string.
 */
#include "service/http/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace belvane {
namespace {

// The method matters to the outcome: "host:443" is accepted with an empty path for CONNECT but
// rejected for GET.
struct TargetCase {
  const char* method;
  std::string target;
  std::optional<std::string> path;  // nullopt: rejected
  // Excludes the "?", so "/p?" and a target without a query both expect "". Not compared for
  // rejected targets.
  std::string rawQuery;
};

TEST(ParseTarget, SplitsDecodesOrRejects) {
  // The split is at the first "?", so "/a?b?c" gives "/a" and "b?c". The NUL row passes a length
  // of 4 because a plain literal would end at "/a".
  const TargetCase cases[] = {
      {"GET", "/belvane/healthz", "/belvane/healthz", ""},
      {"GET", "/p?q=1&r=%zz", "/p", "q=1&r=%zz"},  // the query stays raw
      {"GET", "/p?", "/p", ""},
      {"GET", "/a?b?c", "/a", "b?c"},
      {"GET", "/belvane%2Fhealthz", "/belvane/healthz", ""},
      {"GET", "/a%20b+c", "/a b+c", ""},  // "+" is a blank only in a query
      {"GET", "/%e2%82%AC", "/\xe2\x82\xac", ""},
      {"GET", "/a%00b", std::string("/a\0b", 4), ""},
      {"GET", "/a#f", "/a#f", ""},
      {"GET", "/bad%zz", std::nullopt, ""},
      {"GET", "/bad%4", std::nullopt, ""},
      {"GET", "/bad%", std::nullopt, ""},
      {"GET", "*", "*", ""},
      {"GET", "http://host:1/p/q?x=1", "/p/q", "x=1"},
      {"GET", "http://host", "", ""},
      {"GET", "http://host?x", "", "x"},
      {"GET", "p", std::nullopt, ""},
      {"GET", "?a=1", std::nullopt, ""},
      {"GET", "", std::nullopt, ""},
      {"GET", "http:/p", std::nullopt, ""},
      {"GET", "1http://h/p", std::nullopt, ""},
      {"GET", "/a\x7f", std::nullopt, ""},
      {"GET", "/a\tb", std::nullopt, ""},
      {"CONNECT", "host:443", "", ""},
      {"GET", "host:443", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + std::string(" ") + c.target);
    auto t = parseTarget(c.method, c.target);
    // Must be an ASSERT: once both sides agree, a set t guarantees that c.path can be dereferenced
    // below.
    ASSERT_EQ(t.has_value(), c.path.has_value());
    if (!t) continue;
    EXPECT_EQ(t->path, *c.path);
    EXPECT_EQ(t->rawQuery, c.rawQuery);
  }
}

struct QueryCase {
  std::string rawQuery;
  const char* key;
  std::optional<std::string> value;
};

TEST(QueryValue, FollowsTheFormEncodingRules) {
  // A ";" spoils everything up to the next "&": "b=1;a=2" is one skipped pair, so "a" is not
  // found.
  const QueryCase cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},  // the first value wins
      {"a=x+y", "a", "x y"},
      {"a=x%20y%2B", "a", "x y+"},
      {"%61=1", "a", "1"},  // keys are decoded too
      {"a=1=2", "a", "1=2"},
      {"a", "a", ""},
      {"a=", "a", ""},
      {"&&a=1&", "a", "1"},
      {"a=%zz&a=2", "a", "2"},   // a pair with a bad escape is skipped
      {"a%zz=1&a=2", "a", "2"},  // also in its key
      {"a=%4&a=%", "a", std::nullopt},
      {"a=1;b=2&a=3", "a", "3"},  // a pair with ";" is skipped
      {"b=1;a=2", "a", std::nullopt},
      {"task_id=abc", "task", std::nullopt},
      {"", "a", std::nullopt},
      {"A=1", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawQuery + " [" + c.key + "]");
    EXPECT_EQ(queryValue(c.rawQuery, c.key), c.value);
  }
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  // Escaping works byte by byte with uppercase hex, and "%" itself becomes "%25", so escaping
  // twice changes the result.
  const std::pair<std::string, std::string> cases[] = {
      {"/belvane/healthz", "/belvane/healthz"},
      {"/a b", "/a%20b"},
      {"/a?b#c%d", "/a%3Fb%23c%25d"},
      {"/$&+,/:;=@-_.~", "/$&+,/:;=@-_.~"},
      {"/!*'()\"<>", "/%21%2A%27%28%29%22%3C%3E"},
      {"/\xc3\xa9", "/%C3%A9"},
      {std::string("/\0\n", 3), "/%00%0A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escapePath(in), out) << in;
}

TEST(RoutePath, CleansAndKeepsATrailingSlash) {
  // Only a slash that ends the input is kept: "/a/./" gives "/a/", but "/a/." gives "/a". A ".."
  // at the root is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},         {"/", "/"},        {"//", "/"},
      {"a", "/a"},       {"/a//b", "/a/b"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../a", "/a"},   {"/a/", "/a/"},
      {"/a//", "/a/"},   {"/a/.", "/a"},    {"/a/./", "/a/"},
      {"/a/..", "/"},    {"/a/../", "/"},   {"/belvane/healthz", "/belvane/healthz"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(routePath(in), out) << in;
}

}  // namespace
}  // namespace belvane
