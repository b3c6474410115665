#include "access/access.hpp"

#include <latch>
#include <vector>

#include "access/keys.hpp"
#include "key_fixture.hpp"
#include "support/promtool.hpp"

namespace belvane::testing {
namespace {

class AccessRoutesTest : public KeyFilesTest {
 protected:
  // The request carries a key of its own in the query; the tests expect the configured key in the
  // file, so the request has no say in what is granted. The lazy creation is not synchronized, so
  // this helper is for one thread only.
  Result<JSONValue> call(bool grant) {
    if (!routes_) routes_ = std::make_unique<accessRoutes>(srv());
    Response w;
    Request r{"POST", "/belvane/x?key=ignored", "/belvane/x", "key=ignored"};
    return routes_->handleSetAccess(w, r, grant);
  }
  Result<JSONValue> grant() { return call(true); }
  Result<JSONValue> remove() { return call(false); }

  static void expectOK(const Result<JSONValue>& r) {
    ASSERT_TRUE(r) << r.error().text();
    // The alternative is asserted first because std::get throws on the wrong one. A failed
    // assertion leaves this helper, not the test that called it.
    ASSERT_TRUE(std::holds_alternative<std::string>(*r));
    EXPECT_EQ(std::get<std::string>(*r), "ok");
  }

 private:
  std::unique_ptr<accessRoutes> routes_;
};

// Granting is not idempotent: two grants leave two key lines. An existing overlay keeps its mode
// but is handed to the key owner.
TEST_F(AccessRoutesTest, EveryGrantAppendsTheKeyAgain) {
  writeFile(overlay(), kMetadata, 0644);
  expectOK(grant());
  expectOK(grant());
  EXPECT_EQ(readFile(overlay()), kMetadata + kSupportKey + kSupportKey);
  struct stat st = statOf(overlay());
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, keyOwnerUID);
  EXPECT_EQ(st.st_gid, keyOwnerGID);
}

TEST_F(AccessRoutesTest, GrantCreatesAPrivateOverlayForTheKeyOwner) {
  // With no umask, the 0600 checked below can come only from the mode the grant asks for; a umask
  // such as 077 would turn even 0666 into 0600 and hide a wider request.
  ScopedUmask um(0);
  expectOK(grant());
  EXPECT_EQ(readFile(overlay()), kSupportKey);
  struct stat st = statOf(overlay());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, keyOwnerUID);
  EXPECT_EQ(st.st_gid, keyOwnerGID);
}

TEST_F(AccessRoutesTest, GrantWithoutAKeyTouchesNothing) {
  cfg.SupportKey.clear();
  writeFile(metadata(), kMetadata);

  auto r = grant();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "support key is not configured");
  EXPECT_FALSE(exists(overlay()));

  // Removal does not need the key.
  expectOK(remove());
  EXPECT_EQ(readFile(overlay()), kMetadata);
  // The test puts back an overlay owned by root, so the checks below show that a refused grant
  // neither appends nor reaches the owner change.
  writeFile(overlay(), "kept\n", 0600);
  ASSERT_FALSE(grant());
  EXPECT_EQ(readFile(overlay()), "kept\n");
  EXPECT_EQ(statOf(overlay()).st_uid, 0u);
}

// Removal replaces the whole content instead of filtering out the key, so the unrelated line goes
// too. The unchanged inode shows that the file is rewritten in place, and the 1234:4321 owner that
// removal, unlike a grant, does not change ownership.
TEST_F(AccessRoutesTest, RemovalRestoresTheMetadataCopy) {
  writeFile(metadata(), kMetadata);
  writeFile(overlay(), kMetadata + kSupportKey + "other line\n" + kSupportKey, 0640);
  ASSERT_EQ(::chown(overlay().c_str(), 1234, 4321), 0);
  ino_t inode = statOf(overlay()).st_ino;

  expectOK(remove());

  EXPECT_EQ(readFile(overlay()), kMetadata);
  struct stat st = statOf(overlay());
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
}

TEST_F(AccessRoutesTest, RemovalCreatesTheCopyAsTheServiceUser) {
  // The new file gets 0666 & ~022 = 0644 and the caller's own ids, where a grant would create it
  // 0600 for the key owner.
  ScopedUmask um(022);
  writeFile(metadata(), kMetadata);
  expectOK(remove());
  EXPECT_EQ(readFile(overlay()), kMetadata);
  struct stat st = statOf(overlay());
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
}

// No metadata file is written here, and removal treats that as a state to restore: no overlay
// either. An overlay or parent directory that is already gone counts as success.
TEST_F(AccessRoutesTest, RemovalWithoutMetadataDeletesTheOverlay) {
  struct Case {
    const char* name;
    const char* overlay;  // relative to the test directory
    bool present;
  };
  const Case cases[] = {
      {"overlay with extra lines", "ssh/authorized_keys", true},
      {"overlay already absent", "ssh/authorized_keys", false},
      {"overlay directory missing", "gone/authorized_keys", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usePaths("meta/authorized_keys", c.overlay);
    if (c.present) writeFile(overlay(), kMetadata + kSupportKey + "extra\n");
    server s(cfg);
    accessRoutes routes(s);
    Response w;
    expectOK(routes.handleSetAccess(w, Request{}, false));
    EXPECT_FALSE(exists(overlay()));
  }
}

// Each row checks two layers: the full text, which names the failed step, and the cause, which is
// the bare file system error. A regular file in the metadata path's parent position gives "not a
// directory" and is an error, unlike metadata that is simply missing.
TEST_F(AccessRoutesTest, FailuresNameTheStepAndWrapTheCause) {
  struct Case {
    bool grant;
    const char* metadata;
    const char* overlay;
    const char* want;
    const char* cause;
  };
  const Case cases[] = {
      {true, "meta/authorized_keys", "gone/authorized_keys",
       "failed to open overlayed ssh file open {O}: no such file or directory",
       "open {O}: no such file or directory"},
      {true, "meta/authorized_keys", "ssh",
       "failed to open overlayed ssh file open {O}: is a directory", "open {O}: is a directory"},
      {false, "plain/authorized_keys", "ssh/authorized_keys",
       "failed to open ssh metadata file: open {M}: not a directory", "open {M}: not a directory"},
      {false, "meta/authorized_keys", "gone/authorized_keys",
       "failed to create overlayed ssh file open {O}: no such file or directory",
       "open {O}: no such file or directory"},
      {false, "dirmeta/authorized_keys", "ssh/authorized_keys",
       "failed to copy metdata ssh key to overlayed ssh file read {M}: is a directory",
       "read {M}: is a directory"},
  };
  makeBadLayout();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.grant ? "grant " : "remove ") + c.metadata + " -> " + c.overlay);
    // The paths must be set before the server is built and before expand() fills {M} and {O},
    // which it takes from the current cfg.
    usePaths(c.metadata, c.overlay);
    server s(cfg);
    accessRoutes routes(s);
    Response w;
    auto r = routes.handleSetAccess(w, Request{}, c.grant);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), expand(c.want));
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->text(), expand(c.cause));
  }
}

TEST_F(AccessRoutesTest, WriteFailuresAreWrapped) {
  // /dev/full accepts the open and refuses every write.
  writeFile(metadata(), kMetadata);
  cfg.overlayKeysPath = "/dev/full";
  auto g = grant();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "failed to append ssh key: write /dev/full: no space left on device");
  auto r = remove();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to copy metdata ssh key to overlayed ssh file write /dev/full: no space left "
            "on device");
}

TEST_F(AccessRoutesTest, GrantChownFailureIsWrapped) {
  // The initial value is a success, so the test fails if the thread gives up before running the
  // grant. The variable lives outside the lambda to carry the result past the join.
  Result<JSONValue> r = JSONValue{};
  withoutChownRight([&] { r = grant(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to chown ssh authorized_keys file chown " + overlay() +
                                  ": operation not permitted");
  EXPECT_EQ(r.error().sysErrno(), EPERM);
  // The key is written before the owner is changed and is not taken back on failure, so repeating
  // a grant that failed this way would append a second line.
  EXPECT_EQ(readFile(overlay()), kSupportKey);
}

// The file must always be explainable by some serial order: the metadata copy followed by
// whole key lines appended after it.
void expectSerialOutcome(const std::string& got, size_t maxKeys) {
  ASSERT_EQ(got.compare(0, kMetadata.size(), kMetadata), 0) << got;
  std::string rest = got.substr(kMetadata.size());
  // Two grants after a removal leave 31 + 2 * 103 = 237 bytes, so the rest is 206 and divides
  // evenly; a cut key line leaves a remainder. A rest of zero is valid and means a removal came
  // last.
  ASSERT_EQ(rest.size() % kSupportKey.size(), 0u) << got;
  ASSERT_LE(rest.size() / kSupportKey.size(), maxKeys);
  for (size_t at = 0; at < rest.size(); at += kSupportKey.size()) {
    ASSERT_EQ(rest.compare(at, kSupportKey.size(), kSupportKey), 0) << got;
  }
}

TEST_F(AccessRoutesTest, ConcurrentGrantsAndRemovalsDoNotInterleave) {
  writeFile(metadata(), kMetadata);
  writeFile(overlay(), kMetadata);
  // Built before the threads start, because they must all share one handler and the fixture's lazy
  // creation would race.
  accessRoutes routes(srv());
  constexpr int kRounds = 20, kCalls = 100;
  for (int round = 0; round < kRounds; ++round) {
    // A latch cannot be reused, so each round has its own; it lets no thread call the handler
    // until all 100 are running.
    std::latch start(kCalls);
    std::vector<Result<JSONValue>> results(kCalls, JSONValue{});
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        Response w;
        // Each thread writes only its own, already allocated slot, so the results need no lock and
        // are read after the joins. Even indexes grant and odd ones remove, 50 of each.
        results[i] = routes.handleSetAccess(w, Request{}, i % 2 == 0);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) expectOK(r);
    // The overlay is not reset between rounds, yet the limit of 50 holds: every round has
    // removals, each of which drops all earlier keys, so only this round's grants can follow the
    // last one.
    expectSerialOutcome(readFile(overlay()), kCalls / 2);
  }
}

// The gauge an alert pages on: whether the support key can log in, whatever led there.
TEST_F(AccessRoutesTest, TheGrantedGaugeFollowsTheOverlay) {
  // Before the routes exist: a metadata file (none when empty) and an overlay (none when
  // empty). Then steps: g grant, r removal, c grant without the right to chown, x no key
  // configured, d the overlay turned into a directory (the gauge is not read from the file
  // at a scrape, so it stays); the gauge after each.
  struct Case {
    const char* what;
    std::string metadata, overlay;
    int atStart;
    std::string steps;
    std::vector<int> after;
  };
  const std::string joined = "ssh-ed25519 AAAAhost host@meta";  // no newline: the key joins it
  const Case cases[] = {
      {"granted, again, removed", kMetadata, kMetadata, 0, "ggr", {1, 1, 0}},
      {"a grant kept from before the start, without metadata", "", kSupportKey, 1, "r", {0}},
      {"a removal without metadata deletes the overlay", "", "", 0, "gr", {1, 0}},
      {"no key configured", kMetadata, kMetadata, 0, "x", {0}},
      {"a grant whose chown fails has let the key in", kMetadata, kMetadata, 0, "c", {1}},
      {"a key joined to a line without its newline", "", joined, 0, "g", {0}},
      {"metadata that holds the key itself", kMetadata + kSupportKey, kMetadata, 0, "r", {1}},
      {"an overlay that cannot be read keeps the last answer", kMetadata, "", 0, "gdr", {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(overlay());
    std::filesystem::remove(metadata());
    if (!c.metadata.empty()) writeFile(metadata(), c.metadata);
    if (!c.overlay.empty()) writeFile(overlay(), c.overlay);
    cfg.SupportKey = c.steps == "x" ? "" : kSupportKey;
    server s(cfg);
    accessRoutes routes(s);
    auto gauge = [&] {
      std::string out;
      routes.collect(out);
      // One look by Prometheus' checker is enough: the family's shape never changes.
      if (&c == &cases[0]) expectPromtoolAccepts(out);
      return sample(out, "belvane_support_access_granted");
    };
    EXPECT_EQ(gauge(), c.atStart);
    ASSERT_EQ(c.steps.size(), c.after.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      Response w;
      switch (c.steps[i]) {
        case 'g':
          expectOK(routes.handleSetAccess(w, Request{}, true));
          break;
        case 'r':
          (void)routes.handleSetAccess(w, Request{}, false);
          break;
        case 'x':
          EXPECT_FALSE(routes.handleSetAccess(w, Request{}, true));
          break;
        case 'c':
          withoutChownRight([&] { EXPECT_FALSE(routes.handleSetAccess(w, Request{}, true)); });
          break;
        case 'd':
          std::filesystem::remove(overlay());
          std::filesystem::create_directory(overlay());
          break;
      }
      EXPECT_EQ(gauge(), c.after[i]) << "after step " << i << " (" << c.steps[i] << ")";
    }
  }
}

}  // namespace
}  // namespace belvane::testing
