// The HTTP client set-up shared by downloads and proxy requests.
#pragma once

namespace belvane {

// Initialises libcurl for the process. Call once from main before any thread starts; later
// calls do nothing.
void initHTTPClient();

}  // namespace belvane
