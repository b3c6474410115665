// The fakes against what fake_compose.hpp promises the tests that use them: each case sets
// control files, runs the fakes as the service does (found on PATH), and checks every call's
// exit code, output and event-log lines, then the control files left. The container IDs derive
// from the compose file's POSIX cksum; the system's cksum gives the expected values.
#include "support/fake_compose.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.hpp"

// Passed to posix_spawnp below. It is the live environment of this process, so the PATH that
// FakeCompose::install() changed with setenv reaches the children too.
extern char** environ;

namespace belvane::testing {
namespace {

using Fields = std::vector<std::string>;

// One call and all that is expected of it. Holds expands the placeholders in argv, out, err and
// events before it uses them, so a step can name paths and checksums that are known only once the
// temporary directory exists.
struct Step {
  std::vector<std::string> argv;  // "docker-compose" or "docker" and its arguments
  int code;
  std::string out;
  std::string err;
  std::vector<Fields> events;  // the event-log lines the call appends
};

// The steps of a case run in order against one control directory, so a later step sees what the
// earlier ones left there. The names of control files may hold placeholders as well as their
// contents.
struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> control;  // written before the first step
  std::vector<Step> steps;
  // Control files afterwards: their content, or nullopt where there must be none.
  std::vector<std::pair<std::string, std::optional<std::string>>> after;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// "{F}" (a compose file), "{CKF}" (its cksum, ten digits) and the like.
class Placeholders {
 public:
  // The three files differ in their first line, which the event log repeats, so a log line shows
  // which file was meant. The third has an x-project-name that needs cleaning: "My.Stack_2 # a
  // comment" is expected to become "mystack_2", in lower case, without the dot and the trailing
  // comment.
  explicit Placeholders(const std::string& dir) {
    add("{D}", dir);
    file("F", dir + "/app/compose.yml", "name: app\nservices: {}\n");
    file("O", dir + "/db/other.yml", "name: db\n");
    file("N", dir + "/named/n.yaml", "x-project-name: My.Stack_2 # a comment\nname: n\n");
    // A spawned child inherits the resource limits of its parent, so the limits read here are the
    // ones the fakes should report.
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    auto shown = [](rlim_t v) {
      return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
    };
    add("{SOFT}", shown(r.rlim_cur));
    add("{HARD}", shown(r.rlim_max));
  }

  // Replaces every occurrence of every known key. The search goes on behind the inserted value, so
  // a value that contains its own key cannot loop for ever. With a checksum of 0123456789,
  // "c{CKF}feedbeef" becomes "c0123456789feedbeef". Braces that match no key, as in "{{json
  // .State}}", stay as they are.
  std::string operator()(std::string s) const {
    for (const auto& [key, value] : values_) {
      for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) {
        s.replace(at, key.size(), value);
      }
    }
    return s;
  }

 private:
  void add(std::string key, std::string value) { values_.emplace_back(key, value); }
  // One name gives two keys: "F" defines {F}, the path, and {CKF}, the checksum. The file has to
  // be written before systemCksum reads it, and its directory made before that.
  void file(const std::string& name, const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, content);
    add("{" + name + "}", path);
    add("{CK" + name + "}", systemCksum(path));
  }
  // The file comes in on stdin, so cksum has no file name to print; of its output only the first
  // number, the CRC, is read.
  static std::string systemCksum(const std::string& path) {
    // The deleter closes the pipe and waits for the shell on every way out. A unique_ptr skips its
    // deleter on null, so a failed popen needs no special case.
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("cksum < '" + path + "'").c_str(), "r"),
                                            ::pclose);
    unsigned long crc = 0;
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
    // failure the test goes on with a checksum of ten zeros.
    EXPECT_TRUE(p && std::fscanf(p.get(), "%lu", &crc) == 1) << "cksum of " << path;
    char digits[16];
    // A 32-bit CRC has at most ten digits (4294967295), and padding makes it always ten: 12345
    // becomes 0000012345. The IDs built from it thus have a fixed length, "c" + 10 digits +
    // "feedbeef" being 19 characters.
    std::snprintf(digits, sizeof digits, "%010lu", crc);
    return digits;
  }

  std::vector<std::pair<std::string, std::string>> values_;
};

struct Outcome {
  // No exit status is negative, so a fake that never started cannot match the 0 or 1 a step
  // expects.
  int code = -1;
  std::string out;
  std::string err;
};

// Runs one fake to its end without a shell, so the arguments arrive exactly as given. Output goes
// to files and not pipes: nothing has to be drained while the child runs, and stdout and stderr
// stay apart.
Outcome runFake(const std::vector<std::string>& argv, const TempDir& scratch) {
  std::vector<char*> args;
  // posix_spawnp takes char* but does not modify the strings. The pointers refer into argv, which
  // outlives the call, and the array must end in a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out = scratch / "out", err = scratch / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both files are used again by each step of a case, so they are truncated; otherwise the tail of
  // a longer earlier output would remain.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // The "p" variant looks the program up on PATH, which is how the fakes are meant to be found. It
  // returns the error number and does not report through errno.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome o;
  // This has to return before waitpid: there is no child, and a pid still at -1 would wait for any
  // child of the process.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return o;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as a shell does it, 128 plus the signal number, so SIGKILL (9)
  // gives 137 and cannot pass for an ordinary failure with code 1.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = readFile(out);
  o.err = readFile(err);
  return o;
}

// The fakes are installed once for the suite, while each test starts from an emptied control
// directory. googletest builds a new fixture object per test, so the compose files in dir_ and the
// captured output in scratch_ are not shared between cases.
class FakeContract : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { FakeCompose::install(); }
  void SetUp() override { FakeCompose::reset(); }
  TempDir dir_;
  TempDir scratch_;
};

TEST_P(FakeContract, Holds) {
  const Case& c = GetParam();
  const Placeholders fill(dir_.path());
  const std::string ctl = FakeCompose::ctl();
  for (const auto& [name, content] : c.control) writeFile(ctl + "/" + fill(name), fill(content));
  // The number of log lines already accounted for. The whole log is read again after each step,
  // and only the lines beyond this count are held against that step's events.
  size_t seen = 0;
  for (const Step& step : c.steps) {
    std::vector<std::string> argv;
    std::string shown;
    for (const std::string& a : step.argv) {
      argv.push_back(fill(a));
      shown += " " + argv.back();
    }
    SCOPED_TRACE(shown);
    const Outcome o = runFake(argv, scratch_);
    EXPECT_EQ(o.code, step.code);
    EXPECT_EQ(o.out, fill(step.out));
    EXPECT_EQ(o.err, fill(step.err));
    const std::vector<std::string> events = readLines(FakeCompose::events());
    // The min keeps the start iterator within the vector should the log have become shorter than
    // before; the step then simply shows no added lines.
    std::vector<std::string> added(
        events.begin() + static_cast<long>(std::min(seen, events.size())), events.end());
    seen = events.size();
    std::vector<std::string> want;
    for (const Fields& f : step.events) {
      Fields filled;
      for (const std::string& part : f) filled.push_back(fill(part));
      want.push_back(joinFields(filled));
    }
    EXPECT_EQ(added, want);
  }
  for (const auto& [name, content] : c.after) {
    const std::string path = ctl + "/" + fill(name);
    if (content) {
      // The existence check comes first, so a missing file is a plain failure under its name and
      // is not read.
      EXPECT_TRUE(exists(path) && readFile(path) == fill(*content)) << name;
    } else {
      EXPECT_FALSE(exists(path)) << name;
    }
  }
}

// These strings must stand above kCases: objects of one source file are initialized in the order
// of their definition, and the table copies their values.
const std::string kLabel = R"({{index .Config.Labels "com.docker.compose.project"}})";
const std::string kReady =
    R"({"State":{{json .State}},"Networks":{{json .NetworkSettings.Networks}}})";
const std::string kRunning =
    R"({"Status":"running","Running":true,"Restarting":false,"ExitCode":0})";

Fields compose(std::vector<std::string> f) {
  f.insert(f.begin(), "compose");
  return f;
}
Fields docker(std::vector<std::string> f) {
  f.insert(f.begin(), "docker");
  return f;
}
// Only compose calls are expected to log this line; the docker steps below list their "docker"
// line alone.
Fields exitOf(const std::string& sub, int code) {
  return {"exit", sub, std::to_string(code)};
}

// A "ps -q" of {F} that prints OUT, one container a line.
Step psOfF(const std::string& out, const std::string& logged) {
  // OUT and LOGGED are separate because two containers are printed on two lines but logged in one
  // field, apart by a space. With both empty the expected line still ends in an empty field after
  // "=>", so the trailing separator counts.
  return {{"docker-compose", "-f", "{F}", "ps", "-q"},
          0,
          out,
          "",
          {compose({"-f", "{F}", "ps", "-q", "=", "name: app", "=>", logged}), exitOf("ps", 0)}};
}
Step upOfF(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"docker-compose", "-f", "{F}", "up", "-d"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Skips the program name, for which the log has "compose" instead. With {"--scale", "web=2"} the
  // line reads: compose, -f, {F}, up, -d, --scale, web=2, =, name: app.
  Fields logged(argv.begin() + 1, argv.end());
  logged.push_back("=");
  logged.push_back("name: app");
  return {argv, 0, "", "", {compose(logged), exitOf("up", 0)}};
}
Step inspect(const std::string& format, const std::string& id, int code, const std::string& out,
             const std::string& err) {
  return {{"docker", "inspect", "--format", format, id},
          code,
          out,
          err,
          {docker({"inspect", "--format", format, id})}};
}
// A successful removal is expected to print nothing on stdout.
Step rm(const std::string& id, int code, const std::string& err) {
  return {{"docker", "rm", "-f", id}, code, "", err, {docker({"rm", "-f", id})}};
}

const std::vector<Case> kCases = {
    {"PsPrintsTheContainerOfTheFile",
     {},
     {psOfF("c{CKF}feedbeef\n", "c{CKF}feedbeef")},
     {{"containers/c{CKF}feedbeef", "app\n"}}},
    {"AMissingFileLogsADash",
     {},
     {{{"docker-compose", "-f", "{D}/none/x.yml", "up", "-d"},
       0,
       "",
       "",
       {compose({"-f", "{D}/none/x.yml", "up", "-d", "=", "-"}), exitOf("up", 0)}}},
     {}},
    {"FailFailsEveryCall",
     {{"fail-up", "boom\n"}},
     {{{"docker-compose", "-f", "{F}", "up"},
       1,
       "",
       "boom\n",
       {compose({"-f", "{F}", "up", "=", "name: app"}), exitOf("up", 1)}},
      {{"docker-compose", "-f", "{O}", "up"},
       1,
       "",
       "boom\n",
       {compose({"-f", "{O}", "up", "=", "name: db"}), exitOf("up", 1)}}},
     {{"fail-up", "boom\n"}}},
    {"FailAtNameFailsThatFileOnly",
     {{"fail-up@compose.yml", "no\n"}},
     {{{"docker-compose", "-f", "{O}", "up"},
       0,
       "",
       "",
       {compose({"-f", "{O}", "up", "=", "name: db"}), exitOf("up", 0)}},
      {{"docker-compose", "-f", "{F}", "up"},
       1,
       "",
       "no\n",
       {compose({"-f", "{F}", "up", "=", "name: app"}), exitOf("up", 1)}}},
     {{"fail-up@compose.yml", "no\n"}}},
    {"FailOnceFailsTheNextCallOnlyTheNamedOneFirst",
     {{"fail-once-down", "once\n"}, {"fail-once-down@compose.yml", "named\n"}},
     {{{"docker-compose", "-f", "{F}", "down"},
       1,
       "",
       "named\n",
       {compose({"-f", "{F}", "down", "=", "name: app"}), exitOf("down", 1)}},
      {{"docker-compose", "-f", "{F}", "down"},
       1,
       "",
       "once\n",
       {compose({"-f", "{F}", "down", "=", "name: app"}), exitOf("down", 1)}},
      {{"docker-compose", "-f", "{F}", "down"},
       0,
       "",
       "",
       {compose({"-f", "{F}", "down", "=", "name: app"}), exitOf("down", 0)}}},
     {{"fail-once-down", std::nullopt}, {"fail-once-down@compose.yml", std::nullopt}}},
    {"OutIsPrintedWhetherTheCallFailsOrNot",
     {{"out-pull", "pulled\n"}, {"fail-pull", "but no\n"}},
     {{{"docker-compose", "-f", "{F}", "pull"},
       1,
       "pulled\n",
       "but no\n",
       {compose({"-f", "{F}", "pull", "=", "name: app"}), exitOf("pull", 1)}}},
     {}},
    {"OutPsReplacesTheContainerPsPrints",
     {{"out-ps", "0123abc\n"}},
     {{{"docker-compose", "-f", "{F}", "ps", "-q"},
       0,
       "0123abc\n",
       "",
       {compose({"-f", "{F}", "ps", "-q", "=", "name: app"}), exitOf("ps", 0)}}},
     {{"containers/c{CKF}feedbeef", std::nullopt}}},
    {"ScaleStartsASecondContainerBesideThePrintedOne",
     {},
     {psOfF("c{CKF}feedbeef\n", "c{CKF}feedbeef"), upOfF({"--scale", "web=2"}),
      psOfF("c{CKF}feedbeef\nb{CKF}feedbeef\n", "c{CKF}feedbeef b{CKF}feedbeef"),
      rm("b{CKF}", 0, ""), psOfF("c{CKF}feedbeef\n", "c{CKF}feedbeef")},
     {{"beside/app", "c{CKF}feedbeef\n"}, {"containers/b{CKF}feedbeef", std::nullopt}}},
    {"StatefulUpGivesAFreshContainerAndDownRemovesIt",
     {{"stateful", ""}},
     {psOfF("", ""),
      upOfF(),
      psOfF("c00000001{CKF}\n", "c00000001{CKF}"),
      upOfF(),
      psOfF("c00000002{CKF}\n", "c00000002{CKF}"),
      inspect("{{.State.Status}}", "c00000001", 1, "", "Error: No such object: c00000001\n"),
      inspect("{{.State.Status}}", "c00000002", 0, kRunning + "\n", ""),
      {{"docker-compose", "-f", "{F}", "down"},
       0,
       "",
       "",
       {compose({"-f", "{F}", "down", "=", "name: app"}), exitOf("down", 0)}},
      psOfF("", "")},
     {{"ups", "2\n"},
      {"projects/app", std::nullopt},
      {"containers/c00000001{CKF}", std::nullopt},
      {"containers/c00000002{CKF}", std::nullopt}}},
    {"StatefulScaleKeepsTheFirstContainer",
     {{"stateful", ""}},
     {upOfF(), upOfF({"--scale", "web=2"}),
      psOfF("c00000001{CKF}\nc00000002{CKF}\n", "c00000001{CKF} c00000002{CKF}"),
      rm("c00000001", 0, ""), psOfF("c00000002{CKF}\n", "c00000002{CKF}"),
      rm("c00000001", 1, "Error: No such container: c00000001\n")},
     {{"projects/app", "c00000002{CKF}\n"},
      {"containers/c00000002{CKF}", "app\n"},
      {"containers/c00000001{CKF}", std::nullopt}}},
    {"StatesAnswerOneInspectAfterAnotherTheLastRepeated",
     {{"states", "{\"Status\":\"starting\"}\nFAIL engine down\n{\"Status\":\"exited\"}\n"}},
     {inspect("{{json .State}}", "c1", 0, "{\"Status\":\"starting\"}\n", ""),
      inspect("{{json .State}}", "c1", 1, "", "engine down\n"),
      inspect("{{json .State}}", "c1", 0, "{\"Status\":\"exited\"}\n", ""),
      inspect("{{json .State}}", "c1", 0, "{\"Status\":\"exited\"}\n", "")},
     {{"states-read", "4\n"}}},
    {"TheReadinessFormatWrapsStateAndNetworks",
     {},
     {inspect(
         kReady, "c1", 0,
         "{\"State\":" + kRunning + ",\"Networks\":{\"edge\":{\"IPAddress\":\"127.0.0.1\"}}}\n",
         "")},
     {}},
    {"TheReadinessFormatTakesTheNetworksFile",
     {{"states", "{\"Status\":\"created\"}\n"},
      {"networks", "{\"n\":{\"IPAddress\":\"10.1.2.3\"}}\n"}},
     {inspect(
         kReady, "c1", 0,
         "{\"State\":{\"Status\":\"created\"},\"Networks\":{\"n\":{\"IPAddress\":\"10.1.2.3\"}}}\n",
         "")},
     {}},
    {"TheReadinessFormatTakesTheRestartPolicyFile",
     {{"states", "{\"Status\":\"exited\"}\n"}, {"restart-policy", "unless-stopped\n"}},
     {inspect(kReady, "c1", 0,
              "{\"State\":{\"Status\":\"exited\"},\"Networks\":{\"edge\":{\"IPAddress\":"
              "\"127.0.0.1\"}},\"Restart\":\"unless-stopped\"}\n",
              "")},
     {}},
    {"FailInspectFailsEveryInspect",
     {{"fail-inspect", "engine gone\n"}},
     {inspect("{{json .State}}", "c1", 1, "", "engine gone\n"),
      inspect(kReady, "c1", 1, "", "engine gone\n")},
     {}},
    {"TheLabelNamesTheProjectOfAPrintedContainerByAnyPrefix",
     {{"states", "FAIL never read\n"}},
     {psOfF("c{CKF}feedbeef\n", "c{CKF}feedbeef"), inspect(kLabel, "c{CKF}", 0, "app\n", ""),
      inspect(kLabel, "zzz", 1, "", "Error: No such object: zzz\n")},
     {{"states-read", std::nullopt}}},
    {"XProjectNameNamesTheProject",
     {},
     {{{"docker-compose", "-f", "{N}", "ps", "-q"},
       0,
       "c{CKN}feedbeef\n",
       "",
       {compose({"-f", "{N}", "ps", "-q", "=", "x-project-name: My.Stack_2 # a comment", "=>",
                 "c{CKN}feedbeef"}),
        exitOf("ps", 0)}},
      inspect(kLabel, "c{CKN}feedbeef", 0, "mystack_2\n", "")},
     {{"containers/c{CKN}feedbeef", "mystack_2\n"}}},
    {"FailLabelFailsTheLabel",
     {{"fail-label", "no labels\n"}},
     {psOfF("c{CKF}feedbeef\n", "c{CKF}feedbeef"), inspect(kLabel, "c{CKF}", 1, "", "no labels\n")},
     {}},
    {"RmFailsOnceThenForAnUnknownContainer",
     {{"fail-once-rm", "busy\n"}},
     {rm("c9", 1, "busy\n"), rm("c9", 1, "Error: No such container: c9\n")},
     {{"fail-once-rm", std::nullopt}}},
    {"FailRmFailsEveryRm",
     {{"fail-rm", "never\n"}},
     {psOfF("c{CKF}feedbeef\n", "c{CKF}feedbeef"), rm("c{CKF}", 1, "never\n"),
      rm("c{CKF}", 1, "never\n")},
     {{"containers/c{CKF}feedbeef", "app\n"}}},
    {"LimitsNoteTheOpenFileLimitsOfEitherFake",
     {{"limits", ""}},
     {psOfF("c{CKF}feedbeef\n", "c{CKF}feedbeef"),
      inspect("{{json .State}}", "c1", 0, kRunning + "\n", "")},
     {{"limits", "{SOFT} {HARD} docker-compose\n{SOFT} {HARD} docker\n"}}},
};

INSTANTIATE_TEST_SUITE_P(Fakes, FakeContract, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // googletest accepts only letters, digits and underscores here and
                           // wants each name once, which binds the names in kCases.
                           return info.param.name;
                         });

}  // namespace
}  // namespace belvane::testing
