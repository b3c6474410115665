// The background update against a fake docker-compose, a local release server and a local
// proxy admin API. Every peer appends to one event log, so the tests see the real order of
// the steps across threads and processes.
#include "tasks/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/quote.hpp"
#include "compose/release.hpp"
#include "fakes.hpp"
#include "service/config.hpp"
#include "service/router.hpp"
#include "support/http_test.hpp"
#include "tasks/routes.hpp"

namespace belvane {
namespace {

using namespace belvane::tasktest;
using Object = std::map<std::string, std::string>;
using Events = std::vector<std::string>;

constexpr const char* kReleasePath = "/dist/releases/zomrik/corvale";
constexpr const char* kDialPath =
    "/config/apps/http/servers/srv0/routes/1/handle/0/upstreams/0/dial";
const std::string US = "\x1f";

class ComposeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { FakeCompose::install(); }
};
[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new ComposeEnvironment);

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? US : "") + parts[i];
  return out;
}

std::string escapeQuery(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string releaseContent(const std::string& version) {
  return "# release " + version + "\nservices: {}\n";
}

// The fixture is public: the case tables reach into it through lambdas.
class Update : public ::testing::Test {
 public:
  Update()
      : release_([this](const FakeHTTP::Req& r) { return serveRelease(r); }),
        proxy_([this](const FakeHTTP::Req& r) { return serveProxy(r); }),
        s_(makeConfig()),
        tasks_(s_),
        up_(std::make_unique<updater>(s_, tasks_)) {
    run_ = s_.cfg.RunDirectory;
    dl_ = s_.cfg.DownloadDirectory;
    active_ = run_ + "/quorbin.yaml";
    parked_ = run_ + "/quorbin.yaml.tmp";
    std::filesystem::create_directories(run_);
    std::filesystem::create_directories(dl_);
    writeFile(active_, releaseContent("old"));
  }

  config makeConfig() {
    FakeCompose::reset();
    config c = defaultConfig();
    c.RunDirectory = dir_ / "run";
    c.DownloadDirectory = dir_ / "dl";
    c.releaseBase = release_.base() + kReleasePath;
    c.caddyDialURL = proxy_.base() + kDialPath;
    c.CmdTimeout = std::chrono::seconds(60);
    return c;
  }

  FakeHTTP::Rep serveRelease(const FakeHTTP::Req& r) {
    appendLine(FakeCompose::events(), join({"GET", r.target}));
    std::string prefix = std::string(kReleasePath) + "/", suffix = "/quorbin.yaml";
    std::string_view t = r.target;
    if (r.method == "GET" && t.starts_with(prefix) && t.ends_with(suffix) &&
        t.size() >= prefix.size() + suffix.size()) {
      std::string_view seg = t.substr(prefix.size(), t.size() - prefix.size() - suffix.size());
      std::optional<std::string> version = unescape(seg);
      std::lock_guard lock(mu_);
      if (seg.find('/') == std::string_view::npos && version && published_.count(*version)) {
        return {200, releaseContent(*version)};
      }
    }
    return {404, "404 page not found\n"};
  }

  FakeHTTP::Rep serveProxy(const FakeHTTP::Req& r) {
    appendLine(FakeCompose::events(), join({r.method, r.target, r.contentType, r.body}));
    std::lock_guard lock(mu_);
    if (proxyStatus_ >= 200 && proxyStatus_ < 300) upstream_ = r.body;
    return {proxyStatus_, ""};
  }

  void publish(const std::string& version) {
    std::lock_guard lock(mu_);
    published_.insert(version);
  }
  std::string upstream() {
    std::lock_guard lock(mu_);
    return upstream_;
  }
  void refuseProxy(int status) {
    std::lock_guard lock(mu_);
    proxyStatus_ = status;
  }

  Result<JSONValue> post(const std::string& rawQuery) {
    Request r;
    r.method = "POST";
    r.path = "/belvane/quorbin/update";
    r.rawQuery = rawQuery;
    r.target = r.path + "?" + rawQuery;
    Response w;
    return up_->handleUpdate(w, r);
  }

  // Starts an update and returns its task ID.
  std::string start(const std::string& version) {
    Result<JSONValue> reply = post("version=" + escapeQuery(version));
    EXPECT_TRUE(reply) << version << ": " << reply.error().text();
    if (!reply) return "";
    const Object& o = std::get<Object>(*reply);
    EXPECT_EQ(o.size(), 1u);
    return o.at("task_id");
  }

  Object status(const std::string& id) {
    Request r;
    r.method = "GET";
    r.rawQuery = "task_id=" + id;
    Response w;
    Result<JSONValue> reply = tasks_.taskStatus(w, r);
    EXPECT_TRUE(reply) << reply.error().text();
    return reply ? std::get<Object>(*reply) : Object{};
  }

  // The task's final status reply; bounded by the fake's own 30 s block cap.
  Object finish(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      Object o = status(id);
      if (o["task_status"] != "running") return o;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "task " << id << " still running";
    return status(id);
  }

  static void waitForFile(const std::string& path) {
    for (int i = 0; i < 3000 && !exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(exists(path)) << path;
  }

  size_t taskCount() {
    std::lock_guard lock(s_.mu);
    return tasks_.size();
  }

  std::string dlFile(const std::string& v) { return dl_ + "/quorbin-" + v + ".yaml"; }

  // The events the peers log, step by step.
  std::string evGet(const std::string& v) {
    return join({"GET", versionURL(s_, v).substr(release_.base().size())});
  }
  std::string evUp(const std::string& v) {
    return join({"compose", "-f", dlFile(v), "up", "-d", "--force-recreate", "--remove-orphans",
                 "=", "# release " + v});
  }
  std::string evPs(const std::string& v, const std::string& id) {
    std::vector<std::string> f = {"compose", "-f",      dlFile(v), "ps",
                                  "-q",      "quorbin", "=",       "# release " + v};
    if (!id.empty()) f.insert(f.end(), {"=>", id});
    return join(f);
  }
  static std::string evPatch(const std::string& id) {
    return join({"PATCH", kDialPath, "application/json", "\"" + id.substr(0, 12) + ":8080\""});
  }
  static std::string evDown(const std::string& file, const std::string& oldVersion) {
    return join({"compose", "-f", file, "down", "=", "# release " + oldVersion});
  }
  static std::string evExit(const std::string& sub, int code) {
    return join({"exit", sub, std::to_string(code)});
  }

  // A whole update of `v` whose fake container ID is `id`, taking down the stack of `oldFile`
  // (whose release is `oldVersion`), or nothing when `oldFile` is empty.
  std::vector<std::string> updateEvents(const std::string& v, const std::string& id,
                                        const std::string& oldFile = "",
                                        const std::string& oldVersion = "") {
    std::vector<std::string> ev = {evGet(v),    evUp(v),         evExit("up", 0),
                                   evPs(v, id), evExit("ps", 0), evPatch(id)};
    if (!oldFile.empty()) ev.insert(ev.end(), {evDown(oldFile, oldVersion), evExit("down", 0)});
    return ev;
  }

  // The container ID printed by the n-th "ps" in the log.
  static std::string psID(const std::vector<std::string>& events, size_t n) {
    for (const std::string& e : events) {
      std::vector<std::string> f = fields(e);
      if (f[0] == "compose" && f.size() > 4 && f[3] == "ps" && n-- == 0) {
        return f[f.size() - 2] == "=>" ? f.back() : "";
      }
    }
    return "";
  }

  Result<JSONValue> ack(const std::string& id) {
    Request r;
    r.method = "POST";
    r.rawQuery = "task_id=" + id;
    Response w;
    return tasks_.taskAck(w, r);
  }

  TempDir dir_;
  std::mutex mu_;
  std::set<std::string> published_;  // guarded by mu_
  int proxyStatus_ = 200;            // guarded by mu_
  std::string upstream_;             // guarded by mu_
  FakeHTTP release_;
  FakeHTTP proxy_;
  server s_;
  taskTable tasks_;
  std::unique_ptr<updater> up_;  // destroyed first: joins the worker
  std::string run_, dl_, active_, parked_;
};

TEST_F(Update, ReplacesTheStackBlueGreen) {
  publish("1.2.3");
  std::string id = start("1.2.3");
  EXPECT_EQ(parseTaskID(id).transform(formatTaskID), id) << "the reply carries the canonical ID";
  EXPECT_EQ(finish(id), (Object{{"task_status", "success"}, {"task_type", "update"}}));

  std::vector<std::string> ev = readLines(FakeCompose::events());
  std::string cid = psID(ev, 0);
  ASSERT_GE(cid.size(), 12u);
  EXPECT_EQ(ev, updateEvents("1.2.3", cid, active_, "old"));
  EXPECT_EQ(upstream(), "\"" + cid.substr(0, 12) + ":8080\"");
  EXPECT_EQ(upstream().size(), 19u);
  EXPECT_EQ(readFile(active_), releaseContent("1.2.3"));
  EXPECT_EQ(listDir(run_), std::vector<std::string>{"quorbin.yaml"}) << "no parked file left";
  EXPECT_EQ(listDir(dl_), std::vector<std::string>{}) << "no download left";
}

TEST_F(Update, ReplacesTheActiveFileInOneRename) {
  // Installed by renaming the parked file, not by copying into the old one.
  struct stat before {};
  ASSERT_EQ(::stat(active_.c_str(), &before), 0);
  publish("2");
  EXPECT_EQ(finish(start("2"))["task_status"], "success");
  struct stat after {};
  ASSERT_EQ(::stat(active_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "the parked file itself became the active file";
  EXPECT_EQ(readFile(active_), releaseContent("2"));
}

// Each failing step ends the worker: later steps never run, and nothing done is undone.
TEST_F(Update, AFailingStepIsRecordedAndEndsTheUpdate) {
  const std::string v = "9.9";
  struct Case {
    std::string name;
    std::function<void(Update&)> setup;
    std::function<std::string(Update&)> error;
    // The events logged, given the container ID the fake printed.
    std::function<Events(Update&, const std::string& id)> events;
    bool switched;  // the proxy points at the new container
    bool parked;    // the new file waits as quorbin.yaml.tmp
  };
  const std::string ctl = FakeCompose::ctl();
  const std::vector<Case> cases = {
      {"the release server lacks the version", [](Update&) {},
       [&](Update& t) {
         return "failed to download new compose file " + quote(versionURL(t.s_, v)) +
                ": unexpected status 404 Not Found";
       },
       [&](Update& t, const std::string&) { return Events{t.evGet(v)}; }, false, false},
      {"the download file cannot be created", [](Update& t) { std::filesystem::remove_all(t.dl_); },
       [&](Update& t) {
         return "failed to download new compose file " + quote(versionURL(t.s_, v)) + ": open " +
                t.dlFile(v) + ": no such file or directory";
       },
       [](Update&, const std::string&) { return Events{}; }, false, false},
      {"up fails", [&](Update&) { writeFile(ctl + "/fail-up", "no such image\n"); },
       [&](Update& t) {
         return "cmd failed: docker-compose -f " + t.dlFile(v) +
                " up -d --force-recreate --remove-orphans\nstderr: no such image\n";
       },
       [&](Update& t, const std::string&) {
         return Events{t.evGet(v), t.evUp(v), evExit("up", 1)};
       },
       false, false},
      {"ps fails", [&](Update&) { writeFile(ctl + "/fail-ps", "ps broke"); },
       [&](Update& t) {
         return "cmd failed: docker-compose -f " + t.dlFile(v) + " ps -q quorbin\nstderr: ps broke";
       },
       [&](Update& t, const std::string& id) {
         return Events{t.evGet(v), t.evUp(v), evExit("up", 0), t.evPs(v, id), evExit("ps", 1)};
       },
       false, false},
      {"ps prints a short ID", [&](Update&) { writeFile(ctl + "/ps-out", "0123456789a"); },
       [](Update&) { return std::string("unexpected container id 0123456789a"); },
       [&](Update& t, const std::string&) {
         return Events{t.evGet(v), t.evUp(v), evExit("up", 0), t.evPs(v, ""), evExit("ps", 0)};
       },
       false, false},
      {"the proxy refuses", [](Update& t) { t.refuseProxy(400); },
       [](Update&) { return std::string("caddy API error: 400 Bad Request"); },
       [&](Update& t, const std::string& id) {
         return Events{t.evGet(v),    t.evUp(v),       evExit("up", 0),
                       t.evPs(v, id), evExit("ps", 0), evPatch(id)};
       },
       false, false},
      {"down fails", [&](Update&) { writeFile(ctl + "/fail-down", "still in use\n"); },
       [](Update& t) {
         return "cmd failed: docker-compose -f " + t.active_ + " down\nstderr: still in use\n";
       },
       [&](Update& t, const std::string& id) {
         Events ev = t.updateEvents(v, id, t.active_, "old");
         ev.back() = evExit("down", 1);
         return ev;
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCompose::reset();
    refuseProxy(200);
    {
      std::lock_guard lock(mu_);
      upstream_ = "\"old:8080\"";
      published_.clear();
    }
    std::filesystem::remove_all(dl_);
    std::filesystem::remove_all(parked_);
    std::filesystem::create_directories(dl_);
    writeFile(active_, releaseContent("old"));
    if (c.name != "the release server lacks the version") publish(v);
    c.setup(*this);

    std::string id = start(v);
    EXPECT_EQ(finish(id), (Object{{"task_error", c.error(*this)},
                                  {"task_status", "error"},
                                  {"task_type", "update"}}));
    std::vector<std::string> ev = readLines(FakeCompose::events());
    std::string cid = psID(ev, 0);
    EXPECT_EQ(ev, c.events(*this, cid));
    EXPECT_EQ(upstream(), c.switched ? "\"" + cid.substr(0, 12) + ":8080\"" : "\"old:8080\"");
    EXPECT_EQ(readFile(active_), releaseContent("old")) << "the active file is untouched";
    EXPECT_EQ(exists(parked_), c.parked);
    if (c.parked) {
      EXPECT_EQ(readFile(parked_), releaseContent(v));
    }
    EXPECT_TRUE(ack(id)) << "a failed task can be acknowledged";
  }
}

TEST_F(Update, ParkingFailureLeavesTheOldStackAlone) {
  // A non-empty directory in the parked file's place makes the rename fail.
  std::filesystem::create_directories(parked_ + "/in-the-way");
  publish("3");
  Object done = finish(start("3"));
  EXPECT_EQ(done["task_status"], "error");
  EXPECT_EQ(done["task_error"], "failed to park new compose file: rename " + dlFile("3") + " " +
                                    parked_ + ": is a directory");
  std::vector<std::string> ev = readLines(FakeCompose::events());
  EXPECT_EQ(ev, updateEvents("3", psID(ev, 0))) << "no tear-down";
  EXPECT_EQ(readFile(active_), releaseContent("old"));
  EXPECT_EQ(readFile(dlFile("3")), releaseContent("3")) << "the download stays where it was";
}

TEST_F(Update, WithoutAnActiveFileTheNewFileBecomesActive) {
  std::filesystem::remove(active_);
  publish("4");
  EXPECT_EQ(finish(start("4")), (Object{{"task_status", "success"}, {"task_type", "update"}}));
  std::vector<std::string> ev = readLines(FakeCompose::events());
  EXPECT_EQ(ev, updateEvents("4", psID(ev, 0))) << "nothing to take down";
  EXPECT_EQ(readFile(active_), releaseContent("4"));
  EXPECT_EQ(listDir(run_), std::vector<std::string>{"quorbin.yaml"});
  EXPECT_EQ(listDir(dl_), std::vector<std::string>{});
}

TEST_F(Update, InstallFailureIsRecordedAfterTheTearDown) {
  // An active "file" that is a non-empty directory: the stack counts as active, but the
  // parked file cannot be renamed over it.
  std::filesystem::remove(active_);
  std::filesystem::create_directories(active_ + "/in-the-way");
  publish("5");
  Object done = finish(start("5"));
  EXPECT_EQ(done["task_status"], "error");
  EXPECT_EQ(done["task_error"], "failed to install new compose file: rename " + parked_ + " " +
                                    active_ + ": is a directory");
  std::vector<std::string> ev = readLines(FakeCompose::events());
  Events want = updateEvents("5", psID(ev, 0), active_, "");
  want[6] = join({"compose", "-f", active_, "down", "=", "-"});
  EXPECT_EQ(ev, want);
  EXPECT_EQ(readFile(parked_), releaseContent("5")) << "the new file stays parked";
  EXPECT_TRUE(exists(active_ + "/in-the-way"));
}

TEST_F(Update, QueuedUpdatesWaitTheirTurnInOrder) {
  writeFile(FakeCompose::ctl() + "/block-up", "");
  for (const char* v : {"a", "b", "c"}) publish(v);
  std::string a = start("a");
  waitForFile(FakeCompose::ctl() + "/blocked-up");
  std::string b = start("b");
  std::string c = start("c");
  EXPECT_EQ(status(b)["task_status"], "running");
  EXPECT_EQ(status(c)["task_status"], "running");
  // While "a" is stuck in its "up", nobody else has started.
  EXPECT_EQ(readLines(FakeCompose::events()), (Events{evGet("a"), evUp("a")}));
  std::filesystem::remove(FakeCompose::ctl() + "/block-up");

  for (const std::string& id : {a, b, c}) EXPECT_EQ(finish(id)["task_status"], "success");
  std::vector<std::string> ev = readLines(FakeCompose::events());
  Events want = updateEvents("a", psID(ev, 0), active_, "old");
  for (const Events& more : {updateEvents("b", psID(ev, 1), active_, "a"),
                             updateEvents("c", psID(ev, 2), active_, "b")}) {
    want.insert(want.end(), more.begin(), more.end());
  }
  EXPECT_EQ(ev, want);
  EXPECT_EQ(readFile(active_), releaseContent("c"));
  EXPECT_EQ(upstream(), "\"" + psID(ev, 2).substr(0, 12) + ":8080\"");
}

TEST_F(Update, RefusedVersionsCreateNoTask) {
  for (std::string rawQuery :
       {"", "version=", "version", "other=1", "version=.", "version=..", "version=a%2Fb",
        "version=%2F", "version=a/", "version=a%00b", "version=%00", "version=&version=1"}) {
    Result<JSONValue> reply = post(rawQuery);
    ASSERT_FALSE(reply) << rawQuery;
    EXPECT_EQ(reply.error().text(), "invalid version parameter") << rawQuery;
  }
  EXPECT_EQ(taskCount(), 0u);
  EXPECT_EQ(readLines(FakeCompose::events()), Events{});
}

TEST_F(Update, OddVersionsNameOneFileAndOneSegment) {
  // "up" fails, so the download stays in place to be looked at.
  writeFile(FakeCompose::ctl() + "/fail-up", "stop here\n");
  const std::string prefix = std::string(kReleasePath) + "/";
  for (std::string v :
       {"..x", "a..b", "x..", "1.0 beta", "50%", "%2F", "%2e%2e", "back\\slash",
        "\xc3\xbcn\xc3\xaf", "\xff\xfe", "?x=1", "#top", "a;b", "-", "~", "a\tb", "\x01"}) {
    SCOPED_TRACE(quote(v));
    FakeCompose::reset();
    writeFile(FakeCompose::ctl() + "/fail-up", "stop here\n");
    std::filesystem::remove_all(dl_);
    std::filesystem::create_directories(dl_);
    publish(v);
    Object done = finish(start(v));
    EXPECT_EQ(done["task_status"], "error");
    EXPECT_EQ(listDir(dl_), std::vector<std::string>{"quorbin-" + v + ".yaml"});
    EXPECT_EQ(readFile(dlFile(v)), releaseContent(v)) << "the release server found the version";
    std::vector<std::string> ev = readLines(FakeCompose::events());
    ASSERT_EQ(ev.size(), 3u);
    std::string target = fields(ev[0])[1];
    ASSERT_TRUE(target.starts_with(prefix)) << target;
    ASSERT_TRUE(target.ends_with("/quorbin.yaml")) << target;
    std::string seg = target.substr(prefix.size(), target.size() - prefix.size() - 13);
    EXPECT_EQ(seg.find_first_of("/?#"), std::string::npos) << seg;
    EXPECT_EQ(unescape(seg), v) << seg;
    EXPECT_EQ(listDir(run_), std::vector<std::string>{"quorbin.yaml"});
  }
}

TEST_F(Update, RandomSourceFailureRefusesTheUpdate) {
  taskTable broken(s_, [](std::span<uint8_t>) { return fail("getrandom: " + errnoText(EIO)); });
  updater up(s_, broken);
  Request r;
  r.method = "POST";
  r.rawQuery = "version=1";
  Response w;
  Result<JSONValue> reply = up.handleUpdate(w, r);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "failed to create task: getrandom: input/output error");
  std::lock_guard lock(s_.mu);
  EXPECT_EQ(broken.size(), 0u);
  EXPECT_EQ(readLines(FakeCompose::events()), Events{});
}

// The same service behind the route table, over real sockets.
class UpdateOverHTTP : public Update {
 public:
  UpdateOverHTTP()
      : http_([this] {
          Router router;
          addTaskRoutes(router, tasks_, *up_);
          return Handler(std::move(router));
        }()) {}

  testing::Reply send(std::string_view method, const std::string& target) {
    Result<testing::Reply> reply =
        testing::roundTrip(http_.port(), testing::request(method, target), method == "HEAD");
    EXPECT_TRUE(reply) << method << " " << target << ": " << reply.error().text();
    return reply ? *reply : testing::Reply{};
  }

  // Destroyed before the table and the worker its handlers use.
  testing::TestServer http_;
};

TEST_F(UpdateOverHTTP, MethodGuardsOnTheTaskRoutes) {
  publish("1");
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"HEAD", "/belvane/task_status?task_id=x", ""},
      {"POST", "/belvane/task_status?task_id=x", "GET only\n"},
      {"get", "/belvane/task_status?task_id=x", "GET only\n"},
      {"GET", "/belvane/task_ack?task_id=x", "POST only\n"},
      {"PUT", "/belvane/task_ack?task_id=x", "POST only\n"},
      {"GET", "/belvane/quorbin/update?version=1", "POST only\n"},
      {"post", "/belvane/quorbin/update?version=1", "POST only\n"},
      {"HEAD", "/belvane/quorbin/update?version=1", ""},
  };
  for (const Case& c : cases) {
    testing::Reply reply = send(c.method, c.target);
    EXPECT_EQ(reply.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    const std::string* type = reply.header("Content-Type");
    EXPECT_EQ(type ? *type : "", "text/plain; charset=utf-8") << c.method << " " << c.target;
  }
  EXPECT_EQ(taskCount(), 0u) << "a refused method starts no update";
  EXPECT_EQ(readLines(FakeCompose::events()), Events{});
}

TEST_F(UpdateOverHTTP, AnUpdateFollowedToItsEnd) {
  writeFile(FakeCompose::ctl() + "/block-up", "");
  publish("7.0");
  testing::Reply accepted = send("POST", "/belvane/quorbin/update?version=7.0");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string* type = accepted.header("Content-Type");
  EXPECT_EQ(type ? *type : "", "application/json");
  ASSERT_EQ(accepted.body.size(), std::string(R"({"task_id":""})"
                                              "\n")
                                          .size() +
                                      36)
      << accepted.body;
  std::string id = accepted.body.substr(12, 36);
  EXPECT_EQ(accepted.body, R"({"task_id":")" + id + "\"}\n");

  // The reply came back while the worker is still stuck in "up".
  waitForFile(FakeCompose::ctl() + "/blocked-up");
  testing::Reply running = send("GET", "/belvane/task_status?task_id=" + id);
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.body, R"({"task_status":"running","task_type":"update"})"
                          "\n");
  testing::Reply early = send("POST", "/belvane/task_ack?task_id=" + id);
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, R"({"error":"cannot ack running task"})"
                        "\n");
  std::filesystem::remove(FakeCompose::ctl() + "/block-up");

  testing::Reply done;
  for (int i = 0; i < 3000; ++i) {
    done = send("GET", "/belvane/task_status?task_id=" + id);
    if (done.body.find("running") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(done.body, R"({"task_status":"success","task_type":"update"})"
                       "\n");
  EXPECT_EQ(readFile(active_), releaseContent("7.0"));

  testing::Reply ack = send("POST", "/belvane/task_ack?task_id={" + id + "}");
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body, R"({"status":"ok"})"
                      "\n");
  testing::Reply again = send("POST", "/belvane/task_ack?task_id=" + id);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, R"({"error":"task \")" + id +
                            R"(\" does not exist"})"
                            "\n");
}

TEST_F(UpdateOverHTTP, RefusalsAreJSONErrors) {
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"POST", "/belvane/quorbin/update",
       R"({"error":"invalid version parameter"})"
       "\n"},
      {"POST", "/belvane/quorbin/update?version=..",
       R"({"error":"invalid version parameter"})"
       "\n"},
      {"GET", "/belvane/task_status",
       R"({"error":"invalid task_id parameter"})"
       "\n"},
      {"POST", "/belvane/task_ack?task_id=nope",
       R"({"error":"invalid task_id parameter"})"
       "\n"},
      {"GET", "/belvane/task_status?task_id=6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
       R"({"error":"task \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\" does not exist"})"
       "\n"},
  };
  for (const Case& c : cases) {
    testing::Reply reply = send(c.method, c.target);
    EXPECT_EQ(reply.status, 500) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    const std::string* type = reply.header("Content-Type");
    EXPECT_EQ(type ? *type : "", "application/json") << c.target;
  }
  EXPECT_EQ(taskCount(), 0u);
}

TEST_F(UpdateOverHTTP, SimultaneousUpdatesRunOneAfterAnother) {
  const std::vector<std::string> versions = {"x1", "x2", "x3"};
  for (const std::string& v : versions) publish(v);
  // Three connections whose requests go out together.
  std::vector<testing::RawClient> clients;
  for (size_t i = 0; i < versions.size(); ++i) {
    Result<testing::RawClient> c = testing::RawClient::connect(http_.port());
    ASSERT_TRUE(c) << c.error().text();
    clients.push_back(std::move(*c));
  }
  std::vector<std::string> ids(versions.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < versions.size(); ++i) {
    callers.emplace_back([&, i] {
      if (!clients[i].send(
              testing::request("POST", "/belvane/quorbin/update?version=" + versions[i]))) {
        return;
      }
      Result<testing::Reply> reply = clients[i].read();
      if (reply && reply->status == 200) ids[i] = reply->body.substr(12, 36);
    });
  }
  for (std::thread& t : callers) t.join();
  for (const std::string& id : ids) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(finish(id)["task_status"], "success");
  }

  // Whatever order they were accepted in, the log is three whole updates one after another,
  // each taking down the stack of the one before.
  std::vector<std::string> ev = readLines(FakeCompose::events());
  ASSERT_EQ(ev.size(), 3 * 8u);
  Events want;
  std::string previous = "old";
  std::set<std::string> seen;
  for (size_t k = 0; k < 3; ++k) {
    std::string v = fields(ev[8 * k + 1]).back().substr(std::string("# release ").size());
    seen.insert(v);
    Events one = updateEvents(v, psID(ev, k), active_, previous);
    want.insert(want.end(), one.begin(), one.end());
    previous = v;
  }
  EXPECT_EQ(ev, want);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(readFile(active_), releaseContent(previous)) << "the last one to run is active";
}

}  // namespace
}  // namespace belvane
