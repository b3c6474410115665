// What a start-up does with the journal of a change that a crash interrupted, through the fake
// docker-compose: which stacks go, which files go, and what the release record says after.
#include "tasks/recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "host/compose.hpp"
#include "release/app_files.hpp"
#include "release/release_state.hpp"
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

// Builds a compose file whose bytes and project name both depend on v. Two files made with the
// same v are equal, so they share a digest and a compose project; release("1.0") and
// release("2.0") differ in both. The tests rely on this to say whether a file is the active one's
// twin.
std::string release(const std::string& v) {
  return "# release " + v + "\nx-project-name: quorbin-" + v + "\n";
}

// The tests lay out files as a crash would have left them, then run the two halves of a start-up
// in order: startRecovery() hands back the interrupted change's journal, if there is one, and
// finishRecovery() acts on it, given the container of the active file. Between the two, a real
// start-up brings the stacks up and routes to them; here containerOf() supplies that result.
class Recovery : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of each suite. The parameterized fixtures
  // below inherit it, so install() is called more than once in the process.
  static void SetUpTestSuite() { FakeCompose::install(); }

  // The fake is shared by the tests, while the directory and the server are new for each one. The
  // reset comes before a test acts, because the tests compare the whole list from downs() and not
  // just its tail.
  Recovery() : s_(makeConfig()), app_(appFiles(s_)) {
    FakeCompose::reset();
    std::filesystem::create_directories(s_.cfg.RunDirectory);
    std::filesystem::create_directories(s_.cfg.DownloadDirectory);
  }

  // Called while s_ is still being constructed, so it may use dir_ but neither s_ nor app_. The
  // names "run" and "dl" are also spelled out in the relative paths of the Unjournaled cases and
  // have to change together with them.
  config makeConfig() {
    config c = defaultConfig();
    c.RunDirectory = dir_ / "run";
    c.DownloadDirectory = dir_ / "dl";
    c.CmdTimeout = std::chrono::seconds(20);
    return c;
  }

  // The container the fake gives a file: what the start-up routed for the active one.
  std::string containerOf(const std::string& file) {
    // A failed lookup marks the test as failed but does not stop it: the caller then goes on with
    // an empty id. The error text is only built on failure, so error() is not called on a good
    // result.
    Result<std::string> id = getContainerID(s_, Context::background(), file, "quorbin");
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }

  // The files named by "-f" of every "down" the fake saw.
  std::vector<std::string> downs() {
    // An event counts when its fields read compose, one flag, the file, down: f[2] is then the
    // file. The size check comes first so that shorter events are skipped and not read past their
    // end. Events keep their order, so comparing the result with a vector also checks the order of
    // the downs.
    std::vector<std::string> out;
    for (const std::string& line : readLines(FakeCompose::events())) {
      std::vector<std::string> f = fields(line);
      if (f.size() > 3 && f[0] == "compose" && f[3] == "down") out.push_back(f[2]);
    }
    return out;
  }

  // The declaration order matters: s_ is initialized from makeConfig(), which reads dir_, and app_
  // is derived from s_. Members are destroyed in reverse, so the directory object outlives both.
  TempDir dir_;
  server s_;
  AppFiles app_;
};

// What differs between interrupted changes that did not install: where the new file lies, and
// whether its stack runs in a compose project of its own.
struct InterruptedCase {
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
  // output in place of a dump of its bytes.
  friend void PrintTo(const InterruptedCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string version;
  // The test body treats two stages specially: "download" leaves an empty new file, and "install"
  // puts the new file's digest in the journal.
  std::string stage;
  bool parked = false;    // the new file had been parked
  bool shared = false;    // the new file is the active file's compose project
  bool wantDown = false;  // its stack is taken down
};

// Recovery is already a ::testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Interrupted : public Recovery, public ::testing::WithParamInterface<InterruptedCase> {};

// Covers the undo direction: whatever stage the change had reached, the active file is still 1.0,
// so the new file and the journal must go while file and record stay at 1.0.
TEST_P(Interrupted, IsUndoneOnceTheStacksAreUp) {
  const InterruptedCase& c = GetParam();
  writeFile(app_.active, release("1.0"));
  // The record carries the digest of the active file, so the two agree and the start-up has no
  // cause to change the record's version to "unknown".
  ASSERT_TRUE(writeReleaseState(s_, {"1.0", "", "t", contentDigest(release("1.0"))}));

  Journal j;
  j.type = "update";
  j.version = c.version;
  // The journal names the download path even in the parked cases, where the file on disk lies at
  // app_.parked. Recovery therefore has to look in both places.
  j.file = app_.download(c.version);
  j.stage = c.stage;
  // With shared set, the new file has the active file's text and so its compose project. Taking
  // that project down would stop the stack that serves, which is why such a case expects no down.
  const std::string content = c.shared ? release("1.0") : release(c.version);
  // This digest is how an install that happened is told from one that did not. Here it is that of
  // release("2.0") while the active file is release("1.0"), so the rename never took place and the
  // change is undone.
  if (c.stage == "install") j.newDigest = contentDigest(content);
  const std::string newFile = c.parked ? app_.parked : j.file;
  // An empty file is what a download cut short leaves. It describes no stack, so it is removed
  // without a down.
  writeFile(newFile, c.stage == "download" ? "" : content);
  ASSERT_TRUE(writeJournal(app_, j));

  testing::LogCapture log;
  // The journal has to come back to the caller: the undoing waits for finishRecovery(), after the
  // active stack is known to be up.
  std::optional<Journal> got = startRecovery(s_);
  ASSERT_TRUE(got);
  // What the start-up's bootstrap routed to.
  finishRecovery(s_, got, containerOf(app_.active));

  // The down must name the path where the file lies, so a parked case expects app_.parked and not
  // the journal's j.file. Comparing whole vectors also rules out a second down, above all one of
  // the active file.
  EXPECT_EQ(downs(), c.wantDown ? std::vector<std::string>{newFile} : std::vector<std::string>{});
  EXPECT_FALSE(exists(newFile)) << "the interrupted change's file is gone";
  EXPECT_FALSE(exists(app_.journal));
  EXPECT_EQ(readFile(app_.active), release("1.0")) << "the active file still serves";
  Result<std::optional<ReleaseState>> rec = readReleaseState(s_);
  // Two checks in one: the read succeeded, and it found a record. Both must hold before (*rec)->
  // is used below, hence ASSERT and not EXPECT.
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->version, "1.0");
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. The versions "latest" and "rollback" show that a journaled file is taken down
// whatever its version is called; without a journal, a download named "latest" is left alone, as
// the Unjournaled cases show.
INSTANTIATE_TEST_SUITE_P(Recovery, Interrupted,
                         ::testing::ValuesIn(std::vector<InterruptedCase>{
                             {.name = "a_download_cut_short_runs_nothing",
                              .version = "2.0",
                              .stage = "download",
                              .parked = false,
                              .shared = false,
                              .wantDown = false},
                             {.name = "a_download_of_its_own_project",
                              .version = "2.0",
                              .stage = "up",
                              .parked = false,
                              .shared = false,
                              .wantDown = true},
                             {.name = "a_parked_file_of_its_own_project",
                              .version = "2.0",
                              .stage = "switch",
                              .parked = true,
                              .shared = false,
                              .wantDown = true},
                             {.name = "a_version_named_latest",
                              .version = "latest",
                              .stage = "up",
                              .parked = false,
                              .shared = false,
                              .wantDown = true},
                             {.name = "a_version_named_rollback",
                              .version = "rollback",
                              .stage = "switch",
                              .parked = true,
                              .shared = false,
                              .wantDown = true},
                             {.name = "the_active_release_again_one_project",
                              .version = "1.0",
                              .stage = "up",
                              .parked = false,
                              .shared = true,
                              .wantDown = false},
                             {.name = "an_install_whose_rename_did_not_happen",
                              .version = "2.0",
                              .stage = "install",
                              .parked = true,
                              .shared = false,
                              .wantDown = true},
                         }),
                         [](const auto& info) { return info.param.name; });

// The opposite of the Interrupted cases: the active file's digest equals the journal's newDigest,
// so the install took place and recovery goes forward, completing the record and the previous
// file.
TEST_F(Recovery, AnInstallThatHappenedIsFinished) {
  // Killed between the install's rename and the record: the record still names 1.0, the
  // previous file is only linked.
  writeFile(app_.active, release("2.0"));
  // Only the link exists at this point; app_.previous is not written. Recovery has to turn the one
  // into the other, and the checks below look at both ends.
  writeFile(app_.previousLink(), release("1.0"));
  // The old record's previous release is 0.9. After recovery it must be 1.0, taken from the
  // journal, since 1.0 is what the install replaced.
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
  // The digest must move along with the version. A record of 2.0 with the digest of 1.0 would not
  // match the active file at the next start and would be read as "unknown".
  EXPECT_EQ((*rec)->digest, contentDigest(release("2.0")));
  EXPECT_EQ(readFile(app_.previous), release("1.0")) << "the replaced release is kept";
  EXPECT_FALSE(exists(app_.previousLink()));
  EXPECT_FALSE(exists(app_.journal));
  EXPECT_EQ(downs(), std::vector<std::string>{}) << "the old stack was down before the install";
  std::vector<std::string> m = log.messages();
  // std::find compares whole messages, so a change to the wording of this log line has to be made
  // here as well.
  EXPECT_NE(std::find(m.begin(), m.end(),
                      "Recorded release \"2.0\" that an interrupted update installed"),
            m.end());
}

// Runs two start-ups over the same files. In the first the down fails, and both the file and the
// journal must survive, because they are the only way back to that stack; in the second it works
// and both go.
TEST_F(Recovery, AStackThatCannotBeTakenDownKeepsItsFileAndTheJournal) {
  writeFile(app_.active, release("1.0"));
  const std::string kept = app_.download("2.0") + ".kept-0123abcd";
  // A leftover that the journal lists by its full path. The journal's own file, the 3.0 download,
  // is never created here, so the kept file's stack is the only one to take down.
  writeFile(kept, release("2.0"));
  Journal j;
  j.type = "update";
  j.version = "3.0";
  j.file = app_.download("3.0");
  j.stage = "kept";
  j.leftovers = {kept};
  ASSERT_TRUE(writeJournal(app_, j));
  // The fake fails each down for as long as this control file exists; removing it below lets the
  // second start-up succeed.
  writeFile(FakeCompose::ctl() + "/fail-down", "still in use\n");

  testing::LogCapture log;
  finishRecovery(s_, startRecovery(s_), containerOf(app_.active));
  // The down was attempted and is in the events although it failed, so this shows that recovery
  // tried and did not skip the file.
  EXPECT_EQ(downs(), std::vector<std::string>{kept});
  EXPECT_TRUE(exists(kept));
  Result<std::optional<Journal>> left = readJournal(app_);
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->leftovers, std::vector<std::string>{kept}) << "tried again at the next start";

  std::filesystem::remove(FakeCompose::ctl() + "/fail-down");
  // The downs are not compared again: the events are not reset between the two rounds, so the
  // first attempt would still be among them.
  finishRecovery(s_, startRecovery(s_), containerOf(app_.active));
  EXPECT_FALSE(exists(kept));
  EXPECT_FALSE(exists(app_.journal));
}

// The release record a start-up finds beside an active file: kept when it names that file,
// given its digest when it has none, and read as "unknown" when it names another file.
struct RecordCase {
  friend void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  // The record as it lies on disk before the start-up; the two fields below are what must be read
  // back afterwards.
  ReleaseState record;
  std::string wantVersion;
  std::string wantPrevious;
};

class Record : public Recovery, public ::testing::WithParamInterface<RecordCase> {};

// Only startRecovery() is called, so the check of the record belongs to the first half of the
// start-up and is done before any stack is looked at.
TEST_P(Record, IsCheckedAgainstTheActiveFile) {
  const RecordCase& c = GetParam();
  writeFile(app_.active, release("1.0"));
  ASSERT_TRUE(writeReleaseState(s_, c.record));
  testing::LogCapture log;
  // No journal was written, so there is no change to hand back, yet the record is still checked.
  EXPECT_FALSE(startRecovery(s_));
  Result<std::optional<ReleaseState>> rec = readReleaseState(s_);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->version, c.wantVersion);
  EXPECT_EQ((*rec)->previous, c.wantPrevious);
  // The digest ends up as the active file's in each case, whether it was already right, empty, or
  // that of another text.
  EXPECT_EQ((*rec)->digest, contentDigest(release("1.0")));
}

// In the last case the record says 2.0 with the digest of "other", while the active file is
// release("1.0"). The version becomes "unknown" and is not guessed from the file's text, and the
// previous release, 1.0, is carried over.
INSTANTIATE_TEST_SUITE_P(Recovery, Record,
                         ::testing::ValuesIn(std::vector<RecordCase>{
                             {.name = "a_record_that_matches_stays",
                              .record = ReleaseState{"1.0", "0.9", "t",
                                                     contentDigest(release("1.0"))},
                              .wantVersion = "1.0",
                              .wantPrevious = "0.9"},
                             {.name = "a_record_from_before_digests_gets_one",
                              .record = ReleaseState{"1.0", "0.9", "t", ""},
                              .wantVersion = "1.0",
                              .wantPrevious = "0.9"},
                             {.name = "a_record_of_another_file_says_unknown",
                              .record = ReleaseState{"2.0", "1.0", "t", contentDigest("other")},
                              .wantVersion = "unknown",
                              .wantPrevious = "1.0"},
                         }),
                         [](const auto& info) { return info.param.name; });

// A change interrupted before it kept a journal (an update under an older release, then a
// crash, then this release's start-up): what the service's own files left is taken down once
// the stacks are up, and nothing it did not start from them.
struct UnjournaledCase {
  friend void PrintTo(const UnjournaledCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // under the test directory
  std::string journal;                                     // the journal's bytes, "" for none
  std::vector<std::string> wantDown;                       // the files whose stacks go
  std::vector<std::string> wantLeft;                       // of `files`, those still there
};

class Unjournaled : public Recovery, public ::testing::WithParamInterface<UnjournaledCase> {};

// With no usable journal, the files themselves are the only evidence of the change. No release
// record is written either, so the outcome cannot lean on one.
TEST_P(Unjournaled, LeavesOnlyTheActiveStack) {
  const UnjournaledCase& c = GetParam();
  writeFile(app_.active, release("1.0"));
  for (const auto& [name, content] : c.files) writeFile(dir_ / name, content);
  // An empty string means that no journal file exists, which differs from a file that exists but
  // cannot be read.
  if (!c.journal.empty()) writeFile(app_.journal, c.journal);

  testing::LogCapture log;
  finishRecovery(s_, startRecovery(s_), containerOf(app_.active));

  std::vector<std::string> wantDown;
  for (const std::string& f : c.wantDown) wantDown.push_back(dir_ / f);
  // The order counts: when a parked file and a download are both present, the parked file's stack
  // is expected to go first.
  EXPECT_EQ(downs(), wantDown);
  for (const auto& [name, content] : c.files) {
    // A file that a case does not list in wantLeft must be gone, so leaving one out of the list is
    // itself an expectation.
    const bool left = std::find(c.wantLeft.begin(), c.wantLeft.end(), name) != c.wantLeft.end();
    EXPECT_EQ(exists(dir_ / name), left) << name;
  }
  EXPECT_EQ(readFile(app_.active), release("1.0"));
  const std::vector<std::string> m = log.messages();
  for (const std::string& f : wantDown) {
    EXPECT_NE(std::find(m.begin(), m.end(),
                        "Found compose file " + quote(f) +
                            " of a change interrupted before it kept a journal, taking its "
                            "stack down"),
              m.end())
        << f;
  }
  // Holds both ways: recovery writes no journal where there was none, and one that it could not
  // read stays on disk.
  EXPECT_EQ(exists(app_.journal), !c.journal.empty()) << "no journal is made up";
}

// A parked file with the active release's text is deleted without a down, but a download with that
// same text stays. The last case has the same files as the first, and only the unreadable journal
// makes the difference: with it, nothing is taken down or removed.
INSTANTIATE_TEST_SUITE_P(Recovery, Unjournaled,
                         ::testing::ValuesIn(std::vector<UnjournaledCase>{
                             {.name = "a_parked_file_and_its_download_of_another_release",
                              .files = {{"run/quorbin.yaml.tmp", release("2.0")},
                                        {"dl/quorbin-2.0.yaml", release("2.0")}},
                              .journal = "",
                              .wantDown = {"run/quorbin.yaml.tmp", "dl/quorbin-2.0.yaml"},
                              .wantLeft = {}},
                             {.name = "a_download_up_before_the_crash_and_nothing_parked",
                              .files = {{"dl/quorbin-2.0.yaml", release("2.0")}},
                              .journal = "",
                              .wantDown = {"dl/quorbin-2.0.yaml"},
                              .wantLeft = {}},
                             {.name = "a_parked_file_of_the_active_project_goes_without_a_down",
                              .files = {{"run/quorbin.yaml.tmp", release("1.0")}},
                              .journal = "",
                              .wantDown = {},
                              .wantLeft = {}},
                             {.name = "downloads_not_up_in_a_project_of_their_own_stay",
                              .files = {{"dl/quorbin-1.0.yaml", release("1.0")},
                                        {"dl/quorbin-3.0.yaml", ""},
                                        {"dl/quorbin-latest.yaml", release("0.9")},
                                        {"dl/proxy-latest.yaml", release("9.9")},
                                        {"dl/other.yaml", release("9.8")}},
                              .journal = "",
                              .wantDown = {},
                              .wantLeft = {"dl/quorbin-1.0.yaml", "dl/quorbin-3.0.yaml",
                                           "dl/quorbin-latest.yaml", "dl/proxy-latest.yaml",
                                           "dl/other.yaml"}},
                             {.name = "a_journal_that_cannot_be_read_leaves_everything",
                              .files = {{"run/quorbin.yaml.tmp", release("2.0")},
                                        {"dl/quorbin-2.0.yaml", release("2.0")}},
                              .journal = "not a journal\n",
                              .wantDown = {},
                              .wantLeft = {"run/quorbin.yaml.tmp", "dl/quorbin-2.0.yaml"}},
                         }),
                         [](const auto& info) { return info.param.name; });

// The journal holds typed members; one written by an earlier release, every member a string,
// is read all the same (a host upgraded while a change ran has one).
TEST(JournalForms, TheCurrentAndTheEarlierFormReadAlike) {
  // No fixture is used because no compose command runs: the test only writes and reads the
  // journal. The download directory is never created, as its paths are only compared as strings.
  TempDir dir;
  config c = defaultConfig();
  c.RunDirectory = dir / "run";
  c.DownloadDirectory = dir / "dl";
  std::filesystem::create_directories(c.RunDirectory);
  server s(c);
  const AppFiles app = appFiles(s);
  Journal want;
  want.type = "rollback";
  want.version = "2.0";
  want.file = app.download("rollback");
  want.stage = "install";
  want.newDigest = contentDigest(release("2.0"));
  want.previous = "1.0";
  want.keepPrevious = true;
  // Two entries, so that the earlier form's way of joining them in one string is really tested.
  want.leftovers = {app.download("1.5") + ".kept-0123abcd", app.download("1.6") + ".kept-89ab"};
  // EXPECT and not ASSERT, so one run reports each member that differs. A member added to Journal
  // needs a line here, or a loss in either form goes unnoticed.
  auto same = [&](const Journal& got) {
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.file, want.file);
    EXPECT_EQ(got.stage, want.stage);
    EXPECT_EQ(got.newDigest, want.newDigest);
    EXPECT_EQ(got.previous, want.previous);
    EXPECT_EQ(got.keepPrevious, want.keepPrevious);
    EXPECT_EQ(got.leftovers, want.leftovers);
  };

  ASSERT_TRUE(writeJournal(app, want));
  // Parsed directly and not through readJournal(), which accepts both forms and so could not show
  // which one was written.
  const nlohmann::json stored = nlohmann::json::parse(readFile(app.journal));
  EXPECT_TRUE(stored.at("keep_previous").is_boolean());
  EXPECT_TRUE(stored.at("leftovers").is_array());
  Result<std::optional<Journal>> got = readJournal(app);
  // Tells two failures apart in the message: the read went well but found no journal, or it
  // failed. error() is only asked for in the second case.
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().text());
  same(**got);

  // The flag is the word "yes", and the leftovers are one string with a newline after each path.
  // Reading it must give exactly two entries, so the last newline adds no empty third one. Members
  // such as old_container, which same() does not look at, must not make the read fail.
  const std::string earlier =
      jsonObject({{"type", "rollback"},
                  {"version", "2.0"},
                  {"file", want.file},
                  {"stage", "install"},
                  {"old_container", "c0123456789a"},
                  {"old_project", "quorbin-1-0"},
                  {"new_container", "c0123456789b"},
                  {"new_project", "quorbin-2-0"},
                  {"new_digest", want.newDigest},
                  {"old_version", "1.0"},
                  {"previous", "1.0"},
                  {"keep_previous", "yes"},
                  {"leftovers", want.leftovers[0] + "\n" + want.leftovers[1] + "\n"}});
  writeFile(app.journal, earlier + "\n");
  got = readJournal(app);
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().text());
  same(**got);
  // The string "no" must become false, although it is not empty. The journal is also cut down to
  // three members: a missing leftovers member reads as an empty list, and missing type and version
  // members are accepted.
  writeFile(app.journal,
            jsonObject({{"file", want.file}, {"stage", "up"}, {"keep_previous", "no"}}));
  got = readJournal(app);
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->keepPrevious);
  EXPECT_EQ((*got)->leftovers, std::vector<std::string>{});
}

// An install cut short under an earlier release is finished from its journal of that form: the
// file it replaced is kept, as its "yes" says.
TEST_F(Recovery, AnInstallJournaledInTheEarlierFormIsFinished) {
  writeFile(app_.active, release("2.0"));
  writeFile(app_.previousLink(), release("1.0"));
  ASSERT_TRUE(writeReleaseState(s_, {"1.0", "0.9", "t", contentDigest(release("1.0"))}));
  // Written as raw text because writeJournal() produces only the typed form. The empty leftovers
  // string stands for no entries, not for one empty path.
  writeFile(app_.journal, jsonObject({{"type", "update"},
                                      {"version", "2.0"},
                                      {"file", app_.download("2.0")},
                                      {"stage", "install"},
                                      {"new_digest", contentDigest(release("2.0"))},
                                      {"old_version", "1.0"},
                                      {"previous", "1.0"},
                                      {"keep_previous", "yes"},
                                      {"leftovers", ""}}) +
                              "\n");
  testing::LogCapture log;
  finishRecovery(s_, startRecovery(s_), containerOf(app_.active));
  Result<std::optional<ReleaseState>> rec = readReleaseState(s_);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->version, "2.0");
  EXPECT_EQ((*rec)->previous, "1.0");
  // The replaced release reaches app_.previous only if "yes" was understood as true.
  EXPECT_EQ(readFile(app_.previous), release("1.0"));
  EXPECT_FALSE(exists(app_.journal));
}

}  // namespace
}  // namespace belvane
