/*
 * Splits and decodes request targets and query strings, and prepares paths for the router.
 * parseTarget() separates the query before decoding, so an escaped "?" stays part of the path.
 * Query components are decoded later, one pair at a time, in queryValue(). The functions keep no
 * state, and failure to decode is reported as nullopt.
 */
#include "service/http/url.hpp"

#include "base/escape.hpp"
#include "base/path.hpp"

namespace belvane {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The length of a leading "scheme:" (without the colon), or 0 when there is none.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view s) {
  return percentDecode(s, PlusMeans::plus);
}

std::optional<std::string> unescapeQuery(std::string_view s) {
  return percentDecode(s, PlusMeans::blank);
}

std::optional<Target> parseTarget(std::string_view method, std::string_view target) {
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  if (target.empty()) return std::nullopt;
  if (target == "*") return Target{"*", ""};
  // In authority form there is no path to route; a CONNECT target with a leading slash is split
  // like any other.
  if (method == "CONNECT" && target.front() != '/') return Target{"", ""};

  std::string_view rest = target;
  std::string_view rawQuery;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    size_t n = schemeLength(rest);
    if (n == 0 || rest.substr(n + 1, 2) != "//") return std::nullopt;
    rest.remove_prefix(n + 3);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto path = unescapePath(rest);
  if (!path) return std::nullopt;
  return Target{std::move(*path), std::string(rawQuery)};
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  // Each round takes one pair off the front, so the loop ends. For key "a", "a=%zz&a=2" gives "2",
  // as the first pair fails to decode.
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    if (size_t amp = rawQuery.find('&'); amp != std::string_view::npos) {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    } else {
      rawQuery = {};
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view rawKey = pair;
    std::string_view rawValue;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      // The split comes before the decoding, so an escaped "=" (%3D) stays inside its key or
      // value.
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    auto k = unescapeQuery(rawKey);
    if (!k) continue;
    auto v = unescapeQuery(rawValue);
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

std::string escapePath(std::string_view path) {
  return percentEncode(path, kPathBytes);
}

std::string routePath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  if (path.front() != '/') p.push_back('/');
  p.append(path);
  std::string np = cleanPath(p);
  // Puts back a trailing slash that cleaning dropped; the root already ends in one and must not
  // become "//".
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

}  // namespace belvane
