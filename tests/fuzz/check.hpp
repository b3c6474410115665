// What the fuzz targets share: a property check that ends the run with the failing input
// saved by libFuzzer (or named by the replay runner).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace belvane::fuzz {

[[noreturn]] inline void violated(const char* what, std::string_view detail, const char* file,
                                  int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: ");
    for (unsigned char c : detail.substr(0, 2000)) {
      if (c >= 0x20 && c < 0x7f)
        std::fputc(c, stderr);
      else
        std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

}  // namespace belvane::fuzz

#define FUZZ_CHECK(cond, detail) \
  ((cond) ? (void)0 : ::belvane::fuzz::violated(#cond, (detail), __FILE__, __LINE__))
