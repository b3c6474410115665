// What a start-up does with the journal of a change that a crash interrupted, through the fake
// docker-compose: which stacks go, which files go, and what the release record says after.
#include "tasks/recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "compose/app_files.hpp"
#include "compose/compose.hpp"
#include "compose/release_state.hpp"
#include "service/record/config.hpp"
#include "support/fake_compose.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "tasks/journal.hpp"

namespace belvane {
namespace {

using testing::exists;
using testing::FakeCompose;
using testing::fields;
using testing::readFile;
using testing::readLines;
using testing::TempDir;
using testing::writeFile;

std::string release(const std::string& v) {
  return "# release " + v + "\nx-project-name: quorbin-" + v + "\n";
}

class Recovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeCompose::install(); }

  Recovery() : s_(makeConfig()), app_(appFiles(s_)) {
    FakeCompose::reset();
    std::filesystem::create_directories(s_.cfg.RunDirectory);
    std::filesystem::create_directories(s_.cfg.DownloadDirectory);
  }

  config makeConfig() {
    config c = defaultConfig();
    c.RunDirectory = dir_ / "run";
    c.DownloadDirectory = dir_ / "dl";
    c.CmdTimeout = std::chrono::seconds(20);
    return c;
  }

  // The container the fake gives a file: what the start-up routed for the active one.
  std::string containerOf(const std::string& file) {
    Result<std::string> id = getContainerID(s_, Context::background(), file, "quorbin");
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }

  // The files named by "-f" of every "down" the fake saw.
  std::vector<std::string> downs() {
    std::vector<std::string> out;
    for (const std::string& line : readLines(FakeCompose::events())) {
      std::vector<std::string> f = fields(line);
      if (f.size() > 3 && f[0] == "compose" && f[3] == "down") out.push_back(f[2]);
    }
    return out;
  }

  TempDir dir_;
  server s_;
  AppFiles app_;
};

TEST_F(Recovery, AnInterruptedChangeIsUndoneOnceTheStacksAreUp) {
  struct Case {
    std::string name;
    std::string version;
    std::string stage;
    bool parked;    // the new file had been parked
    bool shared;    // the new file is the active file's compose project
    bool wantDown;  // its stack is taken down
  };
  const std::vector<Case> cases = {
      {"after the download, nothing up", "2.0", "download", false, false, true},
      {"after its up", "2.0", "up", false, false, true},
      {"after the switch, parked", "2.0", "switch", true, false, true},
      {"a version named latest", "latest", "up", false, false, true},
      {"a version named rollback", "rollback", "switch", true, false, true},
      {"the active release again: one project", "1.0", "up", false, true, false},
      {"the install began but the rename did not happen", "2.0", "install", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCompose::reset();
    std::filesystem::remove_all(s_.cfg.DownloadDirectory);
    std::filesystem::create_directories(s_.cfg.DownloadDirectory);
    std::filesystem::remove(app_.parked);
    writeFile(app_.active, release("1.0"));
    ASSERT_TRUE(writeReleaseState(s_, {"1.0", "", "t", contentDigest(release("1.0"))}));

    Journal j;
    j.type = "update";
    j.version = c.version;
    j.file = app_.download(c.version);
    j.stage = c.stage;
    const std::string content = c.shared ? release("1.0") : release(c.version);
    if (c.stage == "install") j.newDigest = contentDigest(content);
    const std::string newFile = c.parked ? app_.parked : j.file;
    writeFile(newFile, c.stage == "download" ? "" : content);
    ASSERT_TRUE(writeJournal(app_, j));

    testing::LogCapture log;
    std::optional<Journal> got = startRecovery(s_);
    ASSERT_TRUE(got);
    // What the start-up's bootstrap routed to.
    finishRecovery(s_, got, containerOf(app_.active));

    EXPECT_EQ(downs(), c.wantDown && c.stage != "download" ? std::vector<std::string>{newFile}
                                                           : std::vector<std::string>{});
    EXPECT_FALSE(exists(newFile)) << "the interrupted change's file is gone";
    EXPECT_FALSE(exists(app_.journal));
    EXPECT_EQ(readFile(app_.active), release("1.0")) << "the active file still serves";
    Result<std::optional<ReleaseState>> rec = readReleaseState(s_);
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ((*rec)->version, "1.0");
  }
}

TEST_F(Recovery, AnInstallThatHappenedIsFinished) {
  // Killed between the install's rename and the record: the record still names 1.0, the
  // previous file is only linked.
  writeFile(app_.active, release("2.0"));
  writeFile(app_.previousLink(), release("1.0"));
  ASSERT_TRUE(writeReleaseState(s_, {"1.0", "0.9", "t", contentDigest(release("1.0"))}));
  Journal j;
  j.type = "update";
  j.version = "2.0";
  j.file = app_.download("2.0");
  j.stage = "install";
  j.newDigest = contentDigest(release("2.0"));
  j.previous = "1.0";
  j.keepPrevious = true;
  ASSERT_TRUE(writeJournal(app_, j));

  testing::LogCapture log;
  std::optional<Journal> got = startRecovery(s_);
  finishRecovery(s_, got, containerOf(app_.active));

  Result<std::optional<ReleaseState>> rec = readReleaseState(s_);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->version, "2.0");
  EXPECT_EQ((*rec)->previous, "1.0");
  EXPECT_EQ((*rec)->digest, contentDigest(release("2.0")));
  EXPECT_EQ(readFile(app_.previous), release("1.0")) << "the replaced release is kept";
  EXPECT_FALSE(exists(app_.previousLink()));
  EXPECT_FALSE(exists(app_.journal));
  EXPECT_EQ(downs(), std::vector<std::string>{}) << "the old stack was down before the install";
  std::vector<std::string> m = log.messages();
  EXPECT_NE(std::find(m.begin(), m.end(),
                      "Recorded release \"2.0\" that an interrupted update installed"),
            m.end());
}

TEST_F(Recovery, AStackThatCannotBeTakenDownKeepsItsFileAndTheJournal) {
  writeFile(app_.active, release("1.0"));
  const std::string kept = app_.download("2.0") + ".kept-0123abcd";
  writeFile(kept, release("2.0"));
  Journal j;
  j.type = "update";
  j.version = "3.0";
  j.file = app_.download("3.0");
  j.stage = "kept";
  j.leftovers = {kept};
  ASSERT_TRUE(writeJournal(app_, j));
  writeFile(FakeCompose::ctl() + "/fail-down", "still in use\n");

  testing::LogCapture log;
  finishRecovery(s_, startRecovery(s_), containerOf(app_.active));
  EXPECT_EQ(downs(), std::vector<std::string>{kept});
  EXPECT_TRUE(exists(kept));
  Result<std::optional<Journal>> left = readJournal(app_);
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->leftovers, std::vector<std::string>{kept}) << "tried again at the next start";

  std::filesystem::remove(FakeCompose::ctl() + "/fail-down");
  finishRecovery(s_, startRecovery(s_), containerOf(app_.active));
  EXPECT_FALSE(exists(kept));
  EXPECT_FALSE(exists(app_.journal));
}

TEST_F(Recovery, TheReleaseRecordIsCheckedAgainstTheActiveFile) {
  struct Case {
    std::string name;
    std::optional<ReleaseState> record;
    std::string wantVersion;
    std::string wantPrevious;
  };
  const std::string digest = contentDigest(release("1.0"));
  const std::vector<Case> cases = {
      {"a record that matches stays", ReleaseState{"1.0", "0.9", "t", digest}, "1.0", "0.9"},
      {"a record from before digests gets one", ReleaseState{"1.0", "0.9", "t", ""}, "1.0", "0.9"},
      {"a record of another file says unknown",
       ReleaseState{"2.0", "1.0", "t", contentDigest("other")}, "unknown", "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(app_.active, release("1.0"));
    ASSERT_TRUE(writeReleaseState(s_, *c.record));
    testing::LogCapture log;
    EXPECT_FALSE(startRecovery(s_));
    Result<std::optional<ReleaseState>> rec = readReleaseState(s_);
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ((*rec)->version, c.wantVersion);
    EXPECT_EQ((*rec)->previous, c.wantPrevious);
    EXPECT_EQ((*rec)->digest, digest);
  }
}

}  // namespace
}  // namespace belvane
