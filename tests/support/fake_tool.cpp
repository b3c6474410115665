// The fake `docker-compose` and `docker` of the tests (support/fake_compose.hpp has what they
// do) in one program, so that a call costs one process instead of a shell and a dozen tools.
// The name of its file says which of the two it is, and its control directory is the "ctl"
// beside the directory of that file, as writeFakes lays them out (a symbolic link to the file
// works as well).
//
// It replaces two dash scripts whose every byte of output the tests read, so it keeps the quirks
// of the shell and of the tools they ran: `$(...)` drops NUL bytes and trailing newlines, dash's
// own messages name the script and a line of it, echo reads backslash escapes, `sed -n 0p`
// fails, `wc -l` counts newlines. Text is taken byte by byte, as in the C locale.
#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr char kUS = '\x1f';

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

Fd openPath(const std::string& path, int flags) {
  return Fd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void toStderr(std::string_view text) {
  (void)writeAll(STDERR_FILENO, text);
}

// Up to `limit` bytes, or to the end; a failed read gives its errno.
std::expected<std::string, int> readFd(int fd, size_t limit = SIZE_MAX) {
  std::string data;
  std::array<char, 64 * 1024> chunk;
  while (data.size() < limit) {
    ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), limit - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    data.append(chunk.data(), static_cast<size_t>(n));
  }
  return data;
}

std::expected<std::string, int> readPath(const std::string& path) {
  Fd in = openPath(path, O_RDONLY);
  if (!in) return std::unexpected(errno);
  return readFd(in.get());
}

std::optional<struct stat> statOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}
// test -e, -f and -s.
bool exists(const std::string& path) {
  return statOf(path).has_value();
}
bool isFile(const std::string& path) {
  auto st = statOf(path);
  return st && S_ISREG(st->st_mode);
}
bool nonEmpty(const std::string& path) {
  auto st = statOf(path);
  return st && st->st_size > 0;
}

// rm -f PATH: quiet about a file that is not there.
void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == EINVAL || err == EILSEQ) return;
  // rm names it as fts does, trailing slashes down to one.
  std::string shown = path;
  while (shown.size() > 2 && shown.ends_with("//")) shown.pop_back();
  toStderr("rm: cannot remove '" + shown + "': " + std::strerror(err) + "\n");
}

// mkdir -p.
void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') (void)::mkdir(path.substr(0, i).c_str(), 0777);
  }
}

// ${path##*/}
std::string afterSlash(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mv FROM TO: into TO when that is a directory, as mv does.
void moveFile(const std::string& from, const std::string& to) {
  std::string target = to;
  auto dest = statOf(to);
  if (dest && S_ISDIR(dest->st_mode)) {
    size_t len = to.size();
    while (len > 1 && to[len - 1] == '/') --len;
    target = to.substr(0, len) + (len == 1 && to[0] == '/' ? "" : "/") + afterSlash(from);
  }
  struct stat src;
  if (::lstat(from.c_str(), &src) != 0) {
    toStderr("mv: cannot stat '" + from + "': " + std::strerror(errno) + "\n");
    return;
  }
  auto existing = statOf(target);
  if (existing && existing->st_dev == src.st_dev && existing->st_ino == src.st_ino) {
    toStderr("mv: '" + from + "' and '" + target + "' are the same file\n");
    return;
  }
  if (::rename(from.c_str(), target.c_str()) != 0) {
    toStderr("mv: cannot move '" + from + "' to '" + target + "': " + std::strerror(errno) + "\n");
  }
}

// What `$(...)` makes of a command's output.
std::string substitution(std::string out) {
  std::erase(out, '\0');
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Lines as sed and grep read them: a last line without its newline is one too.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

// GNU dirname and basename, as `basename "$(dirname "$file")"` has them.
std::string parentName(const std::string& file) {
  // Where the last component starts, trailing slashes not counting.
  size_t last = file.find_first_not_of('/');
  if (last == std::string::npos) last = file.size();
  for (size_t i = last + 1; i < file.size(); ++i) {
    if (file[i] != '/' && file[i - 1] == '/') last = i;
  }
  const size_t root = file.starts_with('/') ? 1 : 0;
  size_t len = last;
  while (len > root && file[len - 1] == '/') --len;
  if (len == 0) return ".";
  if (len == root) return "/";
  return afterSlash(file.substr(0, len));
}

// The POSIX cksum CRC: polynomial 0x04C11DB7 over the data, then over its length.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    t[i] = crc;
  }
  return t;
}();

uint32_t crcStep(uint32_t crc, unsigned char byte) {
  return (crc << 8) ^ kCrcTable[((crc >> 24) ^ byte) & 0xFF];
}

uint32_t cksum(std::string_view data) {
  uint32_t crc = 0;
  for (char ch : data) crc = crcStep(crc, static_cast<unsigned char>(ch));
  for (uint64_t n = data.size(); n != 0; n >>= 8) crc = crcStep(crc, n & 0xFF);
  return ~crc;
}

// What a letter after a backslash stands for in echo.
std::optional<char> escaped(char ch) {
  switch (ch) {
    case '\\':
      return '\\';
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return std::nullopt;
  }
}

// dash's echo: backslash escapes are always read, and "\c" ends the output, newline and all.
std::string echoed(std::string_view s) {
  auto octal = [](char ch) { return ch >= '0' && ch <= '7'; };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char ch = s[i++];
    if (ch != '\\') {
      out += ch;
      continue;
    }
    if (i == s.size()) {
      out += '\\';
      break;
    }
    if (s[i] == 'c') return out;
    if (s[i] == '0' && i + 1 < s.size() && octal(s[i + 1])) ++i;
    if (auto named = escaped(s[i])) {
      out += *named;
      ++i;
    } else if (octal(s[i])) {
      int value = 0;
      for (int digits = 0; digits < 3 && i < s.size() && octal(s[i]); ++digits) {
        value = value * 8 + (s[i++] - '0');
      }
      out += static_cast<char>(value);
    } else {
      // Not an escape: the backslash stays, and the character is read as any other.
      out += '\\';
    }
  }
  return out + "\n";
}

// A variable's value in dash's arithmetic: a C integer constant, spaces around it allowed.
std::optional<intmax_t> shellNumber(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  intmax_t v = std::strtoimax(s.c_str(), &end, 0);
  if (errno != 0) return std::nullopt;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return std::nullopt;
  return v;
}

// dash's reason for a redirection that failed.
std::string shellReason(int err, bool creating) {
  if (err == ENOENT || err == ENOTDIR) return creating ? "Directory nonexistent" : "No such file";
  return std::strerror(err);
}

// The message of a coreutils tool that could not read a file.
void toolError(const char* tool, const std::string& path, int err) {
  toStderr(std::string(tool) + ": " + path + ": " + std::strerror(err) + "\n");
}

// `grep -x -- PATTERN`: whether a line is, whole, a match of the basic regular expression.
class LinePattern {
 public:
  // The pattern, or grep's complaint about it.
  static std::expected<std::unique_ptr<LinePattern>, std::string> compile(const std::string& p) {
    auto made = std::unique_ptr<LinePattern>(new LinePattern);
    int err = ::regcomp(&made->re_, p.c_str(), 0);
    if (err != 0) {
      std::array<char, 256> text;
      ::regerror(err, &made->re_, text.data(), text.size());
      return std::unexpected(std::string("grep: ") + text.data() + "\n");
    }
    made->compiled_ = true;
    return made;
  }
  LinePattern(const LinePattern&) = delete;
  LinePattern& operator=(const LinePattern&) = delete;
  ~LinePattern() {
    if (compiled_) ::regfree(&re_);
  }

  bool matchesWhole(std::string_view line) const {
    regmatch_t m;
    m.rm_so = 0;
    m.rm_eo = static_cast<regoff_t>(line.size());
    return ::regexec(&re_, line.data(), 1, &m, REG_STARTEND) == 0 && m.rm_so == 0 &&
           m.rm_eo == static_cast<regoff_t>(line.size());
  }

 private:
  LinePattern() = default;
  regex_t re_;
  bool compiled_ = false;
};

// While it lives, a write to a closed pipe fails instead of killing the process: the scripts
// ran `cat` for a control file's content, and a SIGPIPE ended the cat, not the script.
class PipeSignalIgnored {
 public:
  PipeSignalIgnored() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, &saved_);
  }
  ~PipeSignalIgnored() { ::sigaction(SIGPIPE, &saved_, nullptr); }
  PipeSignalIgnored(const PipeSignalIgnored&) = delete;
  PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;
  bool wasIgnored() const { return saved_.sa_handler == SIG_IGN; }

 private:
  struct sigaction saved_ {};
};

// `cat PATH` onto a descriptor.
void cat(const std::string& path, int to) {
  Fd in = openPath(path, O_RDONLY);
  if (!in) return toolError("cat", path, errno);
  PipeSignalIgnored pipeSignal;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return toolError("cat", path, errno);
    if (n == 0) return;
    if (!writeAll(to, std::string_view(chunk.data(), static_cast<size_t>(n)))) {
      // A cat killed by SIGPIPE says nothing.
      if (errno != EPIPE || pipeSignal.wasIgnored()) {
        toStderr(std::string("cat: write error: ") + std::strerror(errno) + "\n");
      }
      return;
    }
  }
}

// `$(cat PATH)`, its complaints on stderr.
std::string catOutput(const std::string& path) {
  Fd in = openPath(path, O_RDONLY);
  if (!in) {
    toolError("cat", path, errno);
    return "";
  }
  auto data = readFd(in.get());
  if (!data) toolError("cat", path, data.error());
  return substitution(data.value_or(""));
}

// `$(cat PATH 2>/dev/null)`; `$(cat PATH 2>/dev/null || echo 0)` with a fallback.
std::string quietCat(const std::string& path, const std::string& otherwise = "") {
  auto data = readPath(path);
  return data ? substitution(*data) : otherwise;
}

// The names of "$dir/$start"* as dash expands it: sorted by byte, hidden names only when
// `start` begins with a dot; none when nothing matches.
std::vector<std::string> expandPrefix(const std::string& prefix) {
  size_t slash = prefix.rfind('/');
  const std::string shown = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  const std::string start = prefix.substr(shown.size());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(shown.empty() ? "." : shown.c_str()),
                                          ::closedir);
  std::vector<std::string> names;
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (!name.starts_with(start) || (start.empty() && name.starts_with('.'))) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  for (std::string& n : names) n = shown + n;
  return names;
}

// One call of either fake: the script's $0, its arguments and its control directory.
class Call {
 public:
  Call(std::string self, std::string ctl, std::vector<std::string> args)
      : self_(std::move(self)), ctl_(std::move(ctl)), args_(std::move(args)) {}

  const std::vector<std::string>& args() const { return args_; }
  // $I, empty when there is no such argument.
  std::string arg(size_t i) const { return i >= 1 && i <= args_.size() ? args_[i - 1] : ""; }
  std::string ctl(std::string_view name) const { return ctl_ + "/" + std::string(name); }
  std::string name() const { return afterSlash(self_); }

  // A message of dash's, naming the script and the line of it that failed.
  void shellError(int line, const std::string& what) const {
    toStderr(self_ + ": " + std::to_string(line) + ": " + what + "\n");
  }

  // A redirection `> PATH` (`>>` with append); nothing, after the shell's message, when the
  // file cannot be opened.
  std::optional<Fd> redirect(int line, const std::string& path, bool append) const {
    Fd out = openPath(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    if (!out) {
      shellError(line, "cannot create " + path + ": " + shellReason(errno, true));
      return std::nullopt;
    }
    return out;
  }

  // `printf ... > PATH` (`>>` with append), in one write; false when the file cannot be opened.
  bool put(int line, const std::string& path, std::string_view text, bool append) const {
    auto out = redirect(line, path, append);
    if (out) (void)writeAll(out->get(), text);
    return out.has_value();
  }

  // `n=$(cat FILE 2>/dev/null || echo 0); n=$((n + 1)); echo "$n" > FILE`: the count, or
  // nothing when dash gave up on the file's content (status 2).
  std::optional<intmax_t> bumpCount(int line, const std::string& path) const {
    const std::string text = quietCat(path, "0");
    auto n = shellNumber(text);
    if (!n) {
      shellError(line, "Illegal number: " + text);
      return std::nullopt;
    }
    intmax_t next = static_cast<intmax_t>(static_cast<uintmax_t>(*n) + 1);
    (void)put(line + 1, path, echoed(std::to_string(next)), false);
    return next;
  }

  // `printf '%010d' "$(cksum < "$file" | cut -d' ' -f1)"`: zero when the shell cannot open
  // the file; a read that fails ends cksum's input.
  std::string cksumDigits(int line, const std::string& file) const {
    Fd in = openPath(file, O_RDONLY);
    if (!in) {
      shellError(line, "cannot open " + file + ": " + shellReason(errno, false));
      return "0000000000";
    }
    std::string data;
    std::array<char, 64 * 1024> chunk;
    for (;;) {
      ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(chunk.data(), static_cast<size_t>(n));
    }
    std::array<char, 16> digits;
    std::snprintf(digits.data(), digits.size(), "%010" PRIu32, cksum(data));
    return digits.data();
  }

  // "SOFT HARD NAME" open files to ctl/limits, when it exists.
  void noteLimits(int line) const {
    if (!exists(ctl("limits"))) return;
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    auto shown = [](rlim_t v) {
      return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
    };
    (void)put(line, ctl("limits"),
              shown(r.rlim_cur) + " " + shown(r.rlim_max) + " " + name() + "\n", true);
  }

  // The hang controls: a grandchild that holds the output streams for 45 s (the shell's
  // `sleep 45 &`), "PID PGID GRANDCHILD" to ctl/hung-SUB, and a wait for it. `forkLine` is the
  // line of the `sleep`, the one after next that of the note. False when no process could be
  // made, which ends the script (status 2).
  bool hangIfAsked(const std::string& sub, const std::string& file, int forkLine) const {
    const std::string once = ctl("hang-once-" + sub);
    const std::string only = ctl("hang-once-" + sub + "@" + afterSlash(file));
    if (!exists(once) && !exists(ctl("hang-" + sub)) && (file.empty() || !exists(only))) {
      return true;
    }
    removeFile(once);
    if (!file.empty()) removeFile(only);
    pid_t child = ::fork();
    if (child < 0) {
      shellError(forkLine, "Cannot fork");
      return false;
    }
    if (child == 0) {
      // What a shell without job control gives a background command.
      ::signal(SIGINT, SIG_IGN);
      ::signal(SIGQUIT, SIG_IGN);
      int in = ::open("/dev/null", O_RDONLY);
      if (in >= 0 && in != STDIN_FILENO) {
        ::dup2(in, STDIN_FILENO);
        ::close(in);
      }
      char sleep[] = "sleep";
      char seconds[] = "45";
      char* argv[] = {sleep, seconds, nullptr};
      ::execvp(sleep, argv);
      shellError(forkLine, "sleep: not found");
      ::_exit(127);
    }
    (void)put(forkLine + 2, ctl("hung-" + sub),
              std::to_string(::getpid()) + " " + std::to_string(::getpgrp()) + " " +
                  std::to_string(child) + "\n",
              true);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
  }

 private:
  std::string self_;
  std::string ctl_;
  std::vector<std::string> args_;
};

// The project a file names with a top-level "x-project-name:" (its first such line), lower
// case, only [-_a-z0-9] kept; empty without one.
std::string declaredProject(const std::string& file) {
  auto text = readPath(file);
  if (!text) return "";
  constexpr std::string_view kKey = "x-project-name:";
  for (std::string_view line : linesOf(*text)) {
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    std::string project;
    for (char ch : line) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-') {
        project += ch;
      } else if (ch != '.') {
        break;
      }
    }
    return project;
  }
  return "";
}

// dash script lines, for its messages.
namespace composeLine {
constexpr int kPsCksum = 28, kPsContainer = 30, kEvent = 35, kLimits = 37, kHang = 43;
constexpr int kBlocked = 51, kFailExit = 73, kUps = 81, kUpCksum = 84, kUpContainer = 85;
constexpr int kBesideProject = 88, kProject = 91, kBesideCksum = 103, kBesideList = 104;
constexpr int kBesideAdd = 106, kBesideContainer = 108, kExit = 111;
}  // namespace composeLine

int compose(const Call& c) {
  namespace L = composeLine;
  const std::string file = c.arg(2);
  const std::string sub = c.arg(3);
  const std::string fileName = afterSlash(file);

  std::string line = "compose";
  std::string joined;  // "$*"
  for (size_t i = 0; i < c.args().size(); ++i) {
    line += kUS + c.args()[i];
    joined += (i ? " " : "") + c.args()[i];
  }
  const bool regular = isFile(file);
  std::string first = "-";
  if (regular) {
    Fd in = openPath(file, O_RDONLY);
    std::string head;
    while (in) {
      auto got = readFd(in.get(), 4096);
      if (!got || got->empty()) break;
      size_t nl = got->find('\n');
      head += got->substr(0, nl);
      if (nl != std::string::npos) break;
    }
    first = substitution(head);
  }
  line += std::string(1, kUS) + "=" + kUS + first;
  std::string project = regular ? declaredProject(file) : "";
  if (project.empty()) project = parentName(file);
  const bool stateful = exists(c.ctl("stateful"));
  if (stateful) {
    makeDirs(c.ctl("projects"));
    makeDirs(c.ctl("containers"));
  }
  const bool beside = (" " + joined + " ").find(" --scale ") != std::string::npos;

  std::string out;
  if (sub == "ps" && !exists(c.ctl("out-ps"))) {
    if (stateful) {
      out = quietCat(c.ctl("projects/" + project));
    } else if (nonEmpty(c.ctl("beside/" + project))) {
      out = catOutput(c.ctl("beside/" + project));
    } else {
      out = "c" + c.cksumDigits(L::kPsCksum, file) + "feedbeef";
      makeDirs(c.ctl("containers"));
      (void)c.put(L::kPsContainer, c.ctl("containers/" + out), project + "\n", false);
    }
    // Two containers are one line in the log, apart by a space.
    std::string oneLine = out;
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    line += std::string(1, kUS) + "=>" + kUS + oneLine;
  }
  (void)c.put(L::kEvent, c.ctl("events"), line + "\n", true);
  c.noteLimits(L::kLimits);
  if (!c.hangIfAsked(sub, file, L::kHang)) return 2;

  std::string block = c.ctl("block-" + sub);
  if (!exists(block)) block = c.ctl("block-" + sub + "@" + fileName);
  if (exists(block)) {
    // A failed redirection of `:`, a special built-in, ends the script.
    if (!c.put(L::kBlocked, c.ctl("blocked-" + sub), "", false)) return 2;
    for (int i = 1; exists(block); ++i) {
      if (i > 3000) {
        toStderr(echoed("blocked too long"));
        return 1;
      }
      const timespec tick{0, 10'000'000};
      ::nanosleep(&tick, nullptr);
    }
  }
  if (exists(c.ctl("out-" + sub))) cat(c.ctl("out-" + sub), STDOUT_FILENO);

  std::string fail;
  for (const std::string& f :
       {c.ctl("fail-once-" + sub + "@" + fileName), c.ctl("fail-once-" + sub),
        c.ctl("fail-" + sub + "@" + fileName), c.ctl("fail-" + sub)}) {
    if (exists(f)) {
      fail = f;
      break;
    }
  }
  if (!fail.empty()) {
    cat(fail, STDERR_FILENO);
    if (fail.find("fail-once-") != std::string::npos) removeFile(fail);
    (void)c.put(L::kFailExit, c.ctl("events"), "exit" + std::string(1, kUS) + sub + kUS + "1\n",
                true);
    return 1;
  }

  const std::string projectFile = c.ctl("projects/" + project);
  if (stateful) {
    const std::string old = quietCat(projectFile);
    // `for c in $old`: the words of it.
    auto removeOld = [&] {
      for (size_t i = old.find_first_not_of(" \t\n"); i != std::string::npos;) {
        size_t end = old.find_first_of(" \t\n", i);
        removeFile(c.ctl("containers/" + old.substr(i, end - i)));
        i = old.find_first_not_of(" \t\n", end);
      }
    };
    if (sub == "up") {
      auto n = c.bumpCount(L::kUps, c.ctl("ups"));
      if (!n) return 2;
      // The count first: like Docker's, a new container's short ID differs from the old one's.
      std::array<char, 32> count;
      std::snprintf(count.data(), count.size(), "%08jx", static_cast<uintmax_t>(*n));
      const std::string id = "c" + std::string(count.data()) + c.cksumDigits(L::kUpCksum, file);
      (void)c.put(L::kUpContainer, c.ctl("containers/" + id), project + "\n", false);
      if (beside && !old.empty()) {
        // A second container beside the first, which stays as it is.
        (void)c.put(L::kBesideProject, projectFile + ".new",
                    old.substr(0, old.find('\n')) + "\n" + id + "\n", false);
      } else {
        removeOld();
        (void)c.put(L::kProject, projectFile + ".new", id + "\n", false);
      }
      moveFile(projectFile + ".new", projectFile);
    } else if (sub == "down") {
      removeOld();
      removeFile(projectFile);
    }
  } else if (sub == "up" && beside) {
    // The containers a "ps" printed for this project so far, and a second one beside them.
    makeDirs(c.ctl("beside"));
    makeDirs(c.ctl("containers"));
    const std::string id = "b" + c.cksumDigits(L::kBesideCksum, file) + "feedbeef";
    const std::string list = c.ctl("beside/" + project);
    std::string owner;
    auto pattern = LinePattern::compile(project);
    for (const std::string& f : expandPrefix(c.ctl("containers/"))) {
      if (!pattern || !owner.empty()) break;
      auto text = readPath(f);
      if (!text) continue;
      for (std::string_view l : linesOf(*text)) {
        if ((*pattern)->matchesWhole(l)) {
          owner = afterSlash(f) + "\n";
          break;
        }
      }
    }
    (void)c.put(L::kBesideList, list + ".new", owner, false);
    (void)c.put(L::kBesideAdd, list + ".new", id + "\n", true);
    moveFile(list + ".new", list);
    (void)c.put(L::kBesideContainer, c.ctl("containers/" + id), project + "\n", false);
  }
  if (sub == "ps" && !exists(c.ctl("out-ps")) && !out.empty()) {
    (void)writeAll(STDOUT_FILENO, out + "\n");
  }
  // The status of the last command is the script's.
  return c.put(L::kExit, c.ctl("events"), "exit" + std::string(1, kUS) + sub + kUS + "0\n", true)
             ? 0
             : 2;
}

namespace dockerLine {
constexpr int kEvent = 6, kLimits = 8, kHang = 16, kRmList = 36, kStatesRead = 68;
constexpr int kStates = 70;
}  // namespace dockerLine

int docker(const Call& c) {
  namespace L = dockerLine;
  const std::string third = c.arg(3);
  std::string line = "docker";
  for (const std::string& a : c.args()) line += kUS + a;
  (void)c.put(L::kEvent, c.ctl("events"), line + "\n", true);
  c.noteLimits(L::kLimits);
  const bool label = third.find("com.docker.compose.project") != std::string::npos;
  if (!c.hangIfAsked(label ? "label" : c.arg(1), "", L::kHang)) return 2;

  const std::string id = c.args().empty() ? "" : c.args().back();
  // Docker takes any unique prefix of an ID.
  std::string known;
  for (const std::string& f : expandPrefix(c.ctl("containers/" + id))) {
    if (isFile(f)) {
      known = f;
      break;
    }
  }
  auto failWith = [](const std::string& path) {
    cat(path, STDERR_FILENO);
    return 1;
  };
  if (c.arg(1) == "rm") {
    if (exists(c.ctl("fail-rm"))) return failWith(c.ctl("fail-rm"));
    if (exists(c.ctl("fail-once-rm"))) {
      cat(c.ctl("fail-once-rm"), STDERR_FILENO);
      removeFile(c.ctl("fail-once-rm"));
      return 1;
    }
    if (known.empty()) {
      toStderr(echoed("Error: No such container: " + id));
      return 1;
    }
    removeFile(known);
    // Out of whatever lists it: the stateful projects, or the containers started beside another.
    auto lists = expandPrefix(c.ctl("projects/"));
    auto besides = expandPrefix(c.ctl("beside/"));
    lists.insert(lists.end(), besides.begin(), besides.end());
    auto pattern = LinePattern::compile(afterSlash(known));
    for (const std::string& f : lists) {
      if (!isFile(f)) continue;
      const std::string next = f + ".new";
      // `grep -v -x -- ID "$f" > "$f.new"`: the shell opens the output before grep runs.
      if (auto out = c.redirect(L::kRmList, next, false)) {
        std::string kept;
        auto text = readPath(f);
        if (!pattern) {
          toStderr(pattern.error());
        } else if (text) {
          for (std::string_view l : linesOf(*text)) {
            if (!(*pattern)->matchesWhole(l)) kept += std::string(l) + "\n";
          }
        }
        (void)writeAll(out->get(), kept);
      }
      if (nonEmpty(next)) {
        moveFile(next, f);
      } else {
        removeFile(f);
        removeFile(next);
      }
    }
    return 0;
  }
  if (label) {
    if (exists(c.ctl("fail-label"))) return failWith(c.ctl("fail-label"));
    if (!known.empty()) {
      cat(known, STDOUT_FILENO);
      return 0;
    }
    toStderr(echoed("Error: No such object: " + id));
    return 1;
  }
  if (exists(c.ctl("fail-inspect"))) return failWith(c.ctl("fail-inspect"));
  if (exists(c.ctl("stateful")) && known.empty()) {
    toStderr(echoed("Error: No such object: " + id));
    return 1;
  }
  // The readiness format asks for the state and the networks in one object.
  std::string nets = R"({"edge":{"IPAddress":"127.0.0.1"}})";
  if (exists(c.ctl("networks"))) nets = catOutput(c.ctl("networks"));
  // The restart policy only when a test gives one: absent, it reads as "no".
  std::string restart;
  if (exists(c.ctl("restart-policy"))) {
    restart = R"(,"Restart":")" + catOutput(c.ctl("restart-policy")) + R"(")";
  }
  auto answer = [&](const std::string& state) {
    (void)writeAll(STDOUT_FILENO,
                   third.starts_with(R"({"State":)")
                       ? R"({"State":)" + state + R"(,"Networks":)" + nets + restart + "}\n"
                       : state + "\n");
    return 0;
  };
  if (!exists(c.ctl("states"))) {
    return answer(R"({"Status":"running","Running":true,"Restarting":false,"ExitCode":0})");
  }
  auto n = c.bumpCount(L::kStatesRead, c.ctl("states-read"));
  if (!n) return 2;
  Fd statesIn = openPath(c.ctl("states"), O_RDONLY);
  if (!statesIn) {
    // Gone since it was there: `wc -l` gets no input, and `sed -n "${n}p"` none either.
    const int err = errno;
    c.shellError(L::kStates, "cannot open " + c.ctl("states") + ": " + shellReason(err, false));
    c.shellError(L::kStates + 1, "[: Illegal number: ");
    toStderr("sed: can't read " + c.ctl("states") + ": " + std::strerror(err) + "\n");
    return answer("");
  }
  const std::string states = readFd(statesIn.get()).value_or("");
  const auto total = static_cast<intmax_t>(std::count(states.begin(), states.end(), '\n'));
  const intmax_t at = std::min(*n, total);
  std::string state;
  if (at == 0) {
    toStderr("sed: -e expression #1, char 2: invalid usage of line address 0\n");
  } else if (at > 0) {
    state = substitution(std::string(linesOf(states)[static_cast<size_t>(at - 1)]));
  }
  if (state.starts_with("FAIL ")) {
    toStderr(state.substr(5) + "\n");
    return 1;
  }
  return answer(state);
}

// The path the program was started by (the script's $0), and the file it names.
std::string startedAs(const char* argv0) {
  const auto* run = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return run ? run : argv0 ? argv0 : "";
}

std::optional<std::string> realFile(const std::string& started) {
  if (char* real = ::realpath(started.c_str(), nullptr)) {
    std::string path = real;
    std::free(real);
    return path;
  }
  std::array<char, PATH_MAX> buf;
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string dirOf(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string started = startedAs(argc > 0 ? argv[0] : nullptr);
  const auto real = realFile(started);
  if (!real) {
    toStderr("belvane_fake_tool: cannot find its own file\n");
    return 2;
  }
  const std::string kind = afterSlash(*real);
  Call call(started, dirOf(dirOf(*real)) + "/ctl",
            std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (kind == "docker-compose") return compose(call);
  if (kind == "docker") return docker(call);
  toStderr("belvane_fake_tool: install it as docker-compose or docker (writeFakes does)\n");
  return 2;
}
