/*
 * Finds the handler for a request by comparing its decoded path with each registered path in turn.
 * A request for "*" is refused first, then an unclean path is redirected, and the table is
 * searched last, so a route registered under an unclean path is reached only by CONNECT.
 */
#include "service/http/router.hpp"

#include "base/escape.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "service/http/url.hpp"

namespace belvane {

void Router::handle(std::string path, Handler h) {
  for (const auto& route : routes_) {
    if (route.first == path) fatal("http: multiple registrations for " + quote(path));
  }
  routes_.emplace_back(std::move(path), std::move(h));
}

void Router::operator()(Response& w, const Request& r) const {
  if (r.target == "*") {
    // Only OPTIONS may address the server as a whole, and the server answers that one itself.
    w.setHeader("Connection", "close");
    w.status = 400;
    return;
  }
  if (r.method != "CONNECT") {
    std::string clean = routePath(r.path);
    // Comparing with the cleaned form also prevents a redirect loop as long as cleaning a clean
    // path changes nothing. For "/a//b" with query "x=1" the Location is "/a/b?x=1".
    if (clean != r.path) {
      std::string location = escapePath(clean);
      if (!r.rawQuery.empty()) location.append("?").append(r.rawQuery);
      w.setHeader("Location", location);
      if (r.method == "GET" || r.method == "HEAD")
        w.setHeader("Content-Type", "text/html; charset=utf-8");
      w.status = 301;
      if (r.method == "GET")
        w.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      return;
    }
  }
  for (const auto& [path, handler] : routes_) {
    if (path == r.path) {
      handler(w, r);
      return;
    }
  }
  writeTextError(w, 404, "404 page not found");
}

std::vector<std::string> Router::paths() const {
  std::vector<std::string> out;
  for (const auto& [path, h] : routes_) out.push_back(path);
  return out;
}

}  // namespace belvane
