// The docker-compose operations against the fake docker-compose on the PATH, which records
// each call's arguments and prints, fails or hangs as the test asks through its control files.
#include "host/compose.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/fake_compose.hpp"
#include "support/servers.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeCompose;
using testing::ScopedEnv;
using testing::TempDir;

using Argv = std::vector<std::string>;

// Checks the exact command lines, log lines and error texts of composeUp, composeDown and
// getContainerID, then how declaredProject, declaredHealthPath and healthPath read a release file.
// The fixture's tests first write control files that steer the fake, then run an operation on the
// server from srv(), and last compare what calls() reads back from the fake's record. That record
// and the control files are shared through static helpers, so a control file has to be in place
// before the operation it is meant for. The release-file tests need neither fixture nor fake: each
// writes its text to a temporary file and compares the parsed value or the refusal.
class ComposeOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeCompose::install(); }
  ComposeOps() {
    // Runs for each test, while install() runs once for the suite. calls() reads the record from
    // its beginning, so a test that compares whole lists depends on starting with no earlier
    // test's calls in it.
    FakeCompose::reset();
    ::mkdir((dir_ / "run").c_str(), 0755);
  }

  // Each call destroys the server made before and builds a new one in its place, so a reference
  // from an earlier srv() must not be used after the next.
  server& srv(std::chrono::nanoseconds cmdTimeout = 20s) {
    config c;
    c.RunDirectory = dir_ / "run";
    c.CmdTimeout = cmdTimeout;
    srv_.emplace(std::move(c));
    return *srv_;
  }

  // Sets a control file of the fake.
  static void control(const std::string& name, const std::string& content) {
    testing::writeFile(FakeCompose::ctl() + "/" + name, content);
  }

  // The argument lists of the calls so far, each checked to have ended with `exitCode`.
  static std::vector<Argv> calls(int exitCode = 0) {
    std::vector<Argv> out;
    for (const std::string& line : testing::readLines(FakeCompose::events())) {
      std::vector<std::string> f = testing::fields(line);
      // An exit line adds no entry to the result; only its last field, the exit code, is compared.
      // A mismatch is reported against the test but the reading goes on.
      if (f[0] == "exit") {
        EXPECT_EQ(f.back(), std::to_string(exitCode)) << line;
        continue;
      }
      EXPECT_EQ(f[0], "compose") << line;
      // The arguments end where the file's first line begins.
      auto eq = std::find(f.begin() + 1, f.end(), "=");
      // Skips the leading "compose" and stops before the "=" field: compose, -f, a.yaml, down, =
      // gives {-f, a.yaml, down}. Without an "=" field, everything after the first field would
      // count as arguments.
      out.emplace_back(f.begin() + 1, eq);
    }
    return out;
  }

  // Declared before srv_, so it is destroyed after it: the server never outlives the directory its
  // RunDirectory lies in.
  TempDir dir_;
  std::optional<server> srv_;
};

TEST_F(ComposeOps, ArgumentListsInOrder) {
  testing::LogCapture log;
  server& s = srv();
  const Context bg = Context::background();
  ASSERT_TRUE(composeUp(s, bg, "/data/quorbin/run/proxy.yaml"));
  // An empty file name stays an argument of its own rather than being dropped. The argument list
  // shows it as "", the log line only as two spaces after -f.
  ASSERT_TRUE(composeUp(s, bg, ""));
  ASSERT_TRUE(composeDown(s, bg, "/x/quorbin.yaml"));
  // Has to be set before the ps call, and with at least twelve bytes, or getContainerID would
  // refuse the output and the list below would not be reached.
  control("out-ps", "0123456789abcdef\n");
  ASSERT_TRUE(getContainerID(s, bg, "/x/quorbin.yaml", "quorbin"));

  EXPECT_EQ(calls(), (std::vector<Argv>{
                         {"-f", "/data/quorbin/run/proxy.yaml", "up", "-d", "--force-recreate",
                          "--remove-orphans"},
                         {"-f", "", "up", "-d", "--force-recreate", "--remove-orphans"},
                         {"-f", "/x/quorbin.yaml", "down"},
                         {"-f", "/x/quorbin.yaml", "ps", "-q", "quorbin"},
                     }));
  // Only composeUp logs a "Starting" line before its command; down and ps log the command alone.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Starting compose file  \"/data/quorbin/run/proxy.yaml\"",
                "exec: docker-compose -f /data/quorbin/run/proxy.yaml up -d --force-recreate "
                "--remove-orphans",
                "Starting compose file  \"\"",
                "exec: docker-compose -f  up -d --force-recreate --remove-orphans",
                "exec: docker-compose -f /x/quorbin.yaml down",
                "exec: docker-compose -f /x/quorbin.yaml ps -q quorbin",
            }));
}

TEST_F(ComposeOps, ContainerIDIsTheFirstTwelveBytes) {
  server& s = srv();
  struct Case {
    const char* what;
    std::string printed;  // the fake's stdout
    std::string output;   // what docker-compose printed
    std::optional<std::string> id;
  };
  // The length is counted in raw bytes, with no trimming first. Eleven characters and a newline
  // make twelve, so the newline ends up in the ID, while "abc\n" has four and is refused with its
  // newline repeated in the error.
  const std::vector<Case> cases = {
      {"one long ID", "0123456789abcdef0123\n", "", "0123456789ab"},
      {"several containers: the first line", "abcdef123456\nfedcba654321\n", "", "abcdef123456"},
      {"exactly twelve bytes", "abcdef123456", "", "abcdef123456"},
      {"eleven characters and the newline are twelve bytes", "abcdef12345\n", "", "abcdef12345\n"},
      {"too short", "abc\n", "abc\n", std::nullopt},
      {"no container", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control("out-ps", c.printed);
    Result<std::string> id = getContainerID(s, Context::background(), "f.yaml", "quorbin");
    if (c.id) {
      ASSERT_TRUE(id) << id.error().text();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().text(), "unexpected container id " + c.output);
    }
  }
}

TEST_F(ComposeOps, RunnerFailuresPassUnchanged) {
  for (const char* sub : {"up", "down", "ps"}) {
    // The file's content is what the fake prints to stderr, which the errors below carry after the
    // command line.
    control(std::string("fail-") + sub, "ERROR: no such service\n");
  }
  control("out-ps", "0123456789abcdef\n");  // ignored on failure
  server& s = srv();
  const Context bg = Context::background();
  const std::string tail = "\nstderr: ERROR: no such service\n";

  Status up = composeUp(s, bg, "a.yaml");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(),
            "cmd failed: docker-compose -f a.yaml up -d --force-recreate --remove-orphans" + tail);
  EXPECT_EQ(up.error().cause(), nullptr);

  Status down = composeDown(s, bg, "a.yaml");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "cmd failed: docker-compose -f a.yaml down" + tail);

  Result<std::string> id = getContainerID(s, bg, "a.yaml", "quorbin");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "cmd failed: docker-compose -f a.yaml ps -q quorbin" + tail);
  // One call for each of the three operations: a failed command is not tried again. The argument 1
  // also checks the exit code on the recorded exit lines.
  EXPECT_EQ(calls(1).size(), 3u);
}

TEST_F(ComposeOps, MissingDockerComposeAndCommandTimeout) {
  {
    // The run directory holds no docker-compose, so the command cannot be started. The block ends
    // before the second half, which needs the fake on the PATH again.
    ScopedEnv empty("PATH", dir_ / "run");
    Status up = composeUp(srv(), Context::background(), "a.yaml");
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().text(),
              "cmd failed: docker-compose -f a.yaml up -d --force-recreate --remove-orphans\n"
              "stderr: ");
  }
  // The fake hangs past CmdTimeout: the call comes back failed long before it would end.
  control("hang-down", "");
  auto start = std::chrono::steady_clock::now();
  Status down = composeDown(srv(300ms), Context::background(), "a.yaml");
  // A wide bound over the 300ms limit, so a loaded machine does not fail the test. The timeout's
  // error has the same form as that of a command that could not start, with nothing after "stderr:
  // ".
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "cmd failed: docker-compose -f a.yaml down\nstderr: ");
}

}  // namespace
}  // namespace belvane

namespace belvane {
namespace {

// The project a release file names, read as the packaged compose wrapper reads it: what the
// service compares with the running container's project to start a second container beside it.
TEST(DeclaredProject, ReadAsTheWrapperReadsIt) {
  struct Case {
    std::string text;
    std::string project;
  };
  // A name that cannot be used gives an empty project, not an error. Usable ones are lowercased
  // and lose their dots, so "Quorbin.Latest_2" becomes "quorbinlatest_2". Only a key at the start
  // of a line counts, and the first such line decides even when its value is bad: "bad name"
  // followed by "second" gives "".
  const std::vector<Case> cases = {
      // docker-compose drops what a project name cannot hold, as in the containers' label.
      {"x-project-name: quorbin-1.2.0\nservices: {}\n", "quorbin-120"},
      {"x-project-name: Quorbin.Latest_2\n", "quorbinlatest_2"},
      {"# first\nx-project-name:quorbin_1\n", "quorbin_1"},
      {"x-project-name: \"quorbin-2\"\n", "quorbin-2"},
      {"x-project-name: 'quorbin-3'  # the release\n", "quorbin-3"},
      {"x-project-name: quorbin-4\r\n", "quorbin-4"},
      {"x-project-name: quorbin 5\n", ""},
      {"x-project-name: \"quorbin-6'\n", ""},
      {"x-project-name: -quorbin\n", ""},
      {"  x-project-name: nested\n", ""},
      {"services: {}\n", ""},
      {"x-project-name: first\nx-project-name: second\n", "first"},
      {"x-project-name: bad name\nx-project-name: second\n", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = dir.path() + "/release.yaml";
    testing::writeFile(file, c.text);
    Result<std::string> got = declaredProject(file);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.project);
  }
  // A file that cannot be opened is an error, which keeps it apart from a file that names no
  // project.
  Result<std::string> missing = declaredProject(dir.path() + "/none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/none.yaml: no such file or directory");
}

// The path a release declares for its HTTP checks: refused when it is not a URL path, before
// anything runs from the file.
TEST(DeclaredHealthPath, ReadAndChecked) {
  struct Case {
    std::string text;
    std::optional<std::string> path;  // none: declares none
    std::string error;                // when refused
  };
  // With the leading "/" this makes exactly 1024 bytes, the longest path accepted; the case that
  // appends one more "a" has 1025 and is refused.
  const std::string kilo(1024 - 1, 'a');
  // A key without a value is refused, while a missing or indented key just declares none. "#"
  // starts a comment only after a space: "/a #b" gives "/a", but "/a#b" is refused. In the "\x01z"
  // case the z ends the C++ hex escape; a letter from a to f there would be read as part of it.
  const std::vector<Case> cases = {
      {"x-health-path: /healthz\n", "/healthz", ""},
      {"services: {}\nx-health-path: \"/status/ready?probe=1\"  # answers 204\n",
       "/status/ready?probe=1", ""},
      {"x-health-path: '/%7Euser/ok'\r\n", "/%7Euser/ok", ""},
      {"x-health-path:/\n", "/", ""},
      {"x-health-path: /" + kilo + "\n", "/" + kilo, ""},
      {"services: {}\n", std::nullopt, ""},
      {"  x-health-path: /nested\n", std::nullopt, ""},
      {"x-health-path: /first\nx-health-path: /second\n", "/first", ""},
      {"x-health-path: healthz\n", std::nullopt,
       "invalid x-health-path \"healthz\": a path starts with \"/\""},
      {"x-health-path: http://elsewhere/healthz\n", std::nullopt,
       "invalid x-health-path \"http://elsewhere/healthz\": a path starts with \"/\""},
      {"x-health-path:\n", std::nullopt, "invalid x-health-path \"\": a path starts with \"/\""},
      {"x-health-path: /a b\n", std::nullopt,
       "invalid x-health-path \"/a b\": not one path, bare or quoted"},
      {"x-health-path: \"/a'\n", std::nullopt,
       "invalid x-health-path \"\\\"/a'\": not one path, bare or quoted"},
      {"x-health-path: /a#b\n", std::nullopt,
       "invalid x-health-path \"/a#b\": a path holds no \"#\": a fragment is never sent"},
      {"x-health-path: /a #b\n", "/a", ""},
      {"x-health-path: /a\x01z\n", std::nullopt,
       "invalid x-health-path \"/a\\x01z\": a path holds printable ASCII only; escape other "
       "bytes with %"},
      {"x-health-path: /\xc3\xbc\n", std::nullopt,
       "invalid x-health-path \"/\xc3\xbc\": a path holds printable ASCII only; escape other "
       "bytes with %"},
      {"x-health-path: /" + kilo + "a\n", std::nullopt,
       "invalid x-health-path \"/" + kilo + "a\": longer than 1024 bytes"},
  };
  TempDir dir;
  const std::string file = dir.path() + "/release.yaml";
  for (const Case& c : cases) {
    // Cut short because the length cases run to more than a thousand characters.
    SCOPED_TRACE(c.text.substr(0, 60));
    testing::writeFile(file, c.text);
    Result<std::optional<std::string>> got = declaredHealthPath(file);
    // A non-empty error marks a case that must be refused, and its path is not looked at. With an
    // empty error, a path of nullopt means that the call succeeds and finds no declaration.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.path);
  }
  // What a release without one is asked: the built-in health URL's path.
  testing::writeFile(file, "services: {}\n");
  config cfg;
  Result<std::string> path = healthPath(server(cfg), file);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, "/healthz");
  // The built-in path stands in only for a missing declaration; a file that cannot be opened still
  // fails.
  Result<std::string> missing = healthPath(server(cfg), dir.path() + "/none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/none.yaml: no such file or directory");
}

}  // namespace
}  // namespace belvane
