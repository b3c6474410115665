// Pointing the reverse proxy's upstream at a container through the proxy's admin API, and
// draining the one it pointed at before.
//
// A switch keeps the old upstream referenced for as long as its requests run: the proxy lists
// (and counts the requests of) an upstream only while a loaded configuration names it. So a
// switch is two steps: switchUpstream loads [new, old], which with the handler's selection
// policy "first" (which it sets when the proxy's configuration names another) sends every new
// request to new; drainUpstream then waits on old's exact count; routeAlone loads [new] once
// old is idle. Nothing here keeps state; every call is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/record/server.hpp"

namespace belvane {

// "CONTAINER:PORT" of the application's container on kUpstreamPort, as the proxy dials it.
std::string upstreamAddress(std::string_view container);

// PATCHes caddyDialURL with "\"CONTAINER:PORT\"". A status outside 200-299 fails with
// "caddy API error: CODE REASON"; no reply within proxyAdminTimeout fails too. On failure,
// `mayHaveApplied` (when given) tells whether the proxy may have taken the change all the same:
// the request went out and no reply refused it.
Status updateCaddyRouting(const server& s, std::string_view container, std::string_view port,
                          bool* mayHaveApplied = nullptr);

// The admin API's URL of the reverse-proxy handler's upstream list: caddyDialURL without its
// "/0/dial". Fails when caddyDialURL does not end in ".../upstreams/0/dial".
Result<std::string> upstreamsURL(const server& s);

// The admin API's URL of the reverse-proxy handler: caddyDialURL without "/upstreams/0/dial".
Result<std::string> handlerURL(const server& s);

// Makes the reverse-proxy handler select the first upstream listed (policy "first"), which a
// two-step switch needs: under any other policy (the proxy's default picks at random) the old
// upstream listed behind the new one keeps getting new requests, which its tear-down would cut.
// The proxy's configuration comes with the proxy's release, so the service sees to it itself.
// Reads the handler's load balancing and writes only when the policy differs; then `was` (when
// given) gets the policy it found ("" when none was named). Fails when the handler cannot be
// read or the write is refused.
Status selectFirst(const server& s, std::optional<std::string>* was = nullptr);
// "The proxy's selection policy was "WAS" instead of "first"", for a log line about a change
// selectFirst made; a `was` of "" (none named) reads as the proxy's default, "random".
std::string policyChanged(const std::string& was);

// The first step of a switch: makes the handler select "first" (selectFirst), then PATCHes the
// upstream list to [`next`, `previous`] (each "HOST:PORT"), so that new requests go to `next`
// while the proxy still counts those in flight to `previous`. Fails, and reports
// `mayHaveApplied`, as updateCaddyRouting does.
Status switchUpstream(const server& s, std::string_view next, std::string_view previous,
                      bool* mayHaveApplied = nullptr);

// The last step: PATCHes the upstream list to [`upstream`] alone ("HOST:PORT"). Fails, and
// reports `mayHaveApplied`, as updateCaddyRouting does.
Status routeAlone(const server& s, std::string_view upstream, bool* mayHaveApplied = nullptr);

// The admin API's "scheme://host:port", the origin of caddyDialURL.
std::string adminOrigin(const server& s);

// GETs `url` from the admin API and returns the body of a 200 reply; a connection cut before
// the reply (as when the proxy reloads) is tried again, up to three times in all. Fails when
// refused, with no reply within proxyAdminTimeout, with "caddy API error: CODE REASON" for
// another status, or when the body grows past `maxBody`.
Result<std::string> adminGet(const server& s, const std::string& url, size_t maxBody);

// The requests in flight to upstream `address` ("HOST:PORT") by the admin API's upstream
// list, or none when the address is not listed. Fails when the list cannot be read: refused,
// no reply within proxyAdminTimeout, a status other than 200, or not an array of upstream
// objects.
Result<std::optional<int64_t>> upstreamRequests(const server& s, std::string_view address);

// The drain of one upstream still referenced (switchUpstream), a poll at a time, for a caller
// that watches something else between the polls. Not shared between threads.
class UpstreamDrain {
 public:
  // `keepFirst`: every poll also sees that the proxy still selects the first upstream, sets it
  // back (with a log line) when a reload changed it, and then counts the requests again, since
  // the proxy may have sent `address` new ones meanwhile.
  UpstreamDrain(const server& s, std::string address, bool keepFirst);
  // One look at the count; true once nothing is left to wait for: the count is 0, the proxy does
  // not list the address, or (with a log line) the list cannot be read.
  bool poll();
  // Logs that the drain gives up, with the count last seen.
  void giveUp() const;

 private:
  const server& s_;
  const std::string address_;
  const bool keepFirst_;
  bool drained_ = false;
  bool policyUnread_ = false;  // logged once
  int64_t inFlight_ = 0;
};

// Waits until the proxy has no request in flight to `address` ("HOST:PORT"): polls an
// UpstreamDrain (without keepFirst) at once and then every HealthWait, for at most drainLimit
// from the call, and gives up at the limit. Never fails.
void drainUpstream(const server& s, std::string_view address);

}  // namespace belvane
