// The support access routes: a grant appends the configured support key to the overlay key
// file, a removal rebuilds the overlay from the metadata key file (or deletes it when there is
// none).
//
// Both routes write the same file, so one accessRoutes object serves both and keysMu orders
// every grant and removal. A handler waiting for it blocks its loop thread, which the front
// hands off within a tick (10 ms), so requests on other routes wait for it no longer than that.
// The object must outlive the HTTP server that calls its handlers. Safe to call from several
// loop threads at once.
//
// It also tells the metrics whether support access is open: whether the overlay held the
// support key after the start-up or after the last grant or removal (the file is read then,
// never at a scrape, and edits of it by hand are not seen).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "service/http/http.hpp"
#include "service/record/server.hpp"

namespace belvane {

class accessRoutes {
 public:
  // Reads the overlay once, for the metrics.
  explicit accessRoutes(server& s);
  accessRoutes(const accessRoutes&) = delete;
  accessRoutes& operator=(const accessRoutes&) = delete;

  // The JSON handler of both routes; `grant` selects which. Succeeds with the text "ok". The
  // request's body and query are ignored. Without a configured support key a grant fails with
  // "support key is not configured" and touches no file.
  Result<JSONValue> handleSetAccess(Response& w, const Request& r, bool grant);

  // Appends belvane_support_access_granted, 1 while the overlay holds the support key: the
  // metrics registry's collector. Never waits for a grant or removal in progress.
  void collect(std::string& out) const;

 private:
  Result<JSONValue> grantAccess();
  Result<JSONValue> removeAccess();
  // Reads the overlay again; a file that cannot be read leaves the last answer.
  void noteGranted();

  server& s_;
  std::mutex keysMu_;
  std::atomic<bool> granted_{false};
};

}  // namespace belvane
