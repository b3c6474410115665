// Pointing the reverse proxy's upstream at a container through the proxy's admin API.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "service/server.hpp"

namespace belvane {

inline constexpr std::string_view upstreamPort = "8080";

// PATCHes caddyDialURL with "\"CONTAINER:PORT\"". A status outside 200-299 fails with
// "caddy API error: CODE REASON".
Status updateCaddyRouting(const server& s, std::string_view container, std::string_view port);

}  // namespace belvane
