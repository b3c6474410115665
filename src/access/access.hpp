// The support access routes: a grant appends the configured support key to the overlay key
// file, a removal rebuilds the overlay from the metadata key file (or deletes it when there is
// none).
//
// Both routes write the same file, so one accessRoutes object serves both and keysMu orders
// every grant and removal. A handler waiting for it blocks its loop thread, which the front
// hands off within a tick (10 ms), so requests on other routes wait for it no longer than that.
// The object must outlive the HTTP server that calls its handlers. Safe to call from several
// loop threads at once.
#pragma once

#include <mutex>

#include "base/error.hpp"
#include "service/http/http.hpp"
#include "service/record/server.hpp"

namespace belvane {

class accessRoutes {
 public:
  explicit accessRoutes(server& s) : s_(s) {}
  accessRoutes(const accessRoutes&) = delete;
  accessRoutes& operator=(const accessRoutes&) = delete;

  // The JSON handler of both routes; `grant` selects which. Succeeds with the text "ok". The
  // request's body and query are ignored. Without a configured support key a grant fails with
  // "support key is not configured" and touches no file.
  Result<JSONValue> handleSetAccess(Response& w, const Request& r, bool grant);

 private:
  Result<JSONValue> grantAccess();
  Result<JSONValue> removeAccess();

  server& s_;
  std::mutex keysMu_;
};

}  // namespace belvane
