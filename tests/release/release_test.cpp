// Release files: the URL layout, downloads from a local HTTPS server with a test CA, and
// installation of a download as the active compose file.
#include "release/release.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "base/http_client.hpp"
#include "support/scoped_umask.hpp"
#include "support/servers.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ReleaseURLs, LayoutAndVersionEscaping) {
  config c;
  c.releaseBase = "https://rel.example/dist/releases/zomrik/corvale";
  // The slash at the end must not be doubled in the paths made from it.
  c.DownloadDirectory = "/data/quorbin/dl/";
  server s(c);
  EXPECT_EQ(latestURL(s, "proxy"), c.releaseBase + "/latest/proxy.yaml");
  EXPECT_EQ(downloadFile(s, "proxy", "latest"), "/data/quorbin/dl/proxy-latest.yaml");
  EXPECT_EQ(downloadFile(s, "quorbin", "1.2.0"), "/data/quorbin/dl/quorbin-1.2.0.yaml");

  struct Case {
    std::string version, segment;
  };
  // The version fills one path segment, so "/" becomes "%2F" and cannot add a level, and "?" and
  // "#" cannot end the path. Escaping goes byte by byte: the two bytes c3 a4 become "%C3%A4". An
  // empty version is not refused and leaves an empty segment, "//quorbin.yaml".
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3"},
      {"v1.0.0-rc.1+build_7~x", "v1.0.0-rc.1+build_7~x"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"x?y#z", "x%3Fy%23z"},
      {"100%", "100%25"},
      {":@$&+=", ":@$&+="},
      {",;", "%2C%3B"},
      {"!*'()", "%21%2A%27%28%29"},
      {"\xc3\xa4\x7f", "%C3%A4%7F"},
      {"", ""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(versionURL(s, k.version), c.releaseBase + "/" + k.segment + "/quorbin.yaml")
        << k.version;
  }
}

// The certificates are made once for the suite, while each test gets its own directory and server
// process. The constructor makes downloads trust the test CA, without which the server's
// certificate would be refused.
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certsDir_ = new TempDir;
    certs_ = testing::makeCerts(*certsDir_);
  }
  static void TearDownTestSuite() { delete certsDir_; }

  // `dir_` is declared before `server_` and so exists when the server is given its log path there.
  // `certs_` was filled by SetUpTestSuite().
  Download()
      : server_({"/usr/bin/python3", testing::serverScript("release_server.py"), "--cert",
                 certs_.cert, "--key", certs_.key, "--log", dir_ / "requests"}) {
    setCABundleForTests(certs_.ca);
  }
  // The CA bundle outlives the fixture, so it is reset here for the tests that follow. An empty
  // path selects the system's store.
  ~Download() override { setCABundleForTests(""); }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::string all = testing::readFile(dir_ / "requests");
    for (size_t at = 0, nl; at < all.size(); at = nl + 1) {
      nl = all.find('\n', at);
      out.push_back(all.substr(at, nl - at));
    }
    return out;
  }

  static inline TempDir* certsDir_;
  static inline testing::TestCerts certs_;
  TempDir dir_;
  testing::ServerProcess server_;
};

TEST_F(Download, StoresTheBodyOfASuccessfulReply) {
  const std::string dest = dir_ / "proxy-latest.yaml";
  // Any of these 4096 bytes left behind the shorter new body would break the exact comparison
  // below.
  testing::writeFile(dest, std::string(4096, 'x'));  // an older, longer download
  LogCapture log;
  Status st = downloadComposeFile(url("/ok/latest/proxy.yaml"), dest);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(testing::readFile(dest), "release file /ok/latest/proxy.yaml\n");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Downloading compose file from \"" +
                                      url("/ok/latest/proxy.yaml") + "\" into \"" + dest + "\""}));
}

TEST_F(Download, FollowsRedirectsToTheFinalReply) {
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> body;  // stored body, or nullopt for the error below
    std::string error;
    size_t requests;
  };
  // The counts include the first request: one redirect makes 2, and the loop makes 1 + 10 followed
  // = 11.
  const std::vector<Case> cases = {
      {"a redirect is followed", "/redirect?to=/ok/moved.yaml", "release file /ok/moved.yaml\n", "",
       2},
      {"the status after the redirects counts", "/redirect?to=/status/404", std::nullopt,
       "unexpected status 404 Not Found", 2},
      {"a redirect loop ends after ten", "/loop", std::nullopt,
       "Number of redirects hit maximum amount: Maximum (10) redirects followed", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Dropping the log of the case before makes the count below that of this case alone.
    std::remove((dir_ / "requests").c_str());
    const std::string dest = dir_ / "out.yaml";
    Status st = downloadComposeFile(url(c.path), dest);
    if (c.body) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(testing::readFile(dest), *c.body);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_EQ(testing::readFile(dest), "");
    }
    EXPECT_EQ(requests().size(), c.requests);
  }
}

TEST_F(Download, ErrorStatusStoresNothing) {
  struct Case {
    std::string path, error;
  };
  // The phrase in the error is the one the server sent, as the made-up reason for 418 shows.
  const std::vector<Case> cases = {
      {"/status/404", "unexpected status 404 Not Found"},
      {"/status/418?reason=Busy%20Brewing%20Today", "unexpected status 418 Busy Brewing Today"},
      {"/status/503", "unexpected status 503 Service Unavailable"},
      {"/status/304", "unexpected status 304 Not Modified"},
      // A huge error page is not read to its end.
      {"/status/500?size=1073741824", "unexpected status 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string dest = dir_ / "quorbin-9.9.9.yaml";
    testing::writeFile(dest, "old download\n");
    Status st = downloadComposeFile(url(c.path), dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    // The old download is gone as well: a failed download leaves an empty file, neither the
    // earlier content nor the error page.
    EXPECT_EQ(testing::readFile(dest), "");
  }
}

TEST_F(Download, UncreatableDestinationSendsNoRequest) {
  const std::string dest = dir_ / "no-such-dir/proxy-latest.yaml";
  const std::string u = url("/ok/latest/proxy.yaml");
  LogCapture log;
  Status st = downloadComposeFile(u, dest);
  ASSERT_FALSE(st);
  // The destination is opened before anything is sent, so this error comes first and the server's
  // log stays empty.
  const std::string err = "open " + dest + ": no such file or directory";
  EXPECT_EQ(st.error().text(), err);
  EXPECT_EQ(st.error().sysErrno(), ENOENT);
  // This failure is logged by the download itself, on top of being returned. A failed request,
  // tested next, is only returned.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Downloading compose file from \"" + u + "\" into \"" + dest + "\"",
                "Downloading \"" + u + "\" into \"" + dest + "\" failed with \"" + err + "\""}));
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

TEST_F(Download, TransportFailuresLeaveAnEmptyFile) {
  TempDir otherCA;
  // A second CA, unrelated to the one that signed the server's certificate.
  testing::TestCerts stranger = testing::makeCerts(otherCA);
  struct Case {
    const char* what;
    std::string url;
    std::string ca;
    std::string errorStart;
  };
  const std::vector<Case> cases = {
      {"connection refused", "https://127.0.0.1:" + std::to_string(testing::unusedPort()) + "/x",
       certs_.ca, "Couldn't connect to server: Failed to connect to 127.0.0.1 port "},
      {"a certificate from an unknown CA", url("/ok/x"), stranger.ca,
       "SSL peer certificate or SSH remote key was not OK"},
      {"the system's store does not know the test CA", url("/ok/x"), "",
       "SSL peer certificate or SSH remote key was not OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Overrides the bundle the fixture set. The fixture's destructor resets it, so the loop need
    // not.
    setCABundleForTests(c.ca);
    const std::string dest = dir_ / "d.yaml";
    LogCapture log;
    Status st = downloadComposeFile(c.url, dest);
    ASSERT_FALSE(st);
    // Only the start is compared, since the refused connection's text goes on with a port that
    // changes from run to run.
    EXPECT_TRUE(st.error().text().starts_with(c.errorStart)) << st.error().text();
    EXPECT_EQ(testing::readFile(dest), "");
    EXPECT_EQ(log.messages().size(), 1u) << "a failed request logs nothing of its own";
  }
}

TEST_F(Download, LoopbackBypassesTheProxyVariables) {
  // Nothing listens on this port, so a download that went through the proxy would fail.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unusedPort());
  // Without the NO_PROXY variables, the bypass can only come from the download code itself.
  ScopedEnv a("https_proxy", dead), b("HTTPS_PROXY", dead), c("NO_PROXY", std::nullopt),
      d("no_proxy", std::nullopt);
  Status st = downloadComposeFile(url("/ok/p.yaml"), dir_ / "p.yaml");
  EXPECT_TRUE(st) << st.error().text();
}

TEST(DownloadProxy, OtherHostsGoThroughTheProxyVariables) {
  TempDir dir;
  testing::FakeHTTP proxy(testing::adminStandIn);
  ScopedEnv a("https_proxy", proxy.base()), b("NO_PROXY", std::nullopt),
      c("no_proxy", std::nullopt);
  // Names under .invalid never resolve, so the request can be seen only if the proxy is asked to
  // connect. The download still fails, and what counts is the CONNECT the proxy received.
  Status st = downloadComposeFile("https://releases.belvane.invalid/dist/x.yaml", dir / "x.yaml");
  ASSERT_FALSE(st);
  std::vector<testing::FakeHTTP::Request> got = proxy.requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].method + " " + got[0].target, "CONNECT releases.belvane.invalid:443");
}

TEST(DownloadTLS, StalledHandshakeEndsAfterTenSeconds) {
  testing::ServerProcess stall(
      {"/usr/bin/python3", testing::serverScript("release_server.py"), "--stall"});
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  Status st = downloadComposeFile("https://127.0.0.1:" + std::to_string(stall.port()) + "/x",
                                  dir / "x.yaml");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Timeout was reached: TLS handshake not finished within 10 seconds of connecting");
  // The lower bound shows that the limit ended the wait and not some earlier error. The upper one
  // leaves 15 s for a loaded machine.
  EXPECT_GE(elapsed, 10s);
  EXPECT_LT(elapsed, 25s);
}

TEST_F(Download, HugeBodyIsStreamedToTheFile) {
  // 384 << 20 is 402653184 bytes, far above the 32 MiB by which memory may grow.
  constexpr long kSize = 384L << 20;
  const std::string dest = dir_ / "big.yaml";
  // The peak never falls by itself, so one reached in an earlier test could hide the growth. Reset
  // first, then take the starting figure.
  testing::resetPeakRss();
  long before = testing::peakRssKiB();
  Status st = downloadComposeFile(url("/big?size=" + std::to_string(kSize)), dest);
  long growth = testing::peakRssKiB() - before;
  ASSERT_TRUE(st) << st.error().text();
  std::printf("[ figures  ] %ld MiB body, peak RSS grew by %ld KiB\n", kSize >> 20, growth);
  struct stat sb {};
  ASSERT_EQ(::stat(dest.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, kSize);
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine keeps freed memory resident
  // Both sides are in KiB: 32 << 10 is 32 MiB, a twelfth of the body.
  EXPECT_LT(growth, 32L << 10) << "the body was held in memory";
#endif
  // Spot check of the content: the server repeats the bytes 0..255.
  FILE* f = std::fopen(dest.c_str(), "rb");
  // Both ends and two places between: offset 1000000 must hold 1000000 % 256 = 64, and the last
  // byte 255.
  for (long off : {0L, 255L, 1000000L, kSize - 1}) {
    std::fseek(f, off, SEEK_SET);
    EXPECT_EQ(std::fgetc(f), static_cast<int>(off % 256)) << off;
  }
  std::fclose(f);
}

// Each test gets empty run and download directories of its own and a server configured with them.
// Tests put a download in "dl" by hand, so nothing here needs the network.
class Install : public ::testing::Test {
 protected:
  Install() {
    ::mkdir((dir_ / "run").c_str(), 0755);
    ::mkdir((dir_ / "dl").c_str(), 0755);
    config c;
    c.RunDirectory = dir_ / "run";
    c.DownloadDirectory = dir_ / "dl";
    srv_.emplace(std::move(c));
  }
  TempDir dir_;
  std::optional<server> srv_;
};

TEST_F(Install, ReplacesTheActiveFileInPlace) {
  const std::string active = dir_ / "run/quorbin.yaml";
  // The length shows whether the old tail is cut off, and the unusual mode whether it is kept.
  testing::writeFile(active, std::string(10000, 'o'), 0640);  // longer than the new content
  testing::writeFile(dir_ / "dl/quorbin-1.2.0.yaml", "services:\n  quorbin: {}\n");
  struct stat before {};
  ASSERT_EQ(::stat(active.c_str(), &before), 0);

  LogCapture log;
  Status st = installCompose(*srv_, "quorbin", "1.2.0");
  ASSERT_TRUE(st) << st.error().text();

  struct stat after {};
  ASSERT_EQ(::stat(active.c_str(), &after), 0);
  EXPECT_EQ(testing::readFile(active), "services:\n  quorbin: {}\n");
  // The same inode means that the content was written into the existing file. Renaming a new file
  // over it would change the number.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The mask leaves out the file type bits that st_mode also carries.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // The download is copied, not moved, and stays for another installation.
  EXPECT_EQ(testing::readFile(dir_ / "dl/quorbin-1.2.0.yaml"), "services:\n  quorbin: {}\n");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Installing compose file for \"quorbin\" with version "
                                      "\"1.2.0\" to \"" +
                                      active + "\""}));
}

TEST_F(Install, CreatesAMissingActiveFile) {
  testing::writeFile(dir_ / "dl/proxy-latest.yaml", "proxy\n");
  // The lambda limits the umask to the installation. Fixing it at 022 keeps the expected 0644
  // independent of the umask the tests are run with.
  Status st = [&] {
    testing::ScopedUmask um(022);
    return installCompose(*srv_, "proxy", "latest");
  }();
  ASSERT_TRUE(st) << st.error().text();
  struct stat sb {};
  ASSERT_EQ(::stat((dir_ / "run/proxy.yaml").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  EXPECT_EQ(testing::readFile(dir_ / "run/proxy.yaml"), "proxy\n");
}

TEST_F(Install, Failures) {
  testing::writeFile(dir_ / "run/quorbin.yaml", "running\n");
  {
    Status st = installCompose(*srv_, "quorbin", "2.0.0");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "quorbin compose file not found: " + (dir_ / "dl/quorbin-2.0.0.yaml"));
    // The missing download is reported by a message of its own, with no underlying error attached.
    EXPECT_EQ(st.error().cause(), nullptr);
    // The download is looked for before the active file is touched, so the running file survives.
    EXPECT_EQ(testing::readFile(dir_ / "run/quorbin.yaml"), "running\n");
  }
  {
    // An active path that cannot be opened for writing: the open error as it is.
    testing::writeFile(dir_ / "dl/database-latest.yaml", "database\n");
    ::mkdir((dir_ / "run/database.yaml").c_str(), 0755);
    Status st = installCompose(*srv_, "database", "latest");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "open " + (dir_ / "run/database.yaml") + ": is a directory");
  }
  {
    // A copy cut short (here by the file-size limit, as a full disk would) leaves no new
    // active file behind that the next start would take for a whole one.
    testing::writeFile(dir_ / "dl/proxy-latest.yaml", std::string(64 * 1024, 'p'));
    struct sigaction ignore {
    }, old{};
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with an error that installCompose() can return.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit small = was;
    // Only the soft limit is lowered, so it can be raised again without privileges. Of the 65536
    // bytes at most 4096 fit, which cuts the copy off midway.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Status st = installCompose(*srv_, "proxy", "latest");
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::sigaction(SIGXFSZ, &old, nullptr);
    // Limit and signal action are restored before this line, because a failed ASSERT leaves the
    // function at once and would pass them on to later tests.
    ASSERT_FALSE(st);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "run/proxy.yaml"));
  }
  {
    config c;
    // This directory is never created. The download is present, so the failure can only come from
    // opening the new file.
    c.RunDirectory = dir_ / "no-run";
    c.DownloadDirectory = dir_ / "dl";
    server s(c);
    testing::writeFile(dir_ / "dl/proxy-latest.yaml", "proxy\n");
    Status st = installCompose(s, "proxy", "latest");
    ASSERT_FALSE(st);
    // A new active file is written beside its name first.
    EXPECT_EQ(st.error().text(),
              "open " + (dir_ / "no-run/proxy.yaml.new") + ": no such file or directory");
  }
}

}  // namespace
}  // namespace belvane
