#include "support/fake_compose.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/fixtures.hpp"

namespace belvane::testing {

void appendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path);
  std::string data = line + "\n";
  ssize_t n = ::write(fd, data.data(), data.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(data.size())) throw std::runtime_error("write " + path);
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = line.find('\x1f', i);
    out.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

std::string joinFields(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\x1f" : "") + parts[i];
  return out;
}

namespace {

std::string& root() {
  static std::string dir;
  return dir;
}

// A copy of the program in the build tree under NAME, put in place by a rename: a fake of an
// earlier install may still run (a hung one's grandchild does), and a running program's file
// cannot be written.
void installTool(const std::string& bin, const std::string& name) {
  const std::filesystem::path to = bin + "/" + name;
  const std::filesystem::path next = bin + "/." + name + ".new";
  std::filesystem::copy_file(BELVANE_FAKE_TOOL, next,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(next, std::filesystem::perms(0755));
  std::filesystem::rename(next, to);
}

}  // namespace

void writeFakes(const std::string& dir) {
  const std::string ctl = dir + "/ctl";
  std::filesystem::create_directories(dir + "/bin");
  // The program finds its control directory as DIR/bin/../ctl, and acts as its file's name.
  installTool(dir + "/bin", "docker-compose");
  installTool(dir + "/bin", "docker");
  std::error_code ec;
  std::filesystem::remove_all(ctl, ec);
  std::filesystem::create_directories(ctl);
  writeFile(ctl + "/events", "");
}

void FakeCompose::install() {
  if (!root().empty()) return;
  static TempDir dir;
  root() = dir.path();
  writeFakes(root());
  const char* path = std::getenv("PATH");
  std::string newPath = root() + "/bin:" + (path ? path : "/usr/bin:/bin");
  ::setenv("PATH", newPath.c_str(), 1);
  // The stand-ins are on loopback: never reach them through a proxy of the environment.
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
}

std::string FakeCompose::ctl() {
  return root() + "/ctl";
}

void FakeCompose::reset() {
  std::error_code ec;
  std::filesystem::remove_all(ctl(), ec);
  std::filesystem::create_directories(ctl());
  writeFile(events(), "");
}

}  // namespace belvane::testing
