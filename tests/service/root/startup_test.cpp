// The start-up bootstrap end to end through the configuration seam: the fake docker-compose on
// the PATH, a local release server and a local proxy admin API. All three, and the service
// log, write to the fake's event file, so the order of every step is visible in one place.
#include "service/root/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/keys.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "service/record/config.hpp"
#include "service/record/server.hpp"
#include "support/fake_compose.hpp"
#include "support/fake_http.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace belvane {
namespace {

using testing::appendLine;
using testing::FakeCompose;
using testing::FakeHTTP;
using testing::joinFields;
using testing::readFile;
using testing::writeFile;

constexpr const char* kReleasePath = "/dist/releases/zomrik/corvale";

constexpr const char* kDialPath =
    "/config/apps/http/servers/srv0/routes/1/handle/0/upstreams/0/dial";

struct BootstrapTest : ::testing::Test {
  static void SetUpTestSuite() {
    initHTTPClient();
    FakeCompose::install();
  }

  void SetUp() override {
    FakeCompose::reset();
    for (const char* d : {"run", "dl", "ssh", "meta"}) {
      std::filesystem::create_directory(dir + "/" + d);
    }
    control("out-ps", "0123456789abcdef\n");
    log.emplace(events);

    cfg.RunDirectory = dir + "/run";
    cfg.DownloadDirectory = dir + "/dl";
    cfg.CmdTimeout = std::chrono::seconds(20);
    cfg.metadataKeysPath = dir + "/meta/authorized_keys";
    cfg.overlayKeysPath = dir + "/ssh/authorized_keys";
    cfg.releaseBase = release.url(kReleasePath);
    cfg.caddyDialURL = proxy.url(kDialPath);
  }

  // Sets a control file of the fake docker-compose.
  static void control(const std::string& name, const std::string& content) {
    writeFile(FakeCompose::ctl() + "/" + name, content);
  }

  Status runBootstrap() {
    server s(cfg);
    Result<std::string> routed = bootstrap(s);
    if (!routed) return fail(routed.error());
    return {};
  }

  std::string run(const std::string& name) const { return dir + "/run/" + name; }
  std::string dl(const std::string& name) const { return dir + "/dl/" + name; }
  // `tmpl` with {RUN} and {META} replaced by the run directory and the metadata key path.
  std::string expand(std::string tmpl) const {
    for (auto [mark, path] : {std::pair{std::string("{RUN}"), dir + "/run"},
                              std::pair{std::string("{META}"), cfg.metadataKeysPath}}) {
      for (size_t at; (at = tmpl.find(mark)) != std::string::npos;) {
        tmpl.replace(at, mark.size(), path);
      }
    }
    return tmpl;
  }

  // The events of a bootstrap, as recorded.
  std::string noActive(const std::string& stack) const {
    return "log: No active " + stack + " found, downloading latest";
  }
  std::string foundActive(const std::string& stack) const {
    return "log: Found active compose file for " + stack + " skipping bootstrap...";
  }
  std::string get(const std::string& stack) const {
    return "release: GET " + std::string(kReleasePath) + "/latest/" + stack + ".yaml";
  }
  // A compose call and the first line of its -f file.
  std::string up(const std::string& stack, const std::string& content) const {
    return joinFields({"compose", "-f", run(stack + ".yaml"), "up", "-d", "--force-recreate",
                       "--remove-orphans", "=", content});
  }
  std::string ps(const std::string& content) const {
    return joinFields({"compose", "-f", run("quorbin.yaml"), "ps", "-q", "quorbin", "=", content});
  }
  std::string patch() const {
    // The whole upstream list: nothing a change cut short left behind stays listed.
    const std::string list(kDialPath, std::string_view(kDialPath).size() - 7);
    return "proxy: PATCH " + list + " [{\"dial\":\"0123456789ab:8080\"}]";
  }
  // What a host without any active file goes through, when nothing fails.
  std::vector<std::string> freshHost() const {
    return {noActive("proxy"),          get("proxy"),    up("proxy", "name: proxy-latest"),
            noActive("database"),       get("database"), up("database", "name: database-latest"),
            noActive("quorbin"),        get("quorbin"),  up("quorbin", "name: quorbin-latest"),
            ps("name: quorbin-latest"), patch()};
  }

  // The bootstrap's own log lines and the recorded calls, in order; other log lines (the
  // runner's, the downloader's) and the ends of the calls are left out.
  std::vector<std::string> recorded() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(events));
    const std::string logPrefix = "[belvane] ";
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("exit\x1f")) continue;
      if (line.rfind(logPrefix, 0) != 0) {
        out.push_back(line);
        continue;
      }
      // "[belvane] YYYY/MM/DD HH:MM:SS.uuuuuu MESSAGE"
      std::string msg = line.substr(logPrefix.size() + 27);
      if (msg.rfind("No active ", 0) == 0 || msg.rfind("Found active ", 0) == 0 ||
          msg.rfind("Found compose file ", 0) == 0 || msg.rfind("Removed ", 0) == 0 ||
          msg.rfind("Taking down ", 0) == 0 || msg.rfind("Active compose file ", 0) == 0 ||
          msg.rfind("Restor", 0) == 0) {
        out.push_back("log: " + msg);
      }
    }
    return out;
  }

  // Release files by stack; a stack missing here is answered with 404.
  std::map<std::string, std::string> releases = {
      {"proxy", "name: proxy-latest"},
      {"database", "name: database-latest"},
      {"quorbin", "name: quorbin-latest"},
  };
  std::atomic<int> proxyStatus{200};

  testing::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string events = FakeCompose::events();
  std::optional<testing::LogCapture> log;  // into the event file
  config cfg;

  FakeHTTP release{[this](const FakeHTTP::Request& r) -> FakeHTTP::Reply {
    appendLine(FakeCompose::events(), "release: " + r.method + " " + r.target);
    const std::string prefix = std::string(kReleasePath) + "/latest/";
    for (const auto& [stack, body] : releases) {
      if (r.method == "GET" && r.target == prefix + stack + ".yaml") return {200, body};
    }
    return {404, "404 page not found\n"};
  }};
  FakeHTTP proxy{[this](const FakeHTTP::Request& r) -> FakeHTTP::Reply {
    appendLine(FakeCompose::events(), "proxy: " + r.method + " " + r.target + " " + r.body);
    return {proxyStatus.load(), ""};
  }};
};

TEST_F(BootstrapTest, FreshHostFetchesInstallsAndStartsEachStackBeforeTheNext) {
  // No metadata key file: the granted key stays.
  writeFile(cfg.overlayKeysPath, "granted\n");

  ASSERT_TRUE(runBootstrap());

  // Each "up" saw the release content in the active file, so the install came before it.
  EXPECT_EQ(recorded(), freshHost());
  for (const std::string stack : {"proxy", "database", "quorbin"}) {
    EXPECT_EQ(readFile(dl(stack + "-latest.yaml")), "name: " + stack + "-latest");
    EXPECT_EQ(readFile(run(stack + ".yaml")), "name: " + stack + "-latest");
  }
  EXPECT_EQ(readFile(cfg.overlayKeysPath), "granted\n");
}

TEST_F(BootstrapTest, ActiveFilesAreBroughtUpWithoutDownloads) {
  for (const std::string stack : {"proxy", "database", "quorbin"}) {
    writeFile(run(stack + ".yaml"), "name: " + stack + "-active");
  }
  writeFile(cfg.metadataKeysPath, "host key\n");
  writeFile(cfg.overlayKeysPath, "host key\ngranted\n");

  ASSERT_TRUE(runBootstrap());

  std::vector<std::string> want = {
      foundActive("proxy"),       up("proxy", "name: proxy-active"),
      foundActive("database"),    up("database", "name: database-active"),
      foundActive("quorbin"),     up("quorbin", "name: quorbin-active"),
      ps("name: quorbin-active"), patch()};
  EXPECT_EQ(recorded(), want);
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/dl"));
  for (const std::string stack : {"proxy", "database", "quorbin"}) {
    EXPECT_EQ(readFile(run(stack + ".yaml")), "name: " + stack + "-active");
  }
  // The keys came first: the overlay is the metadata copy again, handed to the key owner.
  EXPECT_EQ(readFile(cfg.overlayKeysPath), "host key\n");
  struct stat st {};
  ASSERT_EQ(::stat(cfg.overlayKeysPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, keyOwnerUID);
  EXPECT_EQ(st.st_gid, keyOwnerGID);
}

TEST_F(BootstrapTest, OnlyStacksWithoutAnActiveFileAreFetched) {
  writeFile(run("database.yaml"), "name: database-active");

  ASSERT_TRUE(runBootstrap());

  std::vector<std::string> want = {noActive("proxy"),
                                   get("proxy"),
                                   up("proxy", "name: proxy-latest"),
                                   foundActive("database"),
                                   up("database", "name: database-active"),
                                   noActive("quorbin"),
                                   get("quorbin"),
                                   up("quorbin", "name: quorbin-latest"),
                                   ps("name: quorbin-latest"),
                                   patch()};
  EXPECT_EQ(recorded(), want);
  EXPECT_FALSE(std::filesystem::exists(dl("database-latest.yaml")));
}

TEST_F(BootstrapTest, AnEmptyActiveFileIsNeverBroughtUp) {
  // A power cut before the bytes reached the disk: "proxy" and "quorbin" are empty.
  struct Case {
    std::string name;
    std::string previous;  // the kept previous application file, "" for none
    std::vector<std::string> quorbinSteps;
    std::string quorbinActive;
  };
  const std::string empty = "\" is empty, not bringing it up";
  const std::vector<Case> cases = {
      {"the kept previous release takes its place",
       "name: quorbin-previous",
       {"log: Active compose file \"" + run("quorbin.yaml") + empty,
        "log: Restored the previous release of quorbin into \"" + run("quorbin.yaml") + "\"",
        foundActive("quorbin"), up("quorbin", "name: quorbin-previous"),
        ps("name: quorbin-previous")},
       "name: quorbin-previous"},
      {"without one, the latest is downloaded",
       "",
       {"log: Active compose file \"" + run("quorbin.yaml") + empty,
        "log: Restoring the previous release of quorbin failed: no previous release kept",
        noActive("quorbin"), get("quorbin"), up("quorbin", "name: quorbin-latest"),
        ps("name: quorbin-latest")},
       "name: quorbin-latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(events, "");  // the same file: the log capture appends to it
    std::filesystem::remove_all(dir + "/dl");
    std::filesystem::create_directories(dir + "/dl");
    std::filesystem::remove(run("quorbin.previous.yaml"));
    writeFile(run("proxy.yaml"), "");
    writeFile(run("database.yaml"), "name: database-active");
    writeFile(run("quorbin.yaml"), "");
    if (!c.previous.empty()) writeFile(run("quorbin.previous.yaml"), c.previous);

    ASSERT_TRUE(runBootstrap());

    std::vector<std::string> want = {"log: Active compose file \"" + run("proxy.yaml") + empty,
                                     noActive("proxy"),
                                     get("proxy"),
                                     up("proxy", "name: proxy-latest"),
                                     foundActive("database"),
                                     up("database", "name: database-active")};
    want.insert(want.end(), c.quorbinSteps.begin(), c.quorbinSteps.end());
    want.push_back(patch());
    EXPECT_EQ(recorded(), want);
    EXPECT_EQ(readFile(run("proxy.yaml")), "name: proxy-latest");
    EXPECT_EQ(readFile(run("quorbin.yaml")), c.quorbinActive);
  }
}

// A failure at one point of a fresh host's bootstrap.
struct FailureCase {
  const char* name;
  std::function<void(BootstrapTest&)> setup;
  const char* want;      // {RUN} and {META} stand for those paths
  size_t stepsRecorded;  // how much of the fresh host's event sequence happens
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class BootstrapFailureTest : public BootstrapTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BootstrapFailureTest, StopsAtTheFirstFailureAndKeepsWhatIsOnDisk) {
  const FailureCase& c = GetParam();
  writeFile(cfg.overlayKeysPath, "granted\n");
  c.setup(*this);

  Status st = runBootstrap();

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), expand(c.want));
  std::vector<std::string> want = freshHost();
  want.resize(c.stepsRecorded);
  EXPECT_EQ(recorded(), want);
  // Stacks brought up before the failure keep their files.
  for (const std::string stack : {"proxy", "database", "quorbin"}) {
    if (std::find(want.begin(), want.end(), up(stack, "name: " + stack + "-latest")) ==
        want.end()) {
      continue;
    }
    EXPECT_EQ(readFile(dl(stack + "-latest.yaml")), "name: " + stack + "-latest");
    EXPECT_EQ(readFile(run(stack + ".yaml")), "name: " + stack + "-latest");
  }
  if (std::filesystem::exists(cfg.metadataKeysPath)) return;
  EXPECT_EQ(readFile(cfg.overlayKeysPath), "granted\n");
}

INSTANTIATE_TEST_SUITE_P(
    Bootstrap, BootstrapFailureTest,
    ::testing::Values(
        FailureCase{
            "KeyCopy",
            [](BootstrapTest& t) { std::filesystem::create_directory(t.cfg.metadataKeysPath); },
            "read {META}: is a directory", 0},
        FailureCase{"DownloadNotFound", [](BootstrapTest& t) { t.releases.erase("database"); },
                    "unexpected status 404 Not Found", 5},
        FailureCase{"InstallFails",
                    [](BootstrapTest& t) {
                      // Dangling: the stack counts as inactive, and the copy cannot create it.
                      std::filesystem::create_symlink(t.dir + "/nowhere/database.yaml",
                                                      t.run("database.yaml"));
                    },
                    "open {RUN}/database.yaml: no such file or directory", 5},
        FailureCase{
            "FirstStackDoesNotComeUp",
            [](BootstrapTest&) { BootstrapTest::control("fail-up@proxy.yaml", "no such image\n"); },
            "cmd failed: docker-compose -f {RUN}/proxy.yaml up -d --force-recreate "
            "--remove-orphans\nstderr: no such image\n",
            3},
        FailureCase{"DatabaseDoesNotComeUp",
                    [](BootstrapTest&) {
                      BootstrapTest::control("fail-up@database.yaml", "no such image\n");
                    },
                    "cmd failed: docker-compose -f {RUN}/database.yaml up -d --force-recreate "
                    "--remove-orphans\nstderr: no such image\n",
                    6},
        FailureCase{"ShortContainerID",
                    [](BootstrapTest&) { BootstrapTest::control("out-ps", "0123456789\n"); },
                    "unexpected container id 0123456789\n", 10},
        FailureCase{"ProxyRefuses", [](BootstrapTest& t) { t.proxyStatus = 400; },
                    "caddy API error: 400 Bad Request", 11}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace belvane
