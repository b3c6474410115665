#include "fakes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace belvane::tasktest {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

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

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

FakeHTTP::FakeHTTP(Fn fn)
    : fn_(std::move(fn)),
      acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { loop(); });
}

FakeHTTP::~FakeHTTP() {
  stop_ = true;
  // Wake the blocking accept with a connection of our own.
  boost::system::error_code ec;
  boost::asio::io_context io;
  tcp::socket wake(io);
  wake.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
  thread_.join();
}

void FakeHTTP::loop() {
  for (;;) {
    tcp::socket sock(io_);
    boost::system::error_code ec;
    acceptor_.accept(sock, ec);
    if (stop_) return;
    if (ec) continue;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) continue;
    Req in{std::string(req.method_string()), std::string(req.target()),
           std::string(req[http::field::content_type]), req.body()};
    Rep out = fn_(in);
    if (out.raw) {
      out.raw(sock.native_handle());
      continue;
    }
    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    res.set(http::field::connection, "close");
    res.body() = out.body;
    res.prepare_payload();
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }
}

namespace {

std::string& root() {
  static std::string dir;
  return dir;
}

// Both fakes hang alike on a hang control: a grandchild holding the output streams, recorded
// as "PID PGID GRANDCHILD" in ctl/hung-SUB.
constexpr const char* kHang = R"sh(if [ -e "$ctl/hang-once-$sub" ] || [ -e "$ctl/hang-$sub" ]; then
  rm -f "$ctl/hang-once-$sub"
  sleep 45 &
  pgid=$(cut -d' ' -f5 /proc/$$/stat)
  printf '%s %s %s\n' "$$" "$pgid" "$!" >> "$ctl/hung-$sub"
  wait
fi)sh";

constexpr const char* kScript = R"sh(#!/bin/sh
ctl='@CTL@'
us=$(printf '\037')
file=$2
sub=$3
line=compose
for a in "$@"; do line="$line$us$a"; done
first=-
if [ -f "$file" ]; then first=$(head -n 1 "$file"); fi
line="$line$us=$us$first"
if [ "$sub" = ps ] && [ ! -e "$ctl/ps-out" ]; then
  out=$(printf 'c%010dfeedbeef' "$(cksum < "$file" | cut -d' ' -f1)")
  line="$line$us=>$us$out"
fi
printf '%s\n' "$line" >> "$ctl/events"
@HANG@
if [ -e "$ctl/block-$sub" ]; then
  : > "$ctl/blocked-$sub"
  i=0
  while [ -e "$ctl/block-$sub" ]; do
    i=$((i + 1))
    if [ "$i" -gt 3000 ]; then echo "blocked too long" >&2; exit 1; fi
    sleep 0.01
  done
fi
if [ -e "$ctl/fail-once-$sub" ]; then
  cat "$ctl/fail-once-$sub" >&2
  rm -f "$ctl/fail-once-$sub"
  printf 'exit%s%s%s1\n' "$us" "$sub" "$us" >> "$ctl/events"
  exit 1
fi
if [ -e "$ctl/fail-$sub" ]; then
  cat "$ctl/fail-$sub" >&2
  printf 'exit%s%s%s1\n' "$us" "$sub" "$us" >> "$ctl/events"
  exit 1
fi
if [ "$sub" = ps ]; then
  if [ -e "$ctl/ps-out" ]; then cat "$ctl/ps-out"; else printf '%s\n' "$out"; fi
fi
printf 'exit%s%s%s0\n' "$us" "$sub" "$us" >> "$ctl/events"
)sh";

// The fake `docker`: "inspect" prints the next line of ctl/states (the last one again once they
// run out), or a running container's state without them.
constexpr const char* kDockerScript = R"sh(#!/bin/sh
ctl='@CTL@'
us=$(printf '\037')
line=docker
for a in "$@"; do line="$line$us$a"; done
printf '%s\n' "$line" >> "$ctl/events"
sub=$1
@HANG@
if [ -e "$ctl/fail-inspect" ]; then cat "$ctl/fail-inspect" >&2; exit 1; fi
if [ ! -e "$ctl/states" ]; then
  echo '{"Status":"running","Running":true,"Restarting":false,"ExitCode":0}'
  exit 0
fi
n=$(cat "$ctl/states-read" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$ctl/states-read"
total=$(wc -l < "$ctl/states")
[ "$n" -le "$total" ] || n=$total
sed -n "${n}p" "$ctl/states"
)sh";

void installScript(const std::string& bin, std::string script) {
  script.replace(script.find("@CTL@"), 5, FakeCompose::ctl());
  script.replace(script.find("@HANG@"), 6, kHang);
  writeFile(bin, script, 0755);
}

}  // namespace

void FakeCompose::install() {
  static TempDir dir;
  root() = dir.path();
  std::filesystem::create_directories(root() + "/bin");
  std::filesystem::create_directories(ctl());
  installScript(root() + "/bin/docker-compose", kScript);
  installScript(root() + "/bin/docker", kDockerScript);
  const char* path = std::getenv("PATH");
  std::string newPath = root() + "/bin:" + (path ? path : "/usr/bin:/bin");
  ::setenv("PATH", newPath.c_str(), 1);
  // The fakes are on loopback: never reach them through a proxy of the environment.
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

}  // namespace belvane::tasktest
