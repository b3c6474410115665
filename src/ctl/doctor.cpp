#include "ctl/doctor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_client.hpp"
#include "service/record/config.hpp"

#ifndef BELVANE_UNIT_PATH
#error "BELVANE_UNIT_PATH: the PATH of the service's unit, set by the build"
#endif

extern char** environ;

namespace belvane::ctl {

namespace {

using Clock = std::chrono::steady_clock;

// What a command printed and how it ended.
struct Ran {
  std::string startError;  // set when it could not be started
  bool timedOut = false;
  int exitCode = -1;  // when it exited by itself
  std::string out, err;
};

// A started child in a process group of its own: killed with everything it started, and
// reaped, on every way out.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    killGroup();
    (void)wait(0);
  }

  void killGroup() const { ::kill(-pid_, SIGKILL); }

  // Its wait status once it has ended; none while it runs (`flags` WNOHANG).
  std::optional<int> wait(int flags) {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, flags);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return std::nullopt;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

constexpr size_t kOutputCap = 64 << 10;

// The executable file NAME in the first directory of `path` that has one.
std::optional<std::string> findProgram(std::string_view name, std::string_view path) {
  for (size_t at = 0; at <= path.size();) {
    size_t colon = path.find(':', at);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view dir = path.substr(at, colon - at);
    at = colon + 1;
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Runs `program` with `args`, the environment's PATH replaced by `path`, standard input from
// the null device; after `limit` its group is killed.
Ran runBounded(const std::string& program, const std::vector<std::string>& args,
               const std::string& path, std::chrono::milliseconds limit) {
  Ran ran;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ran.startError = "pipe: " + errnoText(errno);
    return ran;
  }
  File outRead(outPipe[0], "stdout"), outWrite(outPipe[1], "stdout");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ran.startError = "pipe: " + errnoText(errno);
    return ran;
  }
  File errRead(errPipe[0], "stderr"), errWrite(errPipe[1], "stderr");

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!std::string_view(*e).starts_with("PATH=")) env.emplace_back(*e);
  }
  env.push_back("PATH=" + path);
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd(), STDERR_FILENO);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    ran.startError = errnoText(spawned);
    return ran;
  }
  Child child(pid);
  outWrite = File();
  errWrite = File();

  const auto deadline = Clock::now() + limit;
  // Once killed, the streams close with the group; a descendant that left it gets a second.
  auto drainUntil = deadline + std::chrono::seconds(1);
  File* streams[] = {&outRead, &errRead};
  std::string* sinks[] = {&ran.out, &ran.err};
  while (outRead.fd() >= 0 || errRead.fd() >= 0) {
    auto now = Clock::now();
    if (!ran.timedOut && now >= deadline) {
      child.killGroup();
      ran.timedOut = true;
    }
    if (ran.timedOut && now >= drainUntil) break;
    auto until = ran.timedOut ? drainUntil : deadline;
    int wait = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1);
    pollfd fds[2];
    nfds_t n = 0;
    for (File* f : streams) {
      if (f->fd() >= 0) fds[n++] = {f->fd(), POLLIN, 0};
    }
    if (::poll(fds, n, wait) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      size_t which = fds[i].fd == outRead.fd() ? 0 : 1;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::string& sink = *sinks[which];
        sink.append(buf, std::min(static_cast<size_t>(got), kOutputCap - sink.size()));
      } else if (got == 0 || errno != EINTR) {
        *streams[which] = File();
      }
    }
  }
  // Streams closed before the end: the program may still run, up to the deadline.
  std::optional<int> status;
  while (!(status = child.wait(WNOHANG)) && !ran.timedOut) {
    if (Clock::now() >= deadline) {
      child.killGroup();
      ran.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status) status = child.wait(0);
  if (!ran.timedOut && WIFEXITED(*status)) ran.exitCode = WEXITSTATUS(*status);
  return ran;
}

// The first line of a command's message that says something, for a check's line.
std::string firstLine(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    std::string out;
    for (char c : line.substr(0, 200)) {
      out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    if (line.size() > 200) out += "...";
    return out;
  }
  return "no message";
}

bool mentions(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::string seconds(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

Check ok(std::string text) {
  return {Verdict::ok, std::move(text)};
}
Check failed(std::string text) {
  return {Verdict::fail, std::move(text)};
}

// "HOST" or "HOST:PORT" of a URL, as written in it; the URL itself when it cannot be read.
std::string authority(const std::string& url) {
  curl::UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  curl::Text host, port;
  if (curl_url_get(u.get(), CURLUPART_HOST, host.out(), 0) != CURLUE_OK) return url;
  if (curl_url_get(u.get(), CURLUPART_PORT, port.out(), 0) != CURLUE_OK) return host.str();
  return host.str() + ":" + port.str();
}

struct Got {
  Status sent;
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string statusText;
  std::string body;  // its first bytes
};

Got get(const std::string& url, const curl::Limits& limits, std::chrono::milliseconds limit) {
  Got got;
  curl::Transfer t;
  got.sent = t.open(url, limits);
  if (got.sent) got.sent = t.setTimeout(limit);
  if (!got.sent) return got;
  t.setBodySink([&got](std::string_view piece) {
    got.body.append(piece.substr(0, std::min(piece.size(), size_t{200} - got.body.size())));
    return true;
  });
  got.sent = t.perform();
  got.code = t.result();
  got.status = t.statusCode();
  got.statusText = t.statusText();
  return got;
}

struct Docker {
  std::optional<std::string> program;
  bool answers = false;
};

Check engineCheck(const DoctorSettings& s, Docker& docker) {
  const std::string what = "docker engine: ";
  docker.program = findProgram("docker", s.commandPath);
  if (!docker.program) {
    return failed(what + "no docker command on PATH " + s.commandPath +
                  ": install the docker.io package");
  }
  Ran r = runBounded(*docker.program, {"version", "--format", "{{.Server.Version}}"}, s.commandPath,
                     s.limit);
  if (!r.startError.empty()) {
    return failed(what + *docker.program + " does not start (" + r.startError +
                  "): reinstall the docker.io package");
  }
  if (r.timedOut) {
    return failed(what + "no answer within " + seconds(s.limit) +
                  ": see \"systemctl status docker\"");
  }
  if (r.exitCode != 0) {
    std::string said = firstLine(r.err);
    if (mentions(r.err, "ermission denied")) {
      return failed(what + "its socket refuses this user (" + said +
                    "): run \"belvanectl doctor\" as root, as the service runs");
    }
    if (mentions(r.err, "Cannot connect to the Docker daemon") ||
        mentions(r.err, "Is the docker daemon running")) {
      return failed(what + "not reachable (" + said +
                    "): start it with \"systemctl start docker\"");
    }
    return failed(what + "not reachable (" + said +
                  "): see \"systemctl status docker\" and \"journalctl -u docker\"");
  }
  docker.answers = true;
  std::string version = firstLine(r.out);
  return ok(what + "reachable, server " + (r.out.empty() ? "of unknown version" : version));
}

// "1.29.2" -> {1, 29}; "v2.20.3" too.
std::optional<std::pair<int, int>> majorMinor(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  int major = 0, minor = 0;
  size_t i = 0;
  auto number = [&](int& n) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i - start < 6) n = n * 10 + (v[i++] - '0');
    return i > start;
  };
  if (!number(major) || i >= v.size() || v[i++] != '.' || !number(minor)) return std::nullopt;
  return std::pair{major, minor};
}

Check composeCheck(const DoctorSettings& s) {
  const std::string what = "docker-compose: ";
  auto program = findProgram("docker-compose", s.commandPath);
  if (!program) {
    return failed(what + "not on PATH " + s.commandPath + ": install the docker-compose package");
  }
  // Its Python start-up alone takes 0.6-2 s on an idle host, more on a busy one.
  const auto limit = 3 * s.limit;
  Ran r = runBounded(*program, {"version", "--short"}, s.commandPath, limit);
  if (!r.startError.empty()) {
    return failed(what + *program + " does not start (" + r.startError +
                  "): reinstall the docker-compose package");
  }
  if (r.timedOut) {
    return failed(what + *program + " gave no version within " + seconds(limit) + ": run \"" +
                  *program + " version\" to see why");
  }
  if (r.exitCode != 0) {
    return failed(what + *program + " failed (" + firstLine(r.err) +
                  "): install the docker-compose package");
  }
  std::string version = firstLine(r.out);
  auto mm = majorMinor(version);
  if (!mm) {
    return failed(what + *program + " printed no version (" + version +
                  "): install the docker-compose package");
  }
  if (*mm < std::pair{1, 29}) {
    return failed(what + *program + " is version " + version +
                  ", older than 1.29: install Debian 12's docker-compose package");
  }
  return ok(what + version + " (" + *program + ")");
}

Check networkCheck(const DoctorSettings& s, const Docker& docker) {
  const std::string what = "network " + s.network + ": ";
  if (!docker.answers) return {Verdict::skip, what + "not checked: the engine does not answer"};
  Ran r = runBounded(*docker.program,
                     {"network", "inspect", "--format", "{{.Driver}}", "--", s.network},
                     s.commandPath, s.limit);
  if (r.timedOut) {
    return failed(what + "no answer within " + seconds(s.limit) +
                  ": see \"systemctl status docker\"");
  }
  if (r.exitCode == 0) return ok(what + "present, driver " + firstLine(r.out));
  if (mentions(r.err, "No such network") || mentions(r.err, "not found")) {
    return failed(what + "missing: create it with \"docker network create " + s.network + "\"");
  }
  return failed(what + "cannot be inspected (" +
                (r.startError.empty() ? firstLine(r.err) : r.startError) +
                "): see \"docker network ls\"");
}

Check keyDirectoryCheck(const DoctorSettings& s) {
  size_t slash = s.keyFile.rfind('/');
  std::string dir = slash == std::string::npos ? "."
                    : slash == 0               ? "/"
                                               : s.keyFile.substr(0, slash);
  const std::string what = "key directory " + dir + ": ";
  auto st = statPath(dir);
  if (st && S_ISDIR(st->st_mode)) return ok(what + "present");
  if (st) {
    return failed(what + "not a directory: make it one (the service writes " + s.keyFile +
                  " there for the host's SSH set-up)");
  }
  switch (st.error().sysErrno()) {
    case ENOENT:
      return failed(what + "missing: create it with \"mkdir -p " + dir + "\" (the service writes " +
                    s.keyFile + " there for the host's SSH set-up)");
    case EACCES:
      return failed(what + "cannot be read (" + st.error().text() +
                    "): run \"belvanectl doctor\" as root, as the service runs");
    default:
      return failed(what + "cannot be read (" + st.error().text() +
                    "): a directory must be there for " + s.keyFile);
  }
}

Check releaseCheck(const DoctorSettings& s) {
  // The first file a fresh host's start-up asks for.
  const std::string url = s.releaseBase + "/latest/proxy.yaml";
  const std::string host = authority(s.releaseBase);
  const std::string what = "release server " + host + ": ";
  Got g = get(url, curl::Limits{.connect = s.limit, .maxRedirects = 10}, s.limit);
  if (!g.sent) {
    const std::string said = g.sent.error().text();
    switch (g.code) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return failed(what + "the name does not resolve (" + said +
                      "): check the host's DNS (/etc/resolv.conf) or add the name to /etc/hosts");
      case CURLE_COULDNT_RESOLVE_PROXY:
        return failed(what + "the proxy of the environment does not resolve (" + said +
                      "): check https_proxy and no_proxy");
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE:
        return failed(what + "no trusted TLS connection (" + said +
                      "): the host's CA store (/etc/ssl/certs, update-ca-certificates) must "
                      "hold the CA of the server's certificate");
      default:
        return failed(what + "no answer (" + said + "): check the way from this host to " + host +
                      " (firewall, https_proxy)");
    }
  }
  if (!curl::Transfer::successful(g.status)) {
    return failed(what + "answers " + g.statusText + " for " + url +
                  ": the releases are not where this build looks for them (" + s.releaseBase + ")");
  }
  return ok(what + "the name resolves and " + url + " answers " + g.statusText);
}

Check proxyCheck(const DoctorSettings& s) {
  const std::string admin = authority(s.proxyDialURL);
  const std::string what = "proxy admin API " + admin + ": ";
  Got g = get(s.proxyDialURL, curl::Limits{.connect = s.limit, .maxRedirects = 0, .direct = true},
              s.limit);
  if (!g.sent) {
    const std::string active = s.runDirectory + "/proxy.yaml";
    auto st = statPath(active);
    if (!st && st.error().sysErrno() == ENOENT) {
      return {Verdict::skip, what + "not up yet: the service's first start brings the proxy up"};
    }
    return failed(what + "no answer (" + g.sent.error().text() +
                  "): the proxy stack is down; see \"docker ps -a\", then start the service "
                  "again, which brings it up");
  }
  if (!curl::Transfer::successful(g.status)) {
    return failed(what + "answers " + g.statusText +
                  " for the application's upstream: the proxy's configuration lacks the route "
                  "the service switches (" +
                  s.proxyDialURL + ")");
  }
  std::string upstream = firstLine(g.body);
  if (upstream.size() >= 2 && upstream.front() == '"' && upstream.back() == '"') {
    upstream = upstream.substr(1, upstream.size() - 2);
  }
  return ok(what + "answers, the application's upstream is " + upstream);
}

}  // namespace

DoctorSettings DoctorSettings::ofService() {
  const config c = defaultConfig();
  DoctorSettings s;
  s.commandPath = BELVANE_UNIT_PATH;
  s.network = c.EdgeNet;
  s.keyFile = c.overlayKeysPath;
  s.runDirectory = c.RunDirectory;
  s.releaseBase = c.releaseBase;
  s.proxyDialURL = c.caddyDialURL;
  const std::pair<const char*, std::string DoctorSettings::*> overrides[] = {
      {"BELVANE_DOCTOR_PATH", &DoctorSettings::commandPath},
      {"BELVANE_DOCTOR_NETWORK", &DoctorSettings::network},
      {"BELVANE_DOCTOR_KEY_FILE", &DoctorSettings::keyFile},
      {"BELVANE_DOCTOR_RUN_DIRECTORY", &DoctorSettings::runDirectory},
      {"BELVANE_DOCTOR_RELEASE_BASE", &DoctorSettings::releaseBase},
      {"BELVANE_DOCTOR_PROXY_URL", &DoctorSettings::proxyDialURL},
  };
  for (const auto& [name, member] : overrides) {
    if (const char* v = std::getenv(name)) s.*member = v;
  }
  // Whole seconds per check, 1 to 600; anything else keeps the default.
  if (const char* v = std::getenv("BELVANE_DOCTOR_LIMIT")) {
    int n = 0;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, n);
    if (ec == std::errc() && p == end && n >= 1 && n <= 600) s.limit = std::chrono::seconds(n);
  }
  return s;
}

std::vector<Check> examineHost(const DoctorSettings& s) {
  std::vector<Check> checks;
  Docker docker;
  checks.push_back(engineCheck(s, docker));
  checks.push_back(composeCheck(s));
  checks.push_back(networkCheck(s, docker));
  checks.push_back(keyDirectoryCheck(s));
  checks.push_back(releaseCheck(s));
  checks.push_back(proxyCheck(s));
  return checks;
}

}  // namespace belvane::ctl
