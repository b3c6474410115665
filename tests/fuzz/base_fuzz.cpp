// The base module's codecs: %q quoting, the JSON encoder, the duration notation and lexical
// paths. The first byte picks the codec, the rest is its input. Where the codec has an inverse
// (quoting, JSON, durations) the target decodes the output with an independent decoder and
// checks the round trip.
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "check.hpp"

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (shortest form, no
// surrogates, at most U+10FFFF), 0 if there is none; `cp` gets its code point.
size_t utf8At(std::string_view s, uint32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    uint32_t cp;
    size_t n = utf8At(s, cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::optional<uint32_t> hexDigits(std::string_view s, size_t n) {
  if (s.size() < n) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// The inverse of quote(): the text between the quotes with its escapes undone; nullopt for
// anything quote() never writes (a raw control byte, an unknown escape, a bare quote).
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    unsigned char c = static_cast<unsigned char>(q[0]);
    if (c == '"' || c < 0x20 || c == 0x7f) return std::nullopt;
    if (c != '\\') {
      uint32_t cp;
      size_t n = utf8At(q, cp);
      if (n == 0) return std::nullopt;  // quote() escapes every invalid byte
      out.append(q.substr(0, n));
      q.remove_prefix(n);
      continue;
    }
    if (q.size() < 2) return std::nullopt;
    char e = q[1];
    q.remove_prefix(2);
    static constexpr std::string_view kSimple = "\"\\abfnrtv";
    static constexpr std::string_view kValue = "\"\\\a\b\f\n\r\t\v";
    if (size_t k = kSimple.find(e); k != std::string_view::npos) {
      out.push_back(kValue[k]);
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) return std::nullopt;
    std::optional<uint32_t> v = hexDigits(q, digits);
    if (!v) return std::nullopt;
    q.remove_prefix(digits);
    if (e == 'x') {
      out.push_back(static_cast<char>(*v));
    } else {
      if (*v > 0x10ffff || (*v >= 0xd800 && *v <= 0xdfff)) return std::nullopt;
      appendUtf8(out, *v);
    }
  }
  return out;
}

void checkQuote(std::string_view in) {
  std::string q = belvane::quote(in);
  FUZZ_CHECK(validUtf8(q), q);
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7f, q);
  std::optional<std::string> back = unquote(q);
  FUZZ_CHECK(back.has_value(), q);
  FUZZ_CHECK(*back == in, q);
}

// What a JSON decoder must read back from jsonString(s): s with each byte that does not
// start a well-formed sequence replaced by U+FFFD.
std::string expectedJSONText(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    uint32_t cp;
    size_t n = utf8At(s, cp);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

void checkJSONString(std::string_view in) {
  std::string enc = belvane::jsonString(in);
  // Safe inside HTML and inside JavaScript source alike.
  FUZZ_CHECK(enc.find_first_of("<>&") == std::string::npos, enc);
  FUZZ_CHECK(enc.find("\xe2\x80\xa8") == std::string::npos, enc);
  FUZZ_CHECK(enc.find("\xe2\x80\xa9") == std::string::npos, enc);
  for (unsigned char c : enc) FUZZ_CHECK(c >= 0x20, enc);
  nlohmann::json v = nlohmann::json::parse(enc, nullptr, false);
  FUZZ_CHECK(!v.is_discarded() && v.is_string(), enc);
  FUZZ_CHECK(v.get<std::string>() == expectedJSONText(in), enc);
}

// An object from the input: members separated by 0x00, key and value by the first 0x01.
void checkJSONObject(std::string_view in) {
  std::vector<std::map<std::string, std::string>> items(1);
  for (size_t start = 0; start <= in.size();) {
    size_t end = in.find('\0', start);
    if (end == std::string_view::npos) end = in.size();
    std::string_view member = in.substr(start, end - start);
    if (member == "\x02") {
      items.emplace_back();  // the next item of the array
    } else {
      size_t sep = member.find('\x01');
      std::string key(member.substr(0, sep));
      std::string value(sep == std::string_view::npos ? "" : member.substr(sep + 1));
      items.back().emplace(key, value);
    }
    start = end + 1;
  }
  std::string arr = belvane::jsonArray(items);
  nlohmann::json v = nlohmann::json::parse(arr, nullptr, false);
  FUZZ_CHECK(!v.is_discarded() && v.is_array() && v.size() == items.size(), arr);
  for (size_t i = 0; i < items.size(); ++i) {
    std::string obj = belvane::jsonObject(items[i]);
    FUZZ_CHECK(arr.find(obj) != std::string::npos, arr);
    const nlohmann::json& o = v[i];
    FUZZ_CHECK(o.is_object(), arr);
    // Keys that differ only in invalid bytes decode alike; their values are not compared.
    std::map<std::string, std::string> expected;
    std::map<std::string, int> seen;
    for (const auto& [k, val] : items[i]) {
      expected[expectedJSONText(k)] = expectedJSONText(val);
      ++seen[expectedJSONText(k)];
    }
    FUZZ_CHECK(o.size() == expected.size(), arr);
    for (const auto& [k, val] : expected) {
      auto it = o.find(k);
      FUZZ_CHECK(it != o.end() && it->is_string(), arr);
      if (seen[k] == 1) FUZZ_CHECK(it->get<std::string>() == val, arr);
    }
  }
}

// Reads back formatDuration's notation: an optional "-", then NUMBER UNIT pieces in
// descending units (h, m, s, ms, µs, ns), a fraction only on the last one.
std::optional<__int128> parseDuration(std::string_view s) {
  if (s == "0s") return 0;
  bool neg = !s.empty() && s.front() == '-';
  if (neg) s.remove_prefix(1);
  struct Unit {
    std::string_view name;
    __int128 nanos;
  };
  static const Unit kUnits[] = {{"h", __int128(3600) * 1000000000},
                                {"m", __int128(60) * 1000000000},
                                {"s", 1000000000},
                                {"ms", 1000000},
                                {"\xc2\xb5s", 1000},
                                {"ns", 1}};
  __int128 total = 0;
  size_t lastUnit = 0;
  bool any = false;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == 0 || (i > 1 && s[0] == '0')) return std::nullopt;
    __int128 whole = 0;
    for (size_t k = 0; k < i; ++k) whole = whole * 10 + (s[k] - '0');
    s.remove_prefix(i);
    std::string_view frac;
    if (!s.empty() && s[0] == '.') {
      size_t j = 1;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      frac = s.substr(1, j - 1);
      if (frac.empty() || frac.back() == '0') return std::nullopt;  // trailing zeros dropped
      s.remove_prefix(j);
    }
    size_t u = 0;
    for (; u < std::size(kUnits); ++u) {
      // "m" must not take the "m" of "ms".
      if (s.starts_with(kUnits[u].name) && !(kUnits[u].name == "m" && s.starts_with("ms"))) break;
    }
    if (u == std::size(kUnits) || (any && u <= lastUnit)) return std::nullopt;
    s.remove_prefix(kUnits[u].name.size());
    __int128 fracNanos = 0, scale = kUnits[u].nanos;
    for (char c : frac) {
      if (scale % 10 != 0) return std::nullopt;  // finer than a nanosecond
      scale /= 10;
      fracNanos += (c - '0') * scale;
    }
    total += whole * kUnits[u].nanos + fracNanos;
    lastUnit = u;
    any = true;
    if (!frac.empty() && !s.empty()) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return neg ? -total : total;
}

void checkDuration(std::string_view in) {
  int64_t n = 0;
  std::memcpy(&n, in.data(), std::min(in.size(), sizeof n));
  std::string text = belvane::formatDuration(std::chrono::nanoseconds(n));
  std::optional<__int128> back = parseDuration(text);
  FUZZ_CHECK(back.has_value(), text);
  FUZZ_CHECK(*back == n, text);
}

bool hasSegment(std::string_view p, std::string_view seg) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == seg) return true;
    i = j + 1;
  }
  return false;
}

// Paths from the input: parts separated by 0x00, so a part may hold any other byte.
void checkPath(std::string_view in) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= in.size() && parts.size() < 4;) {
    size_t end = in.find('\0', start);
    if (end == std::string_view::npos) end = in.size();
    parts.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& p : parts) {
    std::string c = belvane::cleanPath(p);
    FUZZ_CHECK(!c.empty(), p);
    FUZZ_CHECK(belvane::cleanPath(c) == c, c);
    FUZZ_CHECK((c.front() == '/') == (!p.empty() && p.front() == '/'), c);
    FUZZ_CHECK(c.find("//") == std::string::npos, c);
    FUZZ_CHECK(c == "/" || c.back() != '/', c);
    FUZZ_CHECK(c == "." || !hasSegment(c, "."), c);
    // Only a relative path keeps "..", and only in front.
    if (c.front() == '/') FUZZ_CHECK(!hasSegment(c, ".."), c);
    std::string_view rest = c;
    while (rest.starts_with("../")) rest.remove_prefix(3);
    if (rest != "..") FUZZ_CHECK(!hasSegment(rest, ".."), c);
  }
  std::string dir = parts[0];
  std::string name = parts.size() > 1 ? parts[1] : "";
  std::string joined = belvane::joinPath({dir, name});
  if (dir.empty() || name.empty()) {
    FUZZ_CHECK(joined == (dir.empty() && name.empty() ? "" : belvane::cleanPath(dir + name)),
               joined);
    return;
  }
  FUZZ_CHECK(joined == belvane::cleanPath(dir + "/" + name), joined);
  // A name that is one plain segment stays one entry of the directory.
  if (name.find('/') == std::string::npos && name != "." && name != "..") {
    std::string base = belvane::cleanPath(dir);
    std::string expected = base == "/" ? "/" + name : base == "." ? name : base + "/" + name;
    FUZZ_CHECK(joined == expected, joined);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      checkQuote(in);
      break;
    case 1:
      checkJSONString(in);
      break;
    case 2:
      checkJSONObject(in);
      break;
    case 3:
      checkDuration(in);
      break;
    case 4:
      checkPath(in);
      break;
  }
  return 0;
}
