// `belvanectl doctor` against a stand-in host: docker and docker-compose scripts on its PATH
// behind the package's own compose wrapper, a release server and a proxy admin API on loopback,
// a key directory in a temporary tree. Each case breaks one thing and reads the lines.
#include "ctl/doctor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "ctl/cli.hpp"
#include "support/fake_http.hpp"
#include "support/fixtures.hpp"

namespace belvane::ctl {
namespace {

using belvane::testing::FakeHTTP;
using belvane::testing::readFile;
using belvane::testing::TempDir;
using belvane::testing::unusedPort;
using belvane::testing::writeFile;
using belvane::testing::writeScript;

constexpr const char* kReleasePath = "/dist/releases/zomrik/corvale";
constexpr const char* kDialPath =
    "/config/apps/http/servers/srv0/routes/1/handle/0/upstreams/0/dial";

// A host with everything the service needs; a case takes one piece away.
struct Host {
  // Declared first because calls is built from it, and because members are destroyed in reverse
  // order: both servers are gone before the temporary tree is.
  TempDir dir;
  std::string calls = dir / "calls";
  // The two handlers read these statuses through the captured this at each request, so a case can
  // change them after the servers are up. That capture also ties the handlers to this object's
  // address: a Host has to stay where it was built, and doctor() takes it by reference.
  int releaseStatus = 200;
  int proxyStatus = 200;
  FakeHTTP release{[this](const FakeHTTP::Request& r) {
    if (r.path() != std::string(kReleasePath) + "/latest/proxy.yaml") return FakeHTTP::Reply(404);
    return FakeHTTP::Reply(releaseStatus, "name: proxy\n");
  }};
  FakeHTTP proxy{[this](const FakeHTTP::Request& r) {
    if (r.path() != kDialPath) return FakeHTTP::Reply(404);
    // The body is a JSON string, quotes and newline included, while the passing line shows the
    // bare 0123456789ab:8080. The check therefore has to decode the reply, not echo it.
    return FakeHTTP::Reply(proxyStatus, "\"0123456789ab:8080\"\n", "application/json");
  }};
  // Filled in by the constructor and still open to change until doctor() copies it, which is how a
  // case redirects a URL or shortens the limit.
  DoctorSettings settings;

  Host() {
    std::filesystem::create_directories(dir / "wrap");
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "ssh");
    std::filesystem::create_directories(dir / "run");
    // This file marks a host whose service has run before. With it, a silent proxy is a failure; a
    // case that removes it expects the same silence to be skipped.
    writeFile(dir / "run/proxy.yaml", "name: proxy\n");
    // The package's wrapper first, as on the unit's PATH.
    std::filesystem::copy_file(BELVANE_COMPOSE_WRAPPER, dir / "wrap/docker-compose");
    ::chmod((dir / "wrap/docker-compose").c_str(), 0755);
    docker("version", "echo 20.10.24");
    docker("network", "echo bridge");
    compose("echo 1.29.2");
    // The / binds tighter than +, so this joins two paths with a colon. The order matters: wrap
    // comes first so that docker-compose resolves to the wrapper, and bin holds the command the
    // wrapper passes on to.
    settings.commandPath = dir / "wrap" + ":" + dir / "bin";
    settings.network = "edge";
    // The key file itself is not created, only its directory. The check passes without the file,
    // and a case can remove the directory with a plain remove because it is empty.
    settings.keyFile = dir / "ssh/authorized_keys";
    settings.runDirectory = dir / "run";
    settings.releaseBase = release.url(kReleasePath);
    settings.proxyDialURL = proxy.url(kDialPath);
  }

  // What the stand-in docker does for SUBCOMMAND (each call is logged first). Its PATH is the
  // doctor's, which has no system directory: other programs by their place.
  void docker(const std::string& sub, const std::string& body) {
    // The whole script is written anew from the map on each call, so replacing one subcommand
    // keeps the others. After the constructor, docker("version", ...) changes that branch and
    // leaves the network branch answering "bridge".
    std::string bodies;
    docker_[sub] = body;
    for (const auto& [s, b] : docker_) bodies += "  " + s + ") " + b + " ;;\n";
    // Logging comes before the case statement, so a call that fails or hangs is still recorded,
    // and >> keeps the calls in order. A subcommand without a branch exits with 2, so a new docker
    // call in the doctor does not pass unnoticed.
    writeScript(dir / "bin/docker", "echo \"docker $*\" >>" + calls + "\ncase $1 in\n" + bodies +
                                        "  *) echo \"unexpected: $*\" >&2; exit 2 ;;\nesac\n");
  }
  // Unlike docker(), the body runs whatever the arguments are; the log is what shows which ones
  // arrived.
  void compose(const std::string& body) {
    writeScript(dir / "bin/docker-compose", "echo \"docker-compose $*\" >>" + calls + "\n" + body);
  }

 private:
  std::map<std::string, std::string> docker_;
};

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Goes through run(), the command line's own entry, so the exit status and the split between the
// two streams are tested along with the checks. The settings are copied here, so a change to the
// host has to come before this call.
Ran doctor(const Host& h, std::vector<std::string> extra = {}) {
  RunSettings rs;
  rs.doctor = h.settings;
  std::vector<std::string> args = std::move(extra);
  args.push_back("doctor");
  std::ostringstream out, err;
  int status = run(args, out, err, rs);
  return {status, out.str(), err.str()};
}

// A final newline adds no empty line, and empty text gives an empty vector. Whether the last line
// ended in a newline is therefore not visible to the callers.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

std::string unusedURL(const char* path) {
  return "http://127.0.0.1:" + std::to_string(unusedPort()) + path;
}

TEST(Doctor, AHostWithEverythingPassesEveryCheck) {
  Host h;
  Ran r = doctor(h);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string release = h.release.url(kReleasePath) + "/latest/proxy.yaml";
  EXPECT_EQ(linesOf(r.out),
            (std::vector<std::string>{
                "ok    docker engine: reachable, server 20.10.24",
                "ok    docker-compose: 1.29.2 (" + h.dir / "wrap/docker-compose" + ")",
                "ok    network edge: present, driver bridge",
                "ok    key directory " + h.dir / "ssh" + ": present",
                "ok    release server 127.0.0.1:" + std::to_string(h.release.port()) +
                    ": the name resolves and " + release + " answers 200 OK",
                "ok    proxy admin API 127.0.0.1:" + std::to_string(h.proxy.port()) +
                    ": answers, the application's upstream is 0123456789ab:8080",
            }));
  // Through the wrapper to the compose behind it; only commands that show.
  EXPECT_EQ(linesOf(readFile(h.calls)),
            (std::vector<std::string>{"docker version --format {{.Server.Version}}",
                                      "docker-compose version --short",
                                      "docker network inspect --format {{.Driver}} -- edge"}));
  // An ASSERT, not an EXPECT: with an empty list the index on the next line would be out of range.
  ASSERT_EQ(h.release.requests().size(), 1u);
  EXPECT_EQ(h.release.requests()[0].method, "GET");
  ASSERT_EQ(h.proxy.requests().size(), 1u);
  EXPECT_EQ(h.proxy.requests()[0].method, "GET");
}

// One row of the table. Both functions take the Host because its ports and temporary paths are not
// known until the test builds it: breakIt runs before the doctor, line after it.
struct Broken {
  const char* what;
  std::function<void(Host&)> breakIt;
  // Each check's verdict in order: '.' ok, 'F' failed, 's' skipped.
  std::string verdicts;
  // Counted from 0, like the positions in verdicts: in "..F..." the failing check is 2.
  size_t check;  // the line below is this check's
  // Its whole text; "<...>" stands for a part that is not the doctor's own words.
  std::function<std::string(const Host&)> line;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description in place of
// the struct's raw bytes.
void PrintTo(const Broken& b, std::ostream* os) {
  *os << b.what;
}

std::string port(const std::string& url) {
  size_t colon = url.rfind(':');
  return url.substr(colon + 1, url.find('/', colon) - colon - 1);
}

// Without a hole the texts must be equal. With one, the hole may stand for any text, even none,
// and a second hole would be compared literally.
bool matches(const std::string& text, const std::string& pattern) {
  size_t hole = pattern.find("<...>");
  if (hole == std::string::npos) return text == pattern;
  std::string head = pattern.substr(0, hole), tail = pattern.substr(hole + 5);
  // The size test stops head and tail from sharing characters: for the pattern "ab<...>bc", the
  // text "abc" has the right start and end but is 3 long where 4 are needed.
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

class DoctorFinds : public ::testing::TestWithParam<Broken> {};

TEST_P(DoctorFinds, TheBrokenPieceSaysWhatToDoAndChangesNothing) {
  const Broken& c = GetParam();
  Host h;
  c.breakIt(h);
  Ran r = doctor(h);
  std::vector<std::string> lines = linesOf(r.out);
  // Stops the test on a mismatch, since the loop and the lookup by c.check index both lists by the
  // same position.
  ASSERT_EQ(lines.size(), c.verdicts.size()) << r.out;
  size_t failures = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const char want = c.verdicts[i];
    if (want == 'F') ++failures;
    // The three prefixes are padded to six characters each, which is what lets the comparison
    // below cut the verdict off with substr(6).
    const char* prefix = want == '.' ? "ok    " : want == 'F' ? "FAIL  " : "skip  ";
    EXPECT_TRUE(lines[i].starts_with(prefix)) << "check " << i << ": " << lines[i];
  }
  // The predicate form prints both texts when they do not match, where a plain EXPECT_TRUE would
  // say just "false".
  EXPECT_PRED2(matches, lines[c.check].substr(6), c.line(h));
  // A skipped check does not count as a failure: "F.s..." gives 1 of 6 and status 1, while
  // ".....s" gives status 0 and an empty error stream.
  EXPECT_EQ(r.status, failures ? 1 : 0);
  if (failures) {
    EXPECT_EQ(r.err, "belvanectl: " + std::to_string(failures) + " of 6 checks failed\n");
  } else {
    EXPECT_EQ(r.err, "");
  }
  // Nothing made: no network, no directory, no request but GETs.
  for (const std::string& call :
       linesOf(belvane::testing::exists(h.calls) ? readFile(h.calls) : std::string())) {
    // A list of what is allowed, so an added command that changes something, such as "docker
    // network create", fails here without being named.
    EXPECT_THAT(call, ::testing::AnyOf(::testing::StartsWith("docker version "),
                                       ::testing::StartsWith("docker network inspect "),
                                       ::testing::Eq("docker-compose version --short")));
  }
  // Passes when a server got no request at all, as in the cases that point a URL at an unused
  // port.
  for (const auto& req : h.release.requests()) EXPECT_EQ(req.method, "GET");
  for (const auto& req : h.proxy.requests()) EXPECT_EQ(req.method, "GET");
}

const std::string kNoEngine =
    "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
    "running?";

// In the three engine cases the network check is skipped, not failed, because it asks the same
// engine; compose, the directory and both servers are still checked. The other cases leave the
// remaining verdicts at ok.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorFinds,
    ::testing::Values(
        Broken{"engine down",
               [](Host& h) { h.docker("version", "echo '" + kNoEngine + "' >&2; exit 1"); },
               "F.s...", 0,
               [](const Host&) {
                 return "docker engine: not reachable (" + kNoEngine +
                        "): start it with \"systemctl start docker\"";
               }},
        Broken{"engine refuses the user",
               [](Host& h) {
                 // Exits with 1 just like the engine that is down, so the error text is what has
                 // to lead the doctor to different advice.
                 h.docker("version",
                          "echo 'Got permission denied while trying to connect to the Docker "
                          "daemon socket at unix:///var/run/docker.sock' >&2; exit 1");
               },
               "F.s...", 0,
               [](const Host&) {
                 return std::string(
                     "docker engine: its socket refuses this user (Got permission denied while "
                     "trying to connect to the Docker daemon socket at "
                     "unix:///var/run/docker.sock): run \"belvanectl doctor\" as root, as the "
                     "service runs");
               }},
        Broken{"no docker command", [](Host& h) { std::filesystem::remove(h.dir / "bin/docker"); },
               "F.s...", 0,
               [](const Host& h) {
                 return "docker engine: no docker command on PATH " + h.settings.commandPath +
                        ": install the docker.io package";
               }},
        Broken{"no compose at all",
               [](Host& h) {
                 // Both have to go: with the wrapper alone removed, the command in bin would still
                 // be found on the PATH.
                 std::filesystem::remove(h.dir / "wrap/docker-compose");
                 std::filesystem::remove(h.dir / "bin/docker-compose");
               },
               ".F....", 1,
               [](const Host& h) {
                 return "docker-compose: not on PATH " + h.settings.commandPath +
                        ": install the docker-compose package";
               }},
        Broken{"the wrapper without a compose behind it",
               [](Host& h) { std::filesystem::remove(h.dir / "bin/docker-compose"); }, ".F....", 1,
               [](const Host& h) {
                 // The parentheses hold the wrapper's own message, which ends with the same advice
                 // the doctor then gives, hence the repetition.
                 return "docker-compose: " + h.dir / "wrap/docker-compose" +
                        " failed (docker-compose (belvane): no docker-compose on PATH besides "
                        "this one (" +
                        h.dir / "wrap" +
                        "); install the docker-compose package): install the docker-compose "
                        "package";
               }},
        Broken{"compose too old", [](Host& h) { h.compose("echo 1.25.0"); }, ".F....", 1,
               [](const Host& h) {
                 // The line names the wrapper although the version comes from the command behind
                 // it, since the wrapper is what the PATH lookup finds. 1.25.0 falls short of
                 // 1.29, while the intact host's 1.29.2 passes.
                 return "docker-compose: " + h.dir / "wrap/docker-compose" +
                        " is version 1.25.0, older than 1.29: install Debian 12's "
                        "docker-compose package";
               }},
        Broken{
            "no edge network",
            [](Host& h) { h.docker("network", "echo 'Error: No such network: edge' >&2; exit 1"); },
            "..F...", 2,
            [](const Host&) {
              return std::string(
                  "network edge: missing: create it with \"docker network create edge\"");
            }},
        Broken{"no key directory", [](Host& h) { std::filesystem::remove(h.dir / "ssh"); },
               "...F..", 3,
               [](const Host& h) {
                 return "key directory " + h.dir / "ssh" + ": missing: create it with \"mkdir -p " +
                        h.dir / "ssh" + "\" (the service writes " + h.settings.keyFile +
                        " there for the host's SSH set-up)";
               }},
        Broken{"a file where the key directory goes",
               [](Host& h) {
                 // The directory has to go first, as the file takes over its name.
                 std::filesystem::remove(h.dir / "ssh");
                 writeFile(h.dir / "ssh", "");
               },
               "...F..", 3,
               [](const Host& h) {
                 return "key directory " + h.dir / "ssh" +
                        ": not a directory: make it one (the service writes " + h.settings.keyFile +
                        " there for the host's SSH set-up)";
               }},
        Broken{"no release where the build looks", [](Host& h) { h.releaseStatus = 404; }, "....F.",
               4,
               [](const Host& h) {
                 return "release server 127.0.0.1:" + std::to_string(h.release.port()) +
                        ": answers 404 Not Found for " + h.settings.releaseBase +
                        "/latest/proxy.yaml: the releases are not where this build looks for "
                        "them (" +
                        h.settings.releaseBase + ")";
               }},
        Broken{"no release server",
               [](Host& h) { h.settings.releaseBase = unusedURL(kReleasePath); }, "....F.", 4,
               [](const Host& h) {
                 // The port comes from the changed setting, not from h.release, which is still
                 // listening on a port of its own. The hole covers the connection error's wording.
                 return "release server 127.0.0.1:" + port(h.settings.releaseBase) +
                        ": no answer (<...>): check the way from this host to 127.0.0.1:" +
                        port(h.settings.releaseBase) + " (firewall, https_proxy)";
               }},
        Broken{"the proxy down on a host that has run",
               [](Host& h) { h.settings.proxyDialURL = unusedURL(kDialPath); }, ".....F", 5,
               [](const Host& h) {
                 return "proxy admin API 127.0.0.1:" + port(h.settings.proxyDialURL) +
                        ": no answer (<...>): the proxy stack is down; see \"docker ps -a\", then "
                        "start the service again, which brings it up";
               }},
        Broken{"the proxy not up yet on a host that never ran",
               [](Host& h) {
                 // The same silent port as in the case before; the missing run/proxy.yaml is what
                 // turns the failure into a skip.
                 h.settings.proxyDialURL = unusedURL(kDialPath);
                 std::filesystem::remove(h.dir / "run/proxy.yaml");
               },
               ".....s", 5,
               [](const Host& h) {
                 return "proxy admin API 127.0.0.1:" + port(h.settings.proxyDialURL) +
                        ": not up yet: the service's first start brings the proxy up";
               }},
        Broken{"a proxy without the application's route", [](Host& h) { h.proxyStatus = 500; },
               ".....F", 5,
               [](const Host& h) {
                 return "proxy admin API 127.0.0.1:" + std::to_string(h.proxy.port()) +
                        ": answers 500 Internal Server Error for the application's upstream: the "
                        "proxy's configuration lacks the route the service switches (" +
                        h.settings.proxyDialURL + ")";
               }}),
    [](const ::testing::TestParamInfo<Broken>& info) {
      std::string name;
      // GoogleTest accepts letters, digits and underscores in these names, so "engine down"
      // becomes "engine_down". The results must also differ from one another, which new
      // descriptions have to respect.
      for (char ch : std::string(info.param.what)) name += std::isalnum(ch) ? ch : '_';
      return name;
    });

// A command that hangs ends at the limit, and what it started goes with it.
TEST(Doctor, AHungCommandIsKilledWithWhatItStarted) {
  Host h;
  h.settings.limit = std::chrono::milliseconds(1500);
  // The shell records the background sleep's pid and then waits, so both processes are alive when
  // the limit expires. The full path is needed because the PATH holds just wrap and bin; echo and
  // wait are built into the shell.
  h.docker("version", "/bin/sleep 60 & echo $! >" + h.dir / "hung" + "; wait");
  Ran r = doctor(h);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::StartsWith("FAIL  docker engine: no answer within 1500ms: see "
                                           "\"systemctl status docker\"\n"));
  const pid_t pid = std::stoi(readFile(h.dir / "hung"));
  // Reparented and reaped by whoever adopts it: a moment after the kill, not at once.
  bool gone = false;
  // At most 500 rounds of 20 ms, about 10 seconds. With the 1.5 second limit that stays well under
  // the sleep's 60, so a process that ended by itself cannot be taken for a killed one.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat;
    if (belvane::testing::exists("/proc/" + std::to_string(pid) + "/stat")) {
      stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    }
    // No /proc entry leaves stat empty, which counts as gone. So does a zombie, killed but not yet
    // reaped: the state letter follows the command name in parentheses, as in "1234 (sleep) Z 1".
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "sleep " << pid << " still runs";
}

// The per-check limit from the environment: whole seconds within bounds, else the default.
TEST(DoctorSettingsTest, TheLimitIsReadInWholeSecondsWithinBounds) {
  // Taken from a default-constructed object, so the test holds whatever the default is.
  const std::chrono::milliseconds fallback = DoctorSettings{}.limit;
  const struct {
    const char* value;
    std::chrono::milliseconds want;
  } cases[] = {
      {"20", std::chrono::seconds(20)},
      {"1", std::chrono::seconds(1)},
      {"600", std::chrono::seconds(600)},
      {"0", fallback},
      {"601", fallback},
      {"-5", fallback},
      {"20s", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("BELVANE_DOCTOR_LIMIT", c.value, 1);
    // Expects a fresh read of the environment on each call, since the value changes between rounds
    // within one process.
    EXPECT_EQ(DoctorSettings::ofService().limit, c.want);
  }
  ::unsetenv("BELVANE_DOCTOR_LIMIT");
  // An unset variable must give the default just as an empty one does. Unsetting it also keeps the
  // last value from reaching later tests in this process.
  EXPECT_EQ(DoctorSettings::ofService().limit, fallback);
}

}  // namespace
}  // namespace belvane::ctl
