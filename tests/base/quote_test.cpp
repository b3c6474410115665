/*
 * Checks how quote turns arbitrary bytes into double-quoted text. The four tests split the input
 * by kind: ASCII, malformed UTF-8, printable characters beyond ASCII, and characters that need an
 * escape. Each hands its rows to expectQuotes, which compares them one by one. Expected texts with
 * escapes are mostly raw strings, so a backslash there is one in the output.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace belvane {
namespace {

using namespace std::string_view_literals;

// The input is a view with its own length, so it can hold a NUL. That row needs the sv suffix:
// without it the length would be counted up to the NUL, and the row would test empty text.
struct QuoteCase {
  std::string_view name;
  std::string_view in;
  std::string_view want;
};

// The braced rows live until the call ends, so the loop can read them by reference.
void expectQuotes(std::initializer_list<QuoteCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(Quote, AsciiControlsUseShortEscapesOrTwoHexDigits) {
  // The last input is split after \x01 because a C++ hex escape takes in all hex digits that
  // follow, so "\x01c" would be one character. The output has exactly two digits, so the c after
  // them is plain text.
  expectQuotes({
      {"the empty text is a pair of quotes", "", R"("")"},
      {"plain ASCII and the blank stay", "a b~", R"("a b~")"},
      {"bell", "\a", R"("\a")"},
      {"backspace", "\b", R"("\b")"},
      {"form feed", "\f", R"("\f")"},
      {"newline", "\n", R"("\n")"},
      {"carriage return", "\r", R"("\r")"},
      {"tab", "\t", R"("\t")"},
      {"vertical tab", "\v", R"("\v")"},
      {"NUL", "\x00"sv, R"("\x00")"},
      {"escape", "\x1b", R"("\x1b")"},
      {"unit separator", "\x1f", R"("\x1f")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"quote", "say \"hi\"", R"("say \"hi\"")"},
      {"backslash", "C:\\dir", R"("C:\\dir")"},
      {"controls amid text",
       "a\tb\x01"
       "c\n",
       R"("a\tb\x01c\n")"},
  });
}

TEST(Quote, EachByteOfInvalidUtf8IsAHexEscape) {
  // An invalid sequence must not swallow what follows it: in e2 82 z both bytes are escaped and z
  // stays. The overlong slash c0 af would decode to 0x2f, yet its bytes are escaped rather than
  // shown as "/".
  expectQuotes({
      {"lone 0xff", "\xff", R"("\xff")"},
      {"lone continuation byte", "a\x80z", R"("a\x80z")"},
      {"truncated three-byte sequence", "\xe2\x82z", R"("\xe2\x82z")"},
      {"sequence cut by the end of the text", "\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three-byte NUL", "\xe0\x80\x80", R"("\xe0\x80\x80")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"invalid byte then a valid character", "\xffé", "\"\\xff\xc3\xa9\""},
  });
}

TEST(Quote, PrintableNonAsciiStaysAsItIs) {
  // The U+FFFD row matters because decoders commonly report bad input with that very character.
  // Here its three bytes are well formed, so they stay.
  expectQuotes({
      {"e acute U+00E9", "\xc3\xa9", "\"\xc3\xa9\""},
      {"CJK", "\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"emoji U+1F600", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"combining mark U+0301", "e\xcc\x81", "\"e\xcc\x81\""},
      {"micro sign U+00B5", "\xc2\xb5s", "\"\xc2\xb5s\""},
      {"an encoded replacement character U+FFFD", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  });
}

TEST(Quote, NonPrintableCharactersUseUEscapes) {
  expectQuotes({
      {"no-break space U+00A0", "\xc2\xa0", R"("\u00a0")"},
      {"C1 control U+0085", "\xc2\x85", R"("\u0085")"},
      {"soft hyphen U+00AD (format)", "\xc2\xad", R"("\u00ad")"},
      {"zero width space U+200B", "\xe2\x80\x8b", R"("\u200b")"},
      {"ideographic space U+3000", "\xe3\x80\x80", R"("\u3000")"},
      {"byte order mark U+FEFF", "\xef\xbb\xbf", R"("\ufeff")"},
      {"line separator U+2028", "\xe2\x80\xa8", R"("\u2028")"},
      {"paragraph separator U+2029", "\xe2\x80\xa9", R"("\u2029")"},
      {"private use U+E000", "\xee\x80\x80", R"("\ue000")"},
      {"noncharacter U+FFFF", "\xef\xbf\xbf", R"("\uffff")"},
      {"unassigned U+10FFFF", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"tag character U+E0001", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"supplementary private use U+F0000", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
  });
}

}  // namespace
}  // namespace belvane
