// The route table of the control API: exact paths on the decoded request path.
//
// Outside the table the router answers like the Web's common request multiplexer: a path with
// repeated slashes or "." / ".." segments is redirected (301) to its cleaned form, the query
// kept; any other unknown path gets 404 "404 page not found". A trailing slash is part of the
// path, so "/x/" is not "/x". Routes are registered at start-up, in order, before serving; a
// Router is then read-only and safe to call from several of the front's loop threads at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "service/http/http.hpp"

namespace belvane {

class Router {
 public:
  // Registers `h` for exactly `path`. Registering a path twice is a programming error and
  // ends the process.
  void handle(std::string path, Handler h);

  // The registered paths, in order.
  std::vector<std::string> paths() const;

  // Routes one request; a Router is itself a Handler.
  void operator()(Response& w, const Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace belvane
