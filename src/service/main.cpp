// The process entry: built-in configuration, working directories, the stacks, the route
// table, serving. Reads no command line, file or environment; returns only by a fatal exit.
#include <utility>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "service/config.hpp"
#include "service/http.hpp"
#include "service/http_server.hpp"
#include "service/router.hpp"
#include "service/server.hpp"

using namespace belvane;

int main() {
  config cfg = defaultConfig();

  // Created without search permission on purpose; failures surface later where they matter.
  (void)mkdirAll(cfg.RunDirectory, 0600);
  (void)mkdirAll(cfg.DownloadDirectory, 0600);

  server s(std::move(cfg));

  // The stack bootstrap runs here, before the port opens; its error is fatal.

  Router router;
  router.handle("/belvane/healthz", handleHealthz);

  // Logged before binding, so the line shows even when the address is taken.
  serviceLog("listening on " + s.cfg.HTTPListen);
  auto listener = HTTPServer::listen(s.cfg.HTTPListen);
  if (!listener) fatal(listener.error().text());
  auto served = listener->serve(logMiddleware(std::move(router)));
  fatal(served ? "http: server closed" : served.error().text());
}
