// The HTTP front alone for bench/run.sh: the real router and request log on a loopback port,
// with the log sent to /dev/null. Prints the port, then serves until killed.
//
// Usage: belvane_bench_front [ADDR]   (default "127.0.0.1:0")
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log.hpp"
#include "service/front/http_server.hpp"
#include "service/http/http.hpp"
#include "service/http/router.hpp"

using namespace belvane;

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) setServiceLogFd(devnull);

  Router router;
  router.handle("/belvane/healthz", handleHealthz);

  auto listener = HTTPServer::listen(addr);
  if (!listener) fatal(listener.error().text());
  std::printf("%u\n", listener->port());
  std::fflush(stdout);
  auto served = listener->serve(logMiddleware(std::move(router)));
  fatal(served ? "http: server closed" : served.error().text());
}
