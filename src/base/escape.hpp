// The one escaper: every escaping format of the service, and the one walk over UTF-8 text
// the formats that read characters share. Percent-encoding (URLs, log lines), JSON strings,
// quoted texts (%q), and the byte-for-text formats: HTML text, header values, metric label
// values. Each format is a table of data, so formats that differ by a few bytes differ only in
// their tables.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace belvane {

enum class HexCase { lower, upper };

// Appends the low `digits` hex digits of `v`, most significant first.
void appendHex(std::string& out, uint32_t v, int digits, HexCase hexCase = HexCase::lower);

// The value of a hex digit of either case, -1 for any other byte.
int hexValue(char c);

// Two hex digits as one byte; nullopt unless both are hex digits.
std::optional<uint8_t> hexByte(char hi, char lo);

// A set of byte values, built at compile time.
class ByteSet {
 public:
  constexpr bool contains(unsigned char c) const { return bits_[c]; }
  constexpr ByteSet with(std::string_view chars) const {
    ByteSet s = *this;
    for (char c : chars) s.bits_[static_cast<unsigned char>(c)] = true;
    return s;
  }
  constexpr ByteSet withRange(unsigned char first, unsigned char last) const {
    ByteSet s = *this;
    for (unsigned c = first; c <= last; ++c) s.bits_[c] = true;
    return s;
  }

 private:
  std::array<bool, 256> bits_{};
};

// What each percent format passes unescaped.
inline constexpr ByteSet kUnreservedBytes =
    ByteSet().withRange('a', 'z').withRange('A', 'Z').withRange('0', '9').with("-._~");
// A query key or value that belvanectl sends.
inline constexpr ByteSet kQueryComponentBytes = kUnreservedBytes;
// A path in the service's redirects (Location): "/" and most sub-delimiters stay.
inline constexpr ByteSet kPathBytes = kUnreservedBytes.with("$&+,/:;=@");
// A version as one segment of a release URL: unlike a path, "/" and ",;" are escaped too.
inline constexpr ByteSet kReleaseSegmentBytes = kUnreservedBytes.with("$&+:=@");
// A decoded request path in the service log: only the control bytes are escaped, as they could
// end the line early and forge the next one.
inline constexpr ByteSet kLogPathBytes = ByteSet().withRange(0x20, 0x7e).withRange(0x80, 0xff);

// Appends `s` with each byte outside `keep` as "%XX" (upper-case digits).
void appendPercentEncoded(std::string& out, std::string_view s, const ByteSet& keep);
std::string percentEncode(std::string_view s, const ByteSet& keep);

// Undoes "%XX" escapes (either case); nullopt on a "%" without two hex digits after it. With
// PlusMeans::blank a "+" reads as a blank, as in a query component.
enum class PlusMeans { plus, blank };
std::optional<std::string> percentDecode(std::string_view s, PlusMeans plus = PlusMeans::plus);

// Which of the one-letter backslash escapes of C ("\"\\abfnrtv") a format uses, as a table
// from an ASCII byte to its letter.
class ShortEscapes {
 public:
  consteval explicit ShortEscapes(std::string_view letters) {
    constexpr std::string_view kLetters = "\"\\abfnrtv";
    constexpr std::string_view kBytes = "\"\\\a\b\f\n\r\t\v";
    for (char l : letters) {
      size_t k = kLetters.find(l);
      if (k == std::string_view::npos) throw std::logic_error("not a C escape letter");
      letter_[static_cast<unsigned char>(kBytes[k])] = l;
    }
  }
  // The letter for `c`, 0 when the format has none.
  constexpr char letter(unsigned char c) const { return c < letter_.size() ? letter_[c] : 0; }

 private:
  std::array<char, 128> letter_{};
};

inline constexpr ShortEscapes kJSONEscapes("\"\\bfnrt");
inline constexpr ShortEscapes kQuoteEscapes("\"\\abfnrtv");

// Appends the backslash escape of `c` and returns true when the format has one for it.
bool appendShortEscape(std::string& out, unsigned char c, const ShortEscapes& format);

// One UTF-8 character at the start of `s`: its code point and length in bytes, or -1 and
// length 1 for a byte that does not start a valid encoding (shortest form, no surrogates, at
// most U+10FFFF).
struct Utf8Char {
  int32_t cp;
  size_t len;
};
Utf8Char decodeUtf8(std::string_view s);

// The walk over UTF-8 text: calls `each(u, bytes)` for every character of `text` in order, an
// ASCII byte, a whole valid sequence, or the one byte of an invalid one, with its bytes.
template <class Each>
void forEachUtf8(std::string_view text, Each&& each) {
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    Utf8Char u = c < 0x80 ? Utf8Char{c, 1} : decodeUtf8(text);
    each(u, text.substr(0, u.len));
    text.remove_prefix(u.len);
  }
}

// A JSON string in its quotes: quote and backslash escaped, control characters as \b \f \n \r
// \t or \u00XX, <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, invalid
// UTF-8 as \ufffd.
void appendJSONString(std::string& out, std::string_view text);

// A text in double quotes (%q) with quotes, backslashes, control characters, invalid UTF-8
// bytes (\xXX) and non-printable characters (\uXXXX, \UXXXXXXXX) escaped; printable non-ASCII
// characters are kept as they are.
void appendQuoted(std::string& out, std::string_view text);

// A format that writes some bytes as a text and keeps every other byte.
class ByteEscapes {
 public:
  consteval ByteEscapes(std::initializer_list<std::pair<char, std::string_view>> texts) {
    for (const auto& [c, text] : texts) text_[static_cast<unsigned char>(c)] = text;
  }
  // The text for `c`, empty when the byte is kept.
  constexpr std::string_view text(unsigned char c) const { return text_[c]; }

 private:
  std::array<std::string_view, 256> text_{};
};

// HTML text and attribute values: & ' < > " as character references.
inline constexpr ByteEscapes kHTMLEscapes{
    {'&', "&amp;"}, {'\'', "&#39;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}};
// An HTTP header value must not break the framing: line breaks become blanks.
inline constexpr ByteEscapes kHeaderValueEscapes{{'\r', " "}, {'\n', " "}};
// A label value of the metrics' text format.
inline constexpr ByteEscapes kPromLabelEscapes{{'\\', "\\\\"}, {'"', "\\\""}, {'\n', "\\n"}};

// Appends `s` with every byte the format has a text for written as that text.
void appendEscaped(std::string& out, std::string_view s, const ByteEscapes& format);
std::string escapeBytes(std::string_view s, const ByteEscapes& format);

// The text with & ' < > " written as HTML character references.
std::string htmlEscape(std::string_view text);

}  // namespace belvane
