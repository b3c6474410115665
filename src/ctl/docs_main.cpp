// belvanectl-docs: writes what the package ships beside belvanectl, from its command table.
//   belvanectl-docs completion   the bash completion script
//   belvanectl-docs man          the manual page (roff)
// Run by the build; not installed.
#include <iostream>
#include <string_view>

#include "ctl/cli.hpp"

int main(int argc, char** argv) {
  std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "completion") {
    std::cout << belvane::ctl::bashCompletion();
  } else if (what == "man") {
    std::cout << belvane::ctl::manPage();
  } else {
    std::cerr << "usage: belvanectl-docs completion|man\n";
    return 2;
  }
  return std::cout.flush() ? 0 : 1;
}
