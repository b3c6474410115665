// belvanectl: the command-line client of the belvane control API.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "ctl/cli.hpp"

int main(int argc, char** argv) {
  // The service's own client set-up.
  belvane::initHTTPClient();
  std::vector<std::string> args(argv + 1, argv + argc);
  belvane::ctl::RunSettings settings;
  const char* term = std::getenv("TERM");
  settings.interactive = isatty(STDOUT_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
  settings.colour = settings.interactive && std::getenv("NO_COLOR") == nullptr;
  int status = belvane::ctl::run(args, std::cout, std::cerr, settings);
  std::cout.flush();
  return status;
}
