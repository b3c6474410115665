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

// Both fakes hang alike on a hang control: a grandchild holding the output streams, recorded
// as "PID PGID GRANDCHILD" in ctl/hung-SUB.
constexpr const char* kHang = R"sh(only="$ctl/hang-once-$sub@${file##*/}"
if [ -e "$ctl/hang-once-$sub" ] || [ -e "$ctl/hang-$sub" ] || { [ -n "${file:-}" ] && [ -e "$only" ]; }; then
  rm -f "$ctl/hang-once-$sub"
  [ -z "${file:-}" ] || rm -f "$only"
  sleep 45 &
  pgid=$(cut -d' ' -f5 /proc/$$/stat)
  printf '%s %s %s\n' "$$" "$pgid" "$!" >> "$ctl/hung-$sub"
  wait
fi)sh";

// What a service manager's limits leave a command: "SOFT HARD NAME" open files, when asked.
constexpr const char* kLimits = R"sh(if [ -e "$ctl/limits" ]; then
  printf '%s %s %s\n' "$(ulimit -Sn)" "$(ulimit -Hn)" "${0##*/}" >> "$ctl/limits"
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
project=
if [ -f "$file" ]; then
  # As docker-compose names a project: lower case, only [-_a-z0-9] kept.
  project=$(sed -n 's/^x-project-name:[[:space:]]*\([A-Za-z0-9._-]*\).*$/\1/p' "$file" | head -n 1 |
    tr 'A-Z' 'a-z' | tr -cd 'a-z0-9_-')
fi
if [ -z "$project" ]; then project=$(basename "$(dirname "$file")"); fi
stateful=
if [ -e "$ctl/stateful" ]; then stateful=1; mkdir -p "$ctl/projects" "$ctl/containers"; fi
beside=
case " $* " in *" --scale "*) beside=1 ;; esac
if [ "$sub" = ps ] && [ ! -e "$ctl/out-ps" ]; then
  if [ -n "$stateful" ]; then
    out=$(cat "$ctl/projects/$project" 2>/dev/null)
  elif [ -s "$ctl/beside/$project" ]; then
    out=$(cat "$ctl/beside/$project")
  else
    out=$(printf 'c%010dfeedbeef' "$(cksum < "$file" | cut -d' ' -f1)")
    mkdir -p "$ctl/containers"
    printf '%s\n' "$project" > "$ctl/containers/$out"
  fi
  # Two containers are one line in the log, apart by a space.
  line="$line$us=>$us$(printf '%s' "$out" | tr '\n' ' ')"
fi
printf '%s\n' "$line" >> "$ctl/events"
@LIMITS@
@HANG@
block="$ctl/block-$sub"
[ -e "$block" ] || block="$ctl/block-$sub@${file##*/}"
if [ -e "$block" ]; then
  : > "$ctl/blocked-$sub"
  i=0
  while [ -e "$block" ]; do
    i=$((i + 1))
    if [ "$i" -gt 3000 ]; then echo "blocked too long" >&2; exit 1; fi
    sleep 0.01
  done
fi
if [ -e "$ctl/out-$sub" ]; then cat "$ctl/out-$sub"; fi
fail=
if [ -e "$ctl/fail-once-$sub@${file##*/}" ]; then
  fail="$ctl/fail-once-$sub@${file##*/}"
elif [ -e "$ctl/fail-once-$sub" ]; then
  fail="$ctl/fail-once-$sub"
elif [ -e "$ctl/fail-$sub@${file##*/}" ]; then
  fail="$ctl/fail-$sub@${file##*/}"
elif [ -e "$ctl/fail-$sub" ]; then
  fail="$ctl/fail-$sub"
fi
if [ -n "$fail" ]; then
  cat "$fail" >&2
  case $fail in *fail-once-*) rm -f "$fail" ;; esac
  printf 'exit%s%s%s1\n' "$us" "$sub" "$us" >> "$ctl/events"
  exit 1
fi
if [ -n "$stateful" ]; then
  old=$(cat "$ctl/projects/$project" 2>/dev/null)
  case $sub in
    up)
      n=$(cat "$ctl/ups" 2>/dev/null || echo 0)
      n=$((n + 1))
      echo "$n" > "$ctl/ups"
      # The count first: like Docker's, a new container's short ID differs from the old one's.
      id=$(printf 'c%08x%010d' "$n" "$(cksum < "$file" | cut -d' ' -f1)")
      printf '%s\n' "$project" > "$ctl/containers/$id"
      if [ -n "$beside" ] && [ -n "$old" ]; then
        # A second container beside the first, which stays as it is.
        { printf '%s\n' "$old" | head -n 1; printf '%s\n' "$id"; } > "$ctl/projects/$project.new"
      else
        for c in $old; do rm -f "$ctl/containers/$c"; done
        printf '%s\n' "$id" > "$ctl/projects/$project.new"
      fi
      mv "$ctl/projects/$project.new" "$ctl/projects/$project"
      ;;
    down)
      for c in $old; do rm -f "$ctl/containers/$c"; done
      rm -f "$ctl/projects/$project"
      ;;
  esac
elif [ "$sub" = up ] && [ -n "$beside" ]; then
  # The containers a "ps" printed for this project so far, and a second one beside them.
  mkdir -p "$ctl/beside" "$ctl/containers"
  id=$(printf 'b%010dfeedbeef' "$(cksum < "$file" | cut -d' ' -f1)")
  grep -lx -- "$project" "$ctl/containers/"* 2>/dev/null | head -n 1 | xargs -r -n 1 basename \
    > "$ctl/beside/$project.new"
  printf '%s\n' "$id" >> "$ctl/beside/$project.new"
  mv "$ctl/beside/$project.new" "$ctl/beside/$project"
  printf '%s\n' "$project" > "$ctl/containers/$id"
fi
if [ "$sub" = ps ] && [ ! -e "$ctl/out-ps" ] && [ -n "$out" ]; then printf '%s\n' "$out"; fi
printf 'exit%s%s%s0\n' "$us" "$sub" "$us" >> "$ctl/events"
)sh";

// The fake `docker`: "inspect" prints the next line of ctl/states (the last one again once they
// run out), or fails with a "FAIL TEXT" line's text, or prints a running container's state
// without them; asked for the readiness format, it wraps that state with ctl/networks (or the
// address 127.0.0.1 on "edge").
constexpr const char* kDockerScript = R"sh(#!/bin/sh
ctl='@CTL@'
us=$(printf '\037')
line=docker
for a in "$@"; do line="$line$us$a"; done
printf '%s\n' "$line" >> "$ctl/events"
@LIMITS@
sub=$1
case ${3:-} in *com.docker.compose.project*) sub=label ;; esac
@HANG@
id=
for a in "$@"; do id=$a; done
# Docker takes any unique prefix of an ID.
known=
for f in "$ctl/containers/$id"*; do
  if [ -f "$f" ]; then known=$f; break; fi
done
if [ "$1" = rm ]; then
  if [ -e "$ctl/fail-rm" ]; then cat "$ctl/fail-rm" >&2; exit 1; fi
  if [ -e "$ctl/fail-once-rm" ]; then cat "$ctl/fail-once-rm" >&2; rm -f "$ctl/fail-once-rm"; exit 1; fi
  if [ -z "$known" ]; then echo "Error: No such container: $id" >&2; exit 1; fi
  rm -f "$known"
  # Out of whatever lists it: the stateful projects, or the containers started beside another.
  for f in "$ctl/projects/"* "$ctl/beside/"*; do
    [ -f "$f" ] || continue
    grep -v -x -- "${known##*/}" "$f" > "$f.new" || true
    if [ -s "$f.new" ]; then mv "$f.new" "$f"; else rm -f "$f" "$f.new"; fi
  done
  exit 0
fi
case $3 in
  *com.docker.compose.project*)
    if [ -e "$ctl/fail-label" ]; then cat "$ctl/fail-label" >&2; exit 1; fi
    if [ -n "$known" ]; then cat "$known"; exit 0; fi
    echo "Error: No such object: $id" >&2
    exit 1
    ;;
esac
if [ -e "$ctl/fail-inspect" ]; then cat "$ctl/fail-inspect" >&2; exit 1; fi
if [ -e "$ctl/stateful" ] && [ -z "$known" ]; then
  echo "Error: No such object: $id" >&2
  exit 1
fi
# The readiness format asks for the state and the networks in one object.
nets='{"edge":{"IPAddress":"127.0.0.1"}}'
if [ -e "$ctl/networks" ]; then nets=$(cat "$ctl/networks"); fi
answer() {
  case "$3" in
    '{"State":'*) printf '{"State":%s,"Networks":%s}\n' "$1" "$nets" ;;
    *) printf '%s\n' "$1" ;;
  esac
}
if [ ! -e "$ctl/states" ]; then
  answer '{"Status":"running","Running":true,"Restarting":false,"ExitCode":0}' "" "$3"
  exit 0
fi
n=$(cat "$ctl/states-read" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$ctl/states-read"
total=$(wc -l < "$ctl/states")
[ "$n" -le "$total" ] || n=$total
state=$(sed -n "${n}p" "$ctl/states")
case "$state" in
  FAIL\ *) printf '%s\n' "${state#FAIL }" >&2; exit 1 ;;
esac
answer "$state" "" "$3"
)sh";

void installScript(const std::string& bin, const std::string& ctl, std::string script) {
  script.replace(script.find("@CTL@"), 5, ctl);
  script.replace(script.find("@HANG@"), 6, kHang);
  script.replace(script.find("@LIMITS@"), 8, kLimits);
  writeFile(bin, script, 0755);
}

}  // namespace

void writeFakes(const std::string& dir) {
  const std::string ctl = dir + "/ctl";
  std::filesystem::create_directories(dir + "/bin");
  installScript(dir + "/bin/docker-compose", ctl, kScript);
  installScript(dir + "/bin/docker", ctl, kDockerScript);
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
