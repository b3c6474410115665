/*
 * Checks the escaping and decoding helpers from the bottom up: hex digits, percent-encoding and
 * its decoder, one-letter backslash escapes, the whole-string formats, and UTF-8 decoding. Most
 * tests state a format's rule a second time as a small predicate or function, run all 256 byte
 * values through it, and compare the result with the library's table. The same bytes are then
 * escaped as one string, which shows that neighbours do not change the outcome.
 */
#include "base/escape.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belvane {
namespace {

using namespace std::string_view_literals;

// The digit count is exact: a short value is padded with zeros, 0x7 in two digits giving "07", and
// a long one loses its upper digits, 0x1234 in two digits giving "34".
TEST(Hex, AppendsTheLowDigitsMostSignificantFirst) {
  struct Case {
    uint32_t v;
    int digits;
    HexCase hexCase;
    std::string_view want;
  };
  const Case cases[] = {
      {0x0, 1, HexCase::lower, "0"},
      {0xab, 2, HexCase::lower, "ab"},
      {0xab, 2, HexCase::upper, "AB"},
      {0x7, 2, HexCase::upper, "07"},
      {0x1234, 2, HexCase::lower, "34"},
      {0x2028, 4, HexCase::lower, "2028"},
      {0x1f600, 8, HexCase::lower, "0001f600"},
      {0xffffffff, 8, HexCase::upper, "FFFFFFFF"},
  };
  for (const Case& c : cases) {
    // The string starts out non-empty so that a function that overwrote it instead of appending
    // would fail.
    std::string out = "x";
    appendHex(out, c.v, c.digits, c.hexCase);
    // Appended rather than `"x" + std::string(...)`, on which GCC 12 warns falsely (-Wrestrict).
    EXPECT_EQ(out, std::string("x").append(c.want)) << c.v << " " << c.digits;
  }
}

TEST(Hex, DigitsOfEitherCaseAndNothingElseHaveAValue) {
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    int want = b >= '0' && b <= '9'   ? b - '0'
               : b >= 'a' && b <= 'f' ? b - 'a' + 10
               : b >= 'A' && b <= 'F' ? b - 'A' + 10
                                      : -1;
    EXPECT_EQ(hexValue(c), want) << b;
    // The byte under test is tried in both positions next to a fixed '1'. For 'a', worth 10, the
    // high position gives 0xa1 and the low one 0x1a.
    std::optional<uint8_t> hi = hexByte(c, '1'), lo = hexByte('1', c);
    // These two must stop the test on a mismatch, since the optionals are dereferenced below.
    ASSERT_EQ(hi.has_value(), want >= 0) << b;
    ASSERT_EQ(lo.has_value(), want >= 0) << b;
    if (want >= 0) {
      EXPECT_EQ(*hi, want << 4 | 1) << b;
      EXPECT_EQ(*lo, 0x10 | want) << b;
    }
  }
}

// True for ASCII letters, digits, "-._~" and the bytes in `more`. The ranges are spelled out
// rather than left to isalnum, whose answer depends on the locale.
bool unreservedOr(unsigned char c, std::string_view more) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos ||
         more.find(static_cast<char>(c)) != std::string_view::npos;
}

// Pairs a library table, `keep`, with an independent statement of the same rule, `kept`. A change
// to the set of kept bytes has to be made in both, and in `punctuation` if it touches one of those
// characters.
struct PercentFormat {
  std::string_view name;
  const ByteSet& keep;
  std::function<bool(unsigned char)> kept;  // the rule, byte by byte
  std::string_view punctuation;             // kPunctuation encoded
};

// The space and all ASCII punctuation in byte order, so each encoded string below can be read
// against it from left to right.
constexpr std::string_view kPunctuation = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// A release segment keeps what a path keeps except "," "/" and ";", so a slash inside the segment
// becomes %2F. The log format escapes only control bytes and DEL, which is why its expected
// punctuation is the input itself.
const PercentFormat kFormats[] = {
    {"query component", kQueryComponentBytes, [](unsigned char c) { return unreservedOr(c, ""); },
     "%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~"},
    {"path", kPathBytes, [](unsigned char c) { return unreservedOr(c, "$&+,/:;=@"); },
     "%20%21%22%23$%25&%27%28%29%2A+,-./:;%3C=%3E%3F@%5B%5C%5D%5E_%60%7B%7C%7D~"},
    {"release segment", kReleaseSegmentBytes,
     [](unsigned char c) { return unreservedOr(c, "$&+:=@"); },
     "%20%21%22%23$%25&%27%28%29%2A+%2C-.%2F:%3B%3C=%3E%3F@%5B%5C%5D%5E_%60%7B%7C%7D~"},
    {"log path", kLogPathBytes, [](unsigned char c) { return c >= 0x20 && c != 0x7f; },
     kPunctuation},
};

TEST(PercentEncode, EachFormatKeepsItsPunctuation) {
  for (const PercentFormat& f : kFormats) {
    EXPECT_EQ(percentEncode(kPunctuation, f.keep), f.punctuation) << f.name;
  }
}

TEST(PercentEncode, EveryByteIsKeptOrTwoUpperCaseDigitsByTheFormatsRule) {
  for (const PercentFormat& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::string all, want;
    for (int b = 0; b < 256; ++b) {
      auto c = static_cast<unsigned char>(b);
      std::string one(1, static_cast<char>(c));
      // Room for "%", two digits and the terminating NUL.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", b);
      std::string expected = f.kept(c) ? one : escaped;
      EXPECT_EQ(percentEncode(one, f.keep), expected) << b;
      all += one;
      want += expected;
    }
    std::string out = "prefix/";
    appendPercentEncoded(out, all, f.keep);
    EXPECT_EQ(out, "prefix/" + want);
    // A format that escapes "%" reads back whole; a kept "+" must stay a plus. (The log format
    // leaves "%" raw: its lines are read by people, never decoded.)
    if (!f.kept('%')) {
      // Where "+" is kept, reading it as a blank would turn the input's plus into a space. Where
      // it is escaped, the encoded text holds no raw "+", so even the blank reading has to give
      // the input back.
      PlusMeans plus = f.kept('+') ? PlusMeans::plus : PlusMeans::blank;
      EXPECT_EQ(percentDecode(want, plus), all);
    }
  }
  EXPECT_EQ(percentEncode("", kPathBytes), "");
}

TEST(PercentDecode, DigitsOfEitherCaseAndBadEscapes) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> plus, blank;  // nullopt: rejected
  };
  // "%2541" yields "%41" because "%25" becomes "%" and the decoder does not look at its own output
  // again. The last two rows hold a blank and a sign, which number parsers such as strtol would
  // skip or accept but which are not hex digits. The expected bytes with a NUL need the sv suffix,
  // as a plain literal would end at the NUL.
  const Case cases[] = {
      {"", "", ""},
      {"a/b", "a/b", "a/b"},
      {"%41%4a%4A", "AJJ", "AJJ"},
      {"%00%ff%7F", "\0\xff\x7f"sv, "\0\xff\x7f"sv},
      {"a+b%2B", "a+b+", "a b+"},
      {"%2541", "%41", "%41"},  // one pass only
      {"%", std::nullopt, std::nullopt},
      {"x%4", std::nullopt, std::nullopt},
      {"x%41%", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
      {"%4%41", std::nullopt, std::nullopt},
      {"%g0", std::nullopt, std::nullopt},
      {"%0g", std::nullopt, std::nullopt},
      {"% 1", std::nullopt, std::nullopt},
      {"%+1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Without a second argument the decoder has to behave as with PlusMeans::plus, hence the same
    // column for both.
    EXPECT_EQ(percentDecode(c.in), c.plus) << c.in;
    EXPECT_EQ(percentDecode(c.in, PlusMeans::plus), c.plus) << c.in;
    EXPECT_EQ(percentDecode(c.in, PlusMeans::blank), c.blank) << c.in;
  }
}

TEST(ShortEscapes, EachFormatUsesItsLettersAndNoOtherByteHasOne) {
  struct Case {
    std::string_view name;
    const ShortEscapes& format;
    std::string_view letters;
    std::string_view want;  // kCEscapable, each byte escaped or "."
  };
  // The nine bytes with a one-letter escape in either format. JSON has none for \a and \v, which
  // show as "." in its expected string.
  static constexpr std::string_view kCEscapable = "\"\\\a\b\f\n\r\t\v";
  const Case cases[] = {
      {"JSON", kJSONEscapes, "\"\\bfnrt", R"(\"\\.\b\f\n\r\t.)"},
      {"quote", kQuoteEscapes, "\"\\abfnrtv", R"(\"\\\a\b\f\n\r\t\v)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    for (char b : kCEscapable) {
      // A false return means the byte has no letter in this format and nothing was appended.
      if (!appendShortEscape(out, static_cast<unsigned char>(b), c.format)) out.push_back('.');
    }
    EXPECT_EQ(out, c.want);
    // The string above shows which of the nine bytes are escaped; a total equal to the number of
    // letters, 7 for JSON and 9 for quote, then proves that no other byte is.
    size_t escaped = 0;
    for (int b = 0; b < 256; ++b) {
      std::string one;
      if (appendShortEscape(one, static_cast<unsigned char>(b), c.format)) {
        ++escaped;
        EXPECT_EQ(one.size(), 2u) << b;
        EXPECT_EQ(one[0], '\\') << b;
        EXPECT_EQ(c.format.letter(static_cast<unsigned char>(b)), one[1]) << b;
      } else {
        EXPECT_EQ(one, "") << b;
        EXPECT_EQ(c.format.letter(static_cast<unsigned char>(b)), 0) << b;
      }
    }
    EXPECT_EQ(escaped, c.letters.size());
  }
}

// Every format of the escaper but percent-encoding (above), by its rule for each byte alone,
// and for all 256 bytes in a row. Alone, every byte from 0x80 up is invalid UTF-8, and so it is
// in the row, where no byte after one starts a sequence it could continue.
TEST(EscapeFormats, EveryByteAloneAndAllInARowByTheFormatsRule) {
  struct Case {
    std::string_view name;
    std::function<void(std::string&, std::string_view)> append;
    bool quoted;  // the format's output stands in double quotes
    std::function<std::string(unsigned char)> rule;
  };
  // Adapts a table to the two-argument form that `append` expects. The returned lambda holds a
  // reference, so the table must outlive the cases.
  auto bytes = [](const ByteEscapes& format) {
    return [&format](std::string& out, std::string_view s) { appendEscaped(out, s, format); };
  };
  auto kept = [](unsigned char c) { return std::string(1, static_cast<char>(c)); };
  auto hex = [](const char* prefix, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%s%02x", prefix, c);
    return std::string(buf);
  };
  // "\\" and the letter of `c` among the C escapes `escapable` stand for, or "" without one.
  auto letter = [](unsigned char c, std::string_view escapable, std::string_view letters) {
    // The position in `escapable` is used as the index into `letters`, so the two strings must
    // list their entries in the same order. For JSON, newline is at position 4 in the first and
    // 'n' at position 4 in the second.
    size_t k = escapable.find(static_cast<char>(c));
    return k == std::string_view::npos ? std::string() : std::string("\\") + letters[k];
  };
  const Case cases[] = {
      {"JSON", appendJSONString, true,
       [&](unsigned char c) {
         if (c >= 0x80) return std::string("\\ufffd");
         if (auto l = letter(c, "\"\\\b\f\n\r\t", "\"\\bfnrt"); !l.empty()) return l;
         if (c < 0x20 || c == '<' || c == '>' || c == '&') return hex("\\u00", c);
         return kept(c);
       }},
      {"quote", appendQuoted, true,
       [&](unsigned char c) {
         if (c >= 0x80) return hex("\\x", c);
         if (auto l = letter(c, "\"\\\a\b\f\n\r\t\v", "\"\\abfnrtv"); !l.empty()) return l;
         if (c < 0x20 || c == 0x7f) return hex("\\x", c);
         return kept(c);
       }},
      {"HTML", bytes(kHTMLEscapes), false,
       [&](unsigned char c) {
         // Only the first entry names its type; the list takes its element type from it and the
         // other entries convert.
         for (auto [b, text] : {std::pair{'&', "&amp;"},
                                {'\'', "&#39;"},
                                {'<', "&lt;"},
                                {'>', "&gt;"},
                                {'"', "&#34;"}}) {
           if (c == static_cast<unsigned char>(b)) return std::string(text);
         }
         return kept(c);
       }},
      {"header value", bytes(kHeaderValueEscapes), false,
       [&](unsigned char c) { return c == '\r' || c == '\n' ? std::string(" ") : kept(c); }},
      {"metric label", bytes(kPromLabelEscapes), false,
       [&](unsigned char c) {
         if (c == '\\' || c == '"') return std::string("\\") + static_cast<char>(c);
         return c == '\n' ? std::string("\\n") : kept(c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string q = c.quoted ? "\"" : "";
    std::string all, want;
    for (int b = 0; b < 256; ++b) {
      std::string one(1, static_cast<char>(b));
      std::string expected = c.rule(static_cast<unsigned char>(b));
      std::string out = "x";
      c.append(out, one);
      // The quotes go around the newly added part only; what stood in the string before is left as
      // it was.
      EXPECT_EQ(out, std::string("x").append(q).append(expected).append(q)) << b;
      all += one;
      want += expected;
    }
    std::string out = "prefix/";
    c.append(out, all);
    EXPECT_EQ(out, std::string("prefix/").append(q).append(want).append(q));
  }
  EXPECT_EQ(escapeBytes("", kHTMLEscapes), "");
  // Each of the two line-end bytes becomes a blank of its own, so the value keeps its length.
  EXPECT_EQ(escapeBytes("a\r\nb", kHeaderValueEscapes), "a  b");
}

TEST(HtmlEscape, EscapesTheFiveSpecialCharacters) {
  EXPECT_EQ(htmlEscape("/a?x=<1>&y='\"'"), "/a?x=&lt;1&gt;&amp;y=&#39;&#34;&#39;");
  EXPECT_EQ(htmlEscape("/plain"), "/plain");
}

TEST(ForEachUtf8, GivesEachCharacterWithItsBytes) {
  std::vector<std::pair<int32_t, std::string>> seen;
  // The input is "a", a two-byte character, the first two bytes of a three-byte one, a four-byte
  // character and a stray 0xff. The cut-off sequence comes out as two separate bad bytes, and
  // decoding picks up again at the next valid start.
  forEachUtf8("a\xc3\xa9\xe2\x82\xf0\x9f\x98\x80\xff", [&](Utf8Char u, std::string_view bytes) {
    EXPECT_EQ(u.len, bytes.size());
    seen.emplace_back(u.cp, std::string(bytes));
  });
  const std::vector<std::pair<int32_t, std::string>> want = {
      {'a', "a"},  {0xe9, "\xc3\xa9"}, {-1, "\xe2"}, {-1, "\x82"}, {0x1f600, "\xf0\x9f\x98\x80"},
      {-1, "\xff"}};
  EXPECT_EQ(seen, want);
}

TEST(DecodeUtf8, ReportsLengthOrOneBadByte) {
  struct Case {
    std::string_view name, in;
    int32_t cp;
    size_t len;
  };
  // The "!" after the two-byte character must not be counted in its length. The surrogate bytes
  // would spell U+D800, and the overlong pair would spell "/" in two bytes; both are rejected with
  // length 1, so a caller can step on by a single byte.
  for (const auto& c : std::initializer_list<Case>{
           {"ASCII", "a", 'a', 1},
           {"two bytes", "\xc3\xa9!", 0xe9, 2},
           {"four bytes", "\xf0\x9f\x98\x80", 0x1f600, 4},
           {"truncated", "\xe2\x82", -1, 1},
           {"surrogate", "\xed\xa0\x80", -1, 1},
           {"overlong", "\xc0\xaf", -1, 1},
       }) {
    SCOPED_TRACE(c.name);
    Utf8Char u = decodeUtf8(c.in);
    EXPECT_EQ(u.cp, c.cp);
    EXPECT_EQ(u.len, c.len);
  }
}

}  // namespace
}  // namespace belvane
