/*
 * Checks metrics text by running promtool through a shell, and picks single values out of such
 * text.
 */
#include "support/promtool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "support/fixtures.hpp"

namespace belvane::testing {

std::pair<int, std::string> promtoolCheck(const std::string& text) {
  TempDir dir;
  writeFile(dir / "m.txt", text);
  std::string cmd = "promtool check metrics < '" + (dir / "m.txt") + "' 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  // A shell that cannot find promtool exits with 127; -1 means it did not exit normally.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

void expectPromtoolAccepts(const std::string& text) {
  auto [rc, out] = promtoolCheck(text);
  EXPECT_EQ(rc, 0) << out << "\n" << text;
  EXPECT_EQ(out, "") << "no lint findings";
}

double sample(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  // The 2 skips the newline and the space: for "\nup 1" and "up" the number starts at offset 4.
  return at == std::string::npos ? -1.0 : std::stod(text.substr(at + series.size() + 2));
}

}  // namespace belvane::testing
