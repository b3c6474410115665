/*
 * Checks the two JSON writers against exact output: jsonString for a single quoted string, and
 * jsonObject for a flat map of strings. The object rows also show that keys and values go through
 * the same kind of escaping.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace belvane {
namespace {

using namespace std::string_view_literals;

TEST(JsonString, EscapesLikeTheReplyEncoder) {
  struct Case {
    std::string_view name, in, want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"empty", "", R"("")"},
           {"plain text and slash stay", "a/b c", R"("a/b c")"},
           {"HTML characters", "<a>&", R"("\u003ca\u003e\u0026")"},
           {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
           {"short control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
           {"NUL", "\x00"sv, R"("\u0000")"},
           {"U+0001", "\x01", R"("\u0001")"},
           {"bell has no short escape", "\a", R"("\u0007")"},
           {"vertical tab has no short escape", "\v", R"("\u000b")"},
           {"escape", "\x1b", R"("\u001b")"},
           {"U+001F", "\x1f", R"("\u001f")"},
           {"DEL stays raw", "\x7f", "\"\x7f\""},
           {"quote and backslash", "\"\\", R"("\"\\")"},
           {"printable non-ASCII stays raw", "\xc3\xa9\xf0\x9f\x98\x80",
            "\"\xc3\xa9\xf0\x9f\x98\x80\""},
           {"no-break space stays raw", "\xc2\xa0", "\"\xc2\xa0\""},
           {"an encoded replacement character stays raw", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
           {"lone bad byte", "a\xffz", R"("a\ufffdz")"},
           {"truncated sequence: one per byte", "a\xe2\x82z", R"("a\ufffd\ufffdz")"},
           {"truncated at the end", "\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
           {"overlong: one per byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
           {"surrogate: one per byte", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.in), c.want);
  }
}

TEST(JsonObject, CompactWithKeysInByteOrder) {
  struct Case {
    std::string_view name;
    // The map sorts its keys, so the order in which a row lists them does not matter. std::string
    // compares bytes as unsigned values: 'B' (0x42) comes before 'a' (0x61), '_' (0x5f) before 'b'
    // (0x62), and 0xc3 after 'z' (0x7a).
    std::map<std::string, std::string> in;
    std::string_view want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"empty object", {}, "{}"},
           {"one member", {{"error", "boom"}}, R"({"error":"boom"})"},
           {"sorted",
            {{"task_status", "done"}, {"task_id", "x"}},
            R"({"task_id":"x","task_status":"done"})"},
           {"uppercase before lowercase", {{"a", "1"}, {"B", "2"}}, R"({"B":"2","a":"1"})"},
           {"prefix before its extension, underscore before letters",
            {{"ab", "1"}, {"a_b", "2"}, {"a", "3"}},
            R"({"a":"3","a_b":"2","ab":"1"})"},
           {"non-ASCII key after ASCII",
            {{"\xc3\xa9", "1"}, {"z", "2"}},
            "{\"z\":\"2\",\"\xc3\xa9\":\"1\"}"},
           {"keys and values are escaped", {{"<k>", "a\nb"}}, R"({"\u003ck\u003e":"a\nb"})"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonObject(c.in), c.want);
  }
}

}  // namespace
}  // namespace belvane
