// belvanectl: the command-line client of the belvane control API.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ctl/cli.hpp"

int main(int argc, char** argv) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "belvanectl: cannot initialise libcurl\n";
    return static_cast<int>(belvane::ctl::Exit::unreachable);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  belvane::ctl::RunSettings settings;
  const char* term = std::getenv("TERM");
  settings.interactive = isatty(STDOUT_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
  settings.colour = settings.interactive && std::getenv("NO_COLOR") == nullptr;
  int status = belvane::ctl::run(args, std::cout, std::cerr, settings);
  std::cout.flush();
  curl_global_cleanup();
  return status;
}
