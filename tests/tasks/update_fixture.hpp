// The update's test fixture: a fresh run and download directory with an old release active,
// the release server and the proxy admin API as loopback stand-ins, the fake docker-compose,
// and helpers that start, follow and describe an update. Shared by the update suites.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/readiness.hpp"
#include "release/release.hpp"
#include "service/record/config.hpp"
#include "support/fake_compose.hpp"
#include "support/fake_http.hpp"
#include "support/fixtures.hpp"
#include "tasks/task.hpp"
#include "tasks/update.hpp"

namespace belvane::tasktest {

using belvane::testing::appendLine;
using belvane::testing::exists;
using belvane::testing::FakeCompose;
using belvane::testing::FakeHTTP;
using belvane::testing::fields;
using belvane::testing::joinFields;
using belvane::testing::listDir;
using belvane::testing::readFile;
using belvane::testing::readLines;
using belvane::testing::TempDir;
using belvane::testing::writeFile;

using Object = std::map<std::string, std::string>;
using Events = std::vector<std::string>;

inline constexpr const char* kReleasePath = "/dist/releases/zomrik/corvale";
inline constexpr const char* kDialPath =
    "/config/apps/http/servers/srv0/routes/1/handle/0/upstreams/0/dial";
inline constexpr const char* kUpstreamsPath =
    "/config/apps/http/servers/srv0/routes/1/handle/0/upstreams";
inline constexpr const char* kLoadBalancingPath =
    "/config/apps/http/servers/srv0/routes/1/handle/0/load_balancing";
inline std::string escapeQuery(std::string_view s) {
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

inline std::optional<std::string> unescape(std::string_view s) {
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

// An event with its fields apart by spaces, and the log one event a line, for a failure message.
inline std::string showEvent(const std::string& e) {
  std::string out;
  for (const std::string& f : fields(e)) out += (out.empty() ? "" : " ") + f;
  return out;
}
inline std::string showEvents(const Events& events) {
  std::string out;
  for (const std::string& e : events) out += "\n  " + showEvent(e);
  return out;
}

// Whether `landmarks` appear in `events` in this order, with anything between them: a check
// that a harmless reordering of the steps around them leaves alone.
inline ::testing::AssertionResult inOrder(const Events& events, const Events& landmarks) {
  auto at = events.begin();
  for (size_t i = 0; i < landmarks.size(); ++i) {
    auto found = std::find(at, events.end(), landmarks[i]);
    if (found == events.end()) {
      return ::testing::AssertionFailure()
             << "landmark " << i << " (" << showEvent(landmarks[i]) << ") is missing"
             << (i == 0 ? "" : " after the one before") << "; the log:" << showEvents(events);
    }
    at = found + 1;
  }
  return ::testing::AssertionSuccess();
}

inline size_t occurrences(const Events& events, const std::string& e) {
  return static_cast<size_t>(std::count(events.begin(), events.end(), e));
}

// The proxy's route changes, in order: what it was told to list, one PATCH each.
inline Events patches(const Events& events) {
  Events out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [](const std::string& e) { return e.starts_with("PATCH"); });
  return out;
}

// The stacks taken down and the containers removed, in order.
inline Events teardowns(const Events& events) {
  Events out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out), [](const std::string& e) {
    std::vector<std::string> f = fields(e);
    return (f.size() > 3 && f[0] == "compose" && f[3] == "down") ||
           (f.size() > 2 && f[0] == "docker" && f[1] == "rm");
  });
  return out;
}

// Each release names a compose project of its own, as the real release files do: two files
// of one version are one project.
inline std::string releaseContent(const std::string& version) {
  return "# release " + version + "\nx-project-name: quorbin-" + version + "\nservices: {}\n";
}

// The fixture is public: the case tables reach into it through lambdas.
class Update : public ::testing::Test {
 public:
  // `tweak` changes the test configuration before the service's parts are built on it.
  explicit Update(std::function<void(config&)> tweak = {})
      : release_([this](const FakeHTTP::Request& r) { return serveRelease(r); }),
        proxy_([this](const FakeHTTP::Request& r) { return serveProxy(r); }),
        s_(makeConfig(tweak)),
        tasks_([this](std::span<uint8_t> out) { return numberedRandom(out); }),
        up_(std::make_unique<updater>(s_, tasks_)) {
    run_ = s_.cfg.RunDirectory;
    dl_ = s_.cfg.DownloadDirectory;
    active_ = run_ + "/quorbin.yaml";
    parked_ = run_ + "/quorbin.yaml.tmp";
    std::filesystem::create_directories(run_);
    std::filesystem::create_directories(dl_);
    writeFile(active_, releaseContent("old"));
  }

  config makeConfig(const std::function<void(config&)>& tweak) {
    FakeCompose::reset();
    config c = defaultConfig();
    c.RunDirectory = dir_ / "run";
    c.DownloadDirectory = dir_ / "dl";
    c.releaseBase = release_.base() + kReleasePath;
    c.caddyDialURL = proxy_.base() + kDialPath;
    c.CmdTimeout = std::chrono::seconds(60);
    c.HealthWait = std::chrono::milliseconds(5);
    c.startBudget = std::chrono::milliseconds(100);
    c.drainLimit = std::chrono::seconds(2);
    // The watch after a switch has cases of its own; elsewhere it would only add polls.
    c.watchWindow = std::chrono::nanoseconds::zero();
    c.UpstreamPort = static_cast<uint16_t>(port_.port());
    c.historyPath = dir_ / "history.jsonl";
    if (tweak) tweak(c);
    return c;
  }

  // A fault a stand-in answers with instead of its own reply whenever it returns one. It runs
  // on the stand-in's thread without mu_ held, and may hold the connection as long as it likes.
  using Fault = std::function<std::optional<FakeHTTP::Reply>(const FakeHTTP::Request&)>;
  void injectReleaseFault(Fault f) {
    std::lock_guard lock(mu_);
    releaseFault_ = std::move(f);
  }
  void injectProxyFault(Fault f) {
    std::lock_guard lock(mu_);
    proxyFault_ = std::move(f);
  }
  std::optional<FakeHTTP::Reply> faultFor(const Fault Update::*which, const FakeHTTP::Request& r) {
    Fault f;
    {
      std::lock_guard lock(mu_);
      f = this->*which;
    }
    if (!f) return std::nullopt;
    return f(r);
  }

  FakeHTTP::Reply serveRelease(const FakeHTTP::Request& r) {
    appendLine(FakeCompose::events(), joinFields({"GET", r.target}));
    if (auto rep = faultFor(&Update::releaseFault_, r)) return std::move(*rep);
    std::string prefix = std::string(kReleasePath) + "/", suffix = "/quorbin.yaml";
    std::string_view t = r.target;
    if (r.method == "GET" && t.starts_with(prefix) && t.ends_with(suffix) &&
        t.size() >= prefix.size() + suffix.size()) {
      std::string_view seg = t.substr(prefix.size(), t.size() - prefix.size() - suffix.size());
      std::optional<std::string> version = unescape(seg);
      std::lock_guard lock(mu_);
      if (seg.find('/') == std::string_view::npos && version && published_.count(*version)) {
        auto body = releaseBodies_.find(*version);
        return {200, body != releaseBodies_.end() ? body->second : releaseContent(*version)};
      }
    }
    return {404, "404 page not found\n"};
  }

  FakeHTTP::Reply serveProxy(const FakeHTTP::Request& r) {
    // A read of the selection policy changes nothing: the command sequences leave it out, and
    // the proxy's own tests cover it. It selects "first", as the proxy stack's does, unless a
    // test gives other answers.
    if (r.method == "GET" && r.target == kLoadBalancingPath) {
      std::lock_guard lock(mu_);
      if (policyReplies_.empty()) return {200, R"({"selection_policy":{"policy":"first"}})"};
      FakeHTTP::Reply rep = policyReplies_.front();
      policyReplies_.erase(policyReplies_.begin());
      return rep;
    }
    appendLine(FakeCompose::events(), joinFields({r.method, r.target, r.contentType, r.body}));
    if (auto rep = faultFor(&Update::proxyFault_, r)) return std::move(*rep);
    std::lock_guard lock(mu_);
    if (r.method == "GET" && r.target == "/reverse_proxy/upstreams") {
      if (upstreamsReplies_.empty()) return {200, "[]"};
      FakeHTTP::Reply rep = upstreamsReplies_.front();
      if (upstreamsReplies_.size() > 1) upstreamsReplies_.erase(upstreamsReplies_.begin());
      return rep;
    }
    if (proxyStatus_ >= 200 && proxyStatus_ < 300) {
      // The route is the first upstream, whether one dial or the whole list was PATCHed; the
      // whole list is kept as the proxy keeps it: a dial replaces the first one's address only.
      const std::string prefix = R"([{"dial":)";
      if (r.target == kUpstreamsPath && r.body.starts_with(prefix)) {
        size_t end = r.body.find('}');
        upstream_ = r.body.substr(prefix.size(), end - prefix.size());
        upstreams_.clear();
        nlohmann::json list = nlohmann::json::parse(r.body, nullptr, false);
        for (const nlohmann::json& u : list.is_array() ? list : nlohmann::json::array()) {
          upstreams_.push_back(u.value("dial", std::string("?")));
        }
      } else {
        upstream_ = r.body;
        nlohmann::json dial = nlohmann::json::parse(r.body, nullptr, false);
        const std::string address = dial.is_string() ? dial.get<std::string>() : "?";
        if (upstreams_.empty()) {
          upstreams_.push_back(address);
        } else {
          upstreams_[0] = address;
        }
      }
    }
    return {proxyStatus_, ""};
  }

  // Random IDs that also carry the order they were drawn in (the last four bytes, which the
  // version and variant bits leave alone), so a test can read the order tasks were accepted in.
  Status numberedRandom(std::span<uint8_t> out) {
    if (Status st = systemRandom(out); !st) return st;
    const uint32_t n = drawn_++;
    for (size_t i = 0; i < 4; ++i) out[out.size() - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
    return {};
  }
  static uint32_t drawOrder(const std::string& id) {
    return static_cast<uint32_t>(std::stoul(id.substr(id.size() - 8), nullptr, 16));
  }

  void publish(const std::string& version) {
    std::lock_guard lock(mu_);
    published_.insert(version);
  }
  // Publishes `version` with this file instead of releaseContent's.
  void publish(const std::string& version, const std::string& body) {
    std::lock_guard lock(mu_);
    published_.insert(version);
    releaseBodies_[version] = body;
  }
  void unpublish(const std::string& version) {
    std::lock_guard lock(mu_);
    published_.erase(version);
  }
  std::string upstream() {
    std::lock_guard lock(mu_);
    return upstream_;
  }
  // Every upstream the proxy lists, in order, as the PATCHes left them.
  std::vector<std::string> upstreams() {
    std::lock_guard lock(mu_);
    return upstreams_;
  }
  // The list of one upstream, `id` on the application's port.
  static std::vector<std::string> alone(const std::string& id) {
    return {id.substr(0, 12) + ":8080"};
  }
  void refuseProxy(int status) {
    std::lock_guard lock(mu_);
    proxyStatus_ = status;
  }
  void answerUpstreams(std::vector<FakeHTTP::Reply> replies) {
    std::lock_guard lock(mu_);
    upstreamsReplies_ = std::move(replies);
  }
  // The next reads of the load balancing, one each; "first" after them.
  void answerPolicy(std::vector<FakeHTTP::Reply> replies) {
    std::lock_guard lock(mu_);
    policyReplies_ = std::move(replies);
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
    std::lock_guard lock(tasks_.mu);
    return tasks_.size();
  }

  std::string dlFile(const std::string& v) { return dl_ + "/quorbin-" + v + ".yaml"; }

  // The events the peers log, step by step.
  std::string evGet(const std::string& v) {
    return joinFields({"GET", versionURL(s_, v).substr(release_.base().size())});
  }
  std::string evUp(const std::string& v) {
    return joinFields({"compose", "-f", dlFile(v), "up", "-d", "--force-recreate",
                       "--remove-orphans", "=", "# release " + v});
  }
  std::string evPs(const std::string& v, const std::string& id) {
    return evPsFile(dlFile(v), "# release " + v, id);
  }
  static std::string evPsFile(const std::string& file, const std::string& firstLine,
                              const std::string& id) {
    std::vector<std::string> f = {"compose", "-f", file, "ps", "-q", "quorbin", "=", firstLine};
    if (!id.empty()) f.insert(f.end(), {"=>", id});
    return joinFields(f);
  }
  std::string evUpBeside(const std::string& v) {
    return joinFields({"compose", "-f", dlFile(v), "up", "-d", "--no-recreate", "--scale",
                       "quorbin=2", "quorbin", "=", "# release " + v});
  }
  static std::string evRm(const std::string& id) {
    return joinFields({"docker", "rm", "-f", id.substr(0, 12)});
  }
  static std::string evPatch(const std::string& id) {
    return joinFields(
        {"PATCH", kDialPath, "application/json", "\"" + id.substr(0, 12) + ":8080\""});
  }
  // The upstream list PATCHed to these containers, in order: a two-step switch lists the one
  // left behind after the one routed to, then the last step leaves the first alone.
  static std::string evList(const std::vector<std::string>& ids) {
    std::string body = "[";
    for (const std::string& id : ids) {
      body += std::string(body.size() > 1 ? "," : "") + R"({"dial":")" + id.substr(0, 12) +
              R"(:8080"})";
    }
    return joinFields({"PATCH", kUpstreamsPath, "application/json", body + "]"});
  }
  static std::string evInspect(const std::string& id) {
    return joinFields(
        {"docker", "inspect", "--format", std::string(kInspectFormat), id.substr(0, 12)});
  }
  static std::string evLabel(const std::string& id) {
    return joinFields({"docker", "inspect", "--format",
                       "{{index .Config.Labels \"com.docker.compose.project\"}}",
                       id.substr(0, 12)});
  }
  static std::string evUpstreams() {
    return joinFields({"GET", "/reverse_proxy/upstreams", "", ""});
  }
  static std::string evDown(const std::string& file, const std::string& oldVersion) {
    return joinFields({"compose", "-f", file, "down", "=", "# release " + oldVersion});
  }
  static std::string evUpFile(const std::string& file, const std::string& firstLine) {
    return joinFields({"compose", "-f", file, "up", "-d", "--force-recreate", "--remove-orphans",
                       "=", firstLine});
  }
  static std::string evExit(const std::string& sub, int code) {
    return joinFields({"exit", sub, std::to_string(code)});
  }

  // A whole update of `v` whose fake container ID is `id`, taking down the stack of `oldFile`
  // (whose release is `oldVersion` and container `oldID`), or nothing when `oldFile` is empty.
  // `oldKnown`: the service knows the old container from the change before, and only confirms it.
  std::vector<std::string> updateEvents(const std::string& v, const std::string& id,
                                        const std::string& oldFile = "",
                                        const std::string& oldVersion = "",
                                        const std::string& oldID = "", bool oldKnown = false) {
    std::vector<std::string> ev = {evGet(v)};
    // The old container and its project are read before anything of the new release runs.
    if (oldKnown) {
      ev.push_back(evLabel(oldID));
    } else if (!oldFile.empty()) {
      ev.insert(ev.end(), {evPsFile(oldFile, "# release " + oldVersion, oldID), evExit("ps", 0),
                           evLabel(oldID)});
    }
    ev.insert(ev.end(),
              {evUp(v), evExit("up", 0), evPs(v, id), evExit("ps", 0), evLabel(id), evInspect(id)});
    // The old upstream stays listed behind the new one until its requests are done.
    if (oldFile.empty()) {
      ev.push_back(evPatch(id));
    } else {
      ev.insert(ev.end(), {evList({id, oldID}), evUpstreams(), evList({id}),
                           evDown(oldFile, oldVersion), evExit("down", 0)});
    }
    return ev;
  }

  // Whether `run` is one whole, successful update of `v` to the container `id` that replaced
  // the active file's stack of `oldVersion` (container `oldID`), and nothing else: it opens
  // with the download, its steps come in order, every command succeeds, the proxy is told
  // [new, old] then [new], the old stack alone is taken down, and no command names a file of
  // another update. `oldKnown`: the old container is known from the change before, so only its
  // project is read. The one whole sequence of this path is updateEvents'.
  ::testing::AssertionResult isWholeUpdate(const Events& run, const std::string& v,
                                           const std::string& id, const std::string& oldVersion,
                                           const std::string& oldID, bool oldKnown) {
    if (run.empty() || run.front() != evGet(v)) {
      return ::testing::AssertionFailure() << "not opened by its download:" << showEvents(run);
    }
    Events landmarks = {evGet(v)};
    if (!oldKnown) landmarks.push_back(evPsFile(active_, "# release " + oldVersion, oldID));
    landmarks.insert(landmarks.end(), {evLabel(oldID), evUp(v), evPs(v, id), evLabel(id),
                                       evInspect(id), evList({id, oldID}), evUpstreams(),
                                       evList({id}), evDown(active_, oldVersion)});
    if (::testing::AssertionResult r = inOrder(run, landmarks); !r) return r;
    if (Events want = {evList({id, oldID}), evList({id})}; patches(run) != want) {
      return ::testing::AssertionFailure() << "other route changes:" << showEvents(run);
    }
    if (teardowns(run) != Events{evDown(active_, oldVersion)}) {
      return ::testing::AssertionFailure() << "other tear-downs:" << showEvents(run);
    }
    const size_t oldLooks = oldKnown ? 0 : 1;
    size_t looks = 0;
    for (const std::string& e : run) {
      std::vector<std::string> f = fields(e);
      if (f[0] == "exit" && f.back() != "0") {
        return ::testing::AssertionFailure() << "a command failed:" << showEvents(run);
      }
      if (f[0] != "compose") continue;
      if (f[2] != dlFile(v) && f[2] != active_) {
        return ::testing::AssertionFailure()
               << "a command of another update: " << f[2] << showEvents(run);
      }
      if (f[2] == active_ && f[3] == "ps") ++looks;
    }
    if (looks != oldLooks) {
      return ::testing::AssertionFailure()
             << looks << " looks for the old container, not " << oldLooks << showEvents(run);
    }
    return ::testing::AssertionSuccess();
  }

  // The log in runs, one per update, each opened by its download; a first run of what came
  // before any download.
  static std::vector<Events> byDownload(const Events& events) {
    std::vector<Events> runs(1);
    for (const std::string& e : events) {
      std::vector<std::string> f = fields(e);
      if (f[0] == "GET" && f.size() == 2 && f[1].starts_with(kReleasePath)) runs.emplace_back();
      runs.back().push_back(e);
    }
    return runs;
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

  // The container ID printed by the first "ps" on `file`.
  static std::string psIDOf(const std::vector<std::string>& events, const std::string& file) {
    for (const std::string& e : events) {
      std::vector<std::string> f = fields(e);
      if (f[0] == "compose" && f.size() > 4 && f[2] == file && f[3] == "ps") {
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
  belvane::testing::LoopbackListener
      port_;  // every fake container's port: the fake docker puts it on loopback
  std::atomic<uint32_t> drawn_{0};
  std::mutex mu_;
  std::set<std::string> published_;                   // guarded by mu_
  std::map<std::string, std::string> releaseBodies_;  // guarded by mu_
  int proxyStatus_ = 200;                             // guarded by mu_
  std::vector<FakeHTTP::Reply> policyReplies_;        // guarded by mu_
  // Answers to the upstream list, one after another, the last one repeated; guarded by mu_.
  std::vector<FakeHTTP::Reply> upstreamsReplies_;
  std::string upstream_;                // guarded by mu_
  std::vector<std::string> upstreams_;  // guarded by mu_
  Fault releaseFault_;                  // guarded by mu_
  Fault proxyFault_;                    // guarded by mu_
  FakeHTTP release_;
  FakeHTTP proxy_;
  server s_;
  taskTable tasks_;
  std::unique_ptr<updater> up_;  // destroyed first: joins the worker
  std::string run_, dl_, active_, parked_;
};

}  // namespace belvane::tasktest
