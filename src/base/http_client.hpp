// The HTTP client set-up shared by downloads and proxy requests.
//
// Every request gets its own libcurl handle (handles are not thread-safe), configured the same
// way: redirects followed (at most 10), the standard proxy variables honoured except for
// loopback hosts, 30 s to connect, 10 s for a TLS handshake, after that only the limit the
// caller sets (a stall limit for downloads, a whole-request limit for the proxy's admin API),
// the system's CA store, HTTP/1.1 so that every reply has a status line with its reason phrase.
#pragma once

#include <string>

namespace belvane {

// Initialises libcurl for the process. Call once from main before any thread starts; later
// calls do nothing.
void initHTTPClient();

// Test seam: makes every later request trust the CA certificates in the PEM file at `path`
// instead of the system's store; an empty path restores the system's store. The service itself
// never calls it. Safe to call from any thread; requests already running keep their setting.
void setCABundleForTests(std::string path);

}  // namespace belvane
