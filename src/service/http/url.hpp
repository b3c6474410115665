// URL pieces of the HTTP front: request-target splitting, percent-decoding of paths and query
// parameters, and the escaping and cleaning the router needs for its redirects.
//
// The rules follow the Web's common server behaviour: a path is percent-decoded ("+" stays),
// a query component also turns "+" into a blank, and a bad escape is an error. All functions
// are pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace belvane {

// A request target split into its decoded path and its undecoded query.
struct Target {
  std::string path;      // percent-decoded; "*" for the server-wide target
  std::string rawQuery;  // without the "?"
};

// Splits a request target: origin form ("/p?q"), absolute form ("http://host/p?q"), "*", and
// for CONNECT the authority form (an empty path). nullopt for anything else, for a bad
// percent escape in the path and for control bytes.
std::optional<Target> parseTarget(std::string_view method, std::string_view target);

// Percent-decodes a path; nullopt on a "%" without two hexadecimal digits after it.
std::optional<std::string> unescapePath(std::string_view s);

// Percent-decodes a query component, "+" meaning a blank; nullopt on a bad escape.
std::optional<std::string> unescapeQuery(std::string_view s);

// The first value of `key` in a raw query: pairs separated by "&", key and value by the first
// "="; a pair with a ";" or a bad escape is skipped; a key without "=" has the empty value.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

// A decoded path escaped for a Location header: letters, digits and -_.~$&+,/:;=@ stay, every
// other byte becomes %XX (upper-case hexadecimal).
std::string escapePath(std::string_view path);

// The canonical form of a request path for routing: rooted, cleaned, and keeping a trailing
// slash ("/a//b/" cleans to "/a/b/", "" to "/").
std::string routePath(std::string_view path);

}  // namespace belvane
