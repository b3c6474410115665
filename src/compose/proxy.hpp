// Pointing the reverse proxy's upstream at a container through the proxy's admin API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/record/server.hpp"

namespace belvane {

inline constexpr std::string_view upstreamPort = "8080";

// PATCHes caddyDialURL with "\"CONTAINER:PORT\"". A status outside 200-299 fails with
// "caddy API error: CODE REASON"; no reply within proxyAdminTimeout fails too. On failure,
// `mayHaveApplied` (when given) tells whether the proxy may have taken the change all the same:
// the request went out and no reply refused it.
Status updateCaddyRouting(const server& s, std::string_view container, std::string_view port,
                          bool* mayHaveApplied = nullptr);

// The admin API's "scheme://host:port", the origin of caddyDialURL.
std::string adminOrigin(const server& s);

// The requests in flight to upstream `address` ("HOST:PORT") by the admin API's upstream
// list, or none when the address is not listed. Fails when the list cannot be read: refused,
// no reply within proxyAdminTimeout, a status other than 200, or not an array of upstream
// objects.
Result<std::optional<int64_t>> upstreamRequests(const server& s, std::string_view address);

// Waits, polling every HealthWait for at most drainLimit, until the proxy has no request in
// flight to `address`, the upstream it was switched away from. `inFlightAtSwitch` is the count
// the proxy gave just before the switch, if it could be read. A proxy that forgets a replaced
// upstream at the switch (Caddy does) can no longer say when those requests end: then, if any
// were in flight, the whole limit is given to them. Never fails: a list that cannot be read
// ends the wait with a log line.
void drainUpstream(const server& s, std::string_view address,
                   std::optional<int64_t> inFlightAtSwitch);

}  // namespace belvane
