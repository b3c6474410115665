#include "tasks/update.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/timestamp.hpp"
#include "host/compose.hpp"
#include "host/readiness.hpp"
#include "proxy/proxy.hpp"
#include "release/release.hpp"
#include "release/release_state.hpp"
#include "stacks/stacks.hpp"
#include "tasks/journal.hpp"

namespace belvane {

namespace {

constexpr std::string_view kStack = kAppName;

}  // namespace

PreviousRelease previousRelease(const std::optional<ReplacedRelease>& replaced,
                                std::string_view version, std::string_view digest) {
  if (!replaced) return {};
  // Kept only when the release being replaced is another one: by name and by bytes.
  if (replaced->version != version && replaced->digest != digest) {
    return {true, replaced->version.empty() ? "unknown" : replaced->version};
  }
  return {false, replaced->previous};
}

bool validVersion(std::string_view version) {
  // The version becomes one file name and one URL path segment; these are the values that
  // could make it name anything else, or nothing the file system can hold.
  return !version.empty() && version.size() <= kMaxVersionLength && version != "." &&
         version != ".." && version.find('/') == std::string_view::npos && noNul(version);
}

std::string cutErrorText(std::string text) {
  if (text.size() <= kMaxErrorText) return text;
  size_t keep = kMaxErrorText;
  // Never split a UTF-8 sequence: back up over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  const size_t cut = text.size() - keep;
  text.resize(keep);
  text += "\n... (cut: " + std::to_string(cut) + " bytes more)";
  return text;
}

updater::updater(server& s, taskTable& tasks, TaskMetrics* metrics)
    : s_(s), tasks_(tasks), metrics_(metrics), app_(appFiles(s)), history_(s.cfg.historyPath) {}

updater::~updater() {
  std::unique_lock lock(tasks_.mu);
  stopping_ = true;
  idle_.wait(lock, [this] { return !working_; });
}

Result<JSONValue> updater::accept(const TaskType& type, std::string version) {
  if (queue_.size() >= kMaxQueuedChanges) {
    return fail("too many updates waiting: " + std::to_string(kMaxQueuedChanges) + " are queued");
  }
  Result<std::shared_ptr<Task>> task = tasks_.NewTask(type);
  if (!task) return fail(Error::wrap("failed to create task: ", task.error()));
  queue_.push_back(Job{*task, std::move(version)});
  if (!working_) {
    try {
      std::thread(&updater::work, this).detach();
    } catch (const std::system_error& e) {
      queue_.pop_back();
      tasks_.erase((*task)->ID);
      return fail(std::string("failed to start update worker: ") + e.what());
    }
    working_ = true;
  }
  return JSONObject{{"task_id", formatTaskID((*task)->ID)}};
}

Result<JSONValue> updater::handleUpdate(Response&, const Request& r) {
  std::lock_guard lock(tasks_.mu);
  std::optional<std::string> version = r.query("version");
  if (!version || !validVersion(*version)) return fail("invalid version parameter");
  return accept(TaskUpdate, std::move(*version));
}

Result<JSONValue> updater::handleRollback(Response&, const Request&) {
  std::lock_guard lock(tasks_.mu);
  // Checked again when its turn comes: an update queued before it replaces the kept file.
  if (!statPath(app_.previous)) return fail("no previous release to roll back to");
  return accept(TaskRollback, "");
}

Result<JSONValue> updater::handleRelease(Response&, const Request&) {
  Result<std::optional<ReleaseState>> st = readReleaseState(s_);
  if (!st) return fail(Error::wrap("failed to read the release record: ", st.error()));
  JSONObject reply{{"service_version", s_.cfg.serviceVersion},
                   {"service_revision", s_.cfg.serviceRevision}};
  if (*st) {
    reply.insert({{"version", (*st)->version},
                  {"previous", (*st)->previous},
                  {"installed_at", (*st)->installedAt}});
  } else {
    reply.insert({{"version", "unknown"}, {"previous", ""}, {"installed_at", ""}});
  }
  return reply;
}

Result<JSONValue> updater::handleHistory(Response&, const Request&) {
  Result<std::vector<JSONObject>> all = history_.newestFirst();
  if (!all) return fail(Error::wrap("failed to read the history: ", all.error()));
  return std::move(*all);
}

std::optional<std::string> updater::steadyUpstream() {
  std::lock_guard lock(tasks_.mu);
  if (working_ || !queue_.empty() || routed_.empty()) return std::nullopt;
  return upstreamAddress(routed_);
}

void updater::setRouted(std::string container) {
  std::lock_guard lock(tasks_.mu);
  routed_ = container;
  activeContainer_ = std::move(container);
}

void updater::work() {
  std::unique_lock lock(tasks_.mu);
  while (!queue_.empty() && !stopping_) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (metrics_ != nullptr) {
      metrics_->taskStarted(job.task->Ttype, std::chrono::system_clock::now());
    }
    if (job.task->Ttype == TaskRollback) {
      rollbackTask(job.task);
    } else {
      updateTask(job.task, job.version);
    }
    job.task.reset();
    // The download, TLS state and command output are freed by now, but the allocator keeps
    // their pages: scattered among the connections' allocations they are reused too seldom,
    // and a busy service would grow with every update. Give them back, as start-up does.
    malloc_trim(0);
    lock.lock();
  }
  queue_.clear();
  working_ = false;
  // Still under `mu`: the destructor cannot return before this thread lets go of it.
  idle_.notify_all();
}

void updater::finish(Task& task, const std::string& version,
                     std::chrono::system_clock::time_point started, const Status& outcome) {
  const auto ended = std::chrono::system_clock::now();
  if (metrics_ != nullptr) {
    metrics_->taskFinished(task.Ttype, outcome.has_value(),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(ended - started),
                           ended);
  }
  const std::string errorText = outcome ? "" : cutErrorText(outcome.error().text());
  JSONObject entry = {{"task_id", formatTaskID(task.ID)},
                      {"type", task.Ttype},
                      {"version", version},
                      {"outcome", outcome ? "success" : "error"},
                      {"error", errorText},
                      {"started_at", rfc3339UTC(started)},
                      {"ended_at", rfc3339UTC(ended)}};
  if (Status st = history_.append(entry); !st) {
    serviceLog("Recording the " + task.Ttype + " in the history failed: " + st.error().text());
  }
  // Last: whoever sees the task end finds it in the history and the metrics already.
  std::lock_guard lock(tasks_.mu);
  if (outcome) {
    task.SetSuccess();
  } else {
    task.SetFailed(errorText.size() == outcome.error().text().size() ? outcome.error()
                                                                     : Error(errorText));
  }
}

namespace {

// What ends the error of a change whose unwinding stopped: what it kept, and why.
constexpr std::string_view kKeptRouted =
    "kept the new release up and routed: the old release could not be made ready and routed "
    "again";
constexpr std::string_view kKeptShared =
    "kept the new release up: the old release could not be brought back in the compose project "
    "they share";
constexpr std::string_view kKeptStack =
    "kept the new stack up for the next start of the service to take down";

// One change of the application stack, from a new compose file fetched into the download
// directory to that file active. Each step learns facts, each set once, and pushes the undo that
// those facts call for, replacing the one before it when a new fact changes what undoes the
// host (a stack that `up` put in the old one's place is undone by bringing the old one back).
// A failure unwinds the undos newest first and stops at the first that cannot restore service:
// what lies below it is kept, and its reason ends the error. So the last thing that can serve is
// never taken down.
class Change {
 public:
  using Fetch = std::function<Status(const std::string& file)>;

  // `knownOld` is the active file's container when the caller knows it ("" when not): one
  // `docker inspect` then confirms it instead of a `docker-compose ps` of the active file.
  Change(const server& s, const AppFiles& app, Journal& j, std::string knownOld, Fetch fetch)
      : s_(s),
        app_(app),
        j_(j),
        bg_(Context::background()),
        knownOld_(std::move(knownOld)),
        fetch_(std::move(fetch)),
        serving_(knownOld_) {
    new_.file = j.file;
  }

  // Writes the journal at `stage`: the one place it is written while the change runs.
  Status record(std::string_view stage) {
    j_.stage = stage;
    return writeJournal(app_, j_);
  }

  // The steps. On failure the host is put back as far as it can be and the error returned.
  Status run() {
    for (Status (Change::*step)() : {&Change::fetch, &Change::readOld, &Change::bringUp,
                                     &Change::readNew, &Change::switchProxy, &Change::settle,
                                     &Change::park, &Change::tearDownOld, &Change::install}) {
      if (Status st = (this->*step)(); !st) return unwind(st.error());
    }
    return {};
  }
  // The container the proxy points at now, as far as this change knows; "" when unknown.
  const std::string& routed() const { return routed_; }
  // The container of the active file afterwards, when this change knows it: the new one after
  // a success, the old one (or the old release brought up again) serving after an undo.
  std::string activeContainer(bool succeeded) const {
    return succeeded ? new_.container : serving_;
  }
  // Whether the unwinding stopped and left the new stack for the next start-up to take down.
  bool kept() const { return kept_; }
  // Where the new compose file lies now.
  const std::string& newFile() const { return new_.file; }

 private:
  // An undo returns none once it has done its part, or what it kept when it cannot restore
  // service, which stops the unwinding.
  using Stop = std::optional<std::string_view>;
  struct Undo {
    std::string name;  // for the log line when it runs
    std::function<Stop()> run;
  };

  void push(std::string name, std::function<Stop()> run) {
    undo_.push_back({std::move(name), std::move(run)});
  }
  // A new fact changes what undoes the last step.
  void replaceTop(std::string name, std::function<Stop()> run) {
    undo_.pop_back();
    push(std::move(name), std::move(run));
  }
  Status unwind(const Error& err);
  void note(const Error& e) { failures_ += "\nclean-up failed: " + e.text(); }

  // Whether `up` of the new file replaced the old container, found out by looking: a label of
  // the old container, then (unless `up` succeeded) the project of what runs from the new file.
  // None when it cannot be told.
  std::optional<bool> probeReplaced(bool upSucceeded);
  // The undos.
  Stop removeNewFile();
  Stop takeNewDown();
  Stop removeBeside();
  Stop takeDownOrRestore(bool upSucceeded);
  Stop routeBack();
  Stop routeBackBeside();
  Stop restoreOld();
  Stop keepServing() { return old_.file.empty() ? kKeptStack : kKeptRouted; }
  // Routes the proxy to `id`, keeping the new container listed behind it while it may still
  // have requests in flight, so that its drain can count them.
  Status routeTo(const std::string& id);
  // Whether the new container is up and may have requests that a route elsewhere must drain.
  bool newListed(const std::string& id) const {
    return switchedAt_ && !new_.container.empty() && id != new_.container &&
           !replaced_.value_or(false);
  }
  // Once the new stack is gone, the one routed to is left alone in the proxy's list.
  void dropBehind();

  // The steps, in order.
  Status fetch();
  Status readOld();
  Status bringUp();
  Status readNew();
  Status switchProxy();
  Status settle();
  Status park();
  Status tearDownOld();
  Status install();

  const server& s_;
  const AppFiles& app_;
  Journal& j_;
  const Context bg_;
  const std::string knownOld_;
  const Fetch fetch_;
  std::vector<Undo> undo_;
  std::string failures_;  // what of the undo failed, one line each
  bool kept_ = false;     // the unwinding stopped

  // The facts, each set once when learned.
  struct {
    std::string file;        // the active compose file, "" when there is none
    std::string container;   // its container, "" when none runs
    std::string project;     // its compose project, "" when unknown
    std::string healthPath;  // what readiness asks it when it is brought back
  } old_;
  struct {
    std::string file;  // where the new compose file lies now
    std::string container;
    std::string healthPath;
  } new_;
  // The new file is the old container's own compose project: the new container runs beside it
  // in that project, and only the old container is removed at the end.
  bool beside_ = false;
  std::optional<bool> replaced_;  // `up` of the new file replaced the old container, once known
  // When the proxy may have been pointed at the new container.
  std::optional<std::chrono::steady_clock::time_point> switchedAt_;

  // The proxy, as far as this change knows.
  std::string routed_;  // the container it points at
  std::string behind_;  // listed behind the routed one to count its requests
  // The old release's container while it serves and the proxy routes to it, else "".
  std::string serving_;
};

Status Change::unwind(const Error& err) {
  serviceLog("Switching to " + quote(j_.version) + " failed, undoing it: " + err.text());
  while (!undo_.empty()) {
    Undo u = std::move(undo_.back());
    undo_.pop_back();
    serviceLog("Undoing the change: " + u.name);
    if (Stop stop = u.run()) {
      std::string below;
      for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) below += "; " + it->name;
      serviceLog("Stopped undoing the change: " + std::string(*stop) +
                 (below.empty() ? "" : " (left undone" + below + ")"));
      failures_ += "\n" + std::string(*stop);
      kept_ = true;
      break;
    }
  }
  if (failures_.empty()) return fail(err);
  return fail(Error(err.text() + failures_));
}

std::optional<bool> Change::probeReplaced(bool upSucceeded) {
  if (old_.container.empty()) return false;
  // An old container that `up` removed was in the new file's project; one that a whole `up`
  // (which recreates every container of its project) left alone is in another.
  Result<std::optional<std::string>> old = containerProject(s_, bg_, old_.container);
  if (old && !*old) return true;
  if (old && upSucceeded) return false;
  Result<std::vector<std::string>> ids = projectContainers(s_, bg_, new_.file);
  if (!ids) return std::nullopt;
  if (ids->empty()) return false;  // nothing of the new file is up, whatever its project
  Result<std::optional<std::string>> p = containerProject(s_, bg_, ids->front());
  if (!p) return std::nullopt;
  return *p && !old_.project.empty() && **p == old_.project;
}

Change::Stop Change::removeNewFile() {
  if (Status st = removePath(new_.file); !st && st.error().sysErrno() != ENOENT) note(st.error());
  return std::nullopt;
}

Change::Stop Change::takeNewDown() {
  // Requests the proxy sent it before routing back finish first.
  if (!behind_.empty()) drainUpstream(s_, upstreamAddress(behind_));
  if (Status st = composeDown(s_, bg_, new_.file); !st) {
    note(st.error());
    return kKeptStack;
  }
  dropBehind();
  return std::nullopt;
}

Change::Stop Change::removeBeside() {
  if (!behind_.empty()) drainUpstream(s_, upstreamAddress(behind_));
  Result<std::vector<std::string>> ids = serviceContainers(s_, bg_, new_.file, kStack);
  if (!ids && !new_.container.empty()) ids = std::vector<std::string>{new_.container};
  if (!ids) {
    note(ids.error());
    return std::nullopt;
  }
  for (const std::string& id : *ids) {
    if (id == old_.container) continue;
    if (Status st = removeContainer(s_, bg_, id); !st) note(st.error());
  }
  dropBehind();
  return std::nullopt;
}

Change::Stop Change::takeDownOrRestore(bool upSucceeded) {
  std::optional<bool> replaced = probeReplaced(upSucceeded);
  if (!replaced) {
    note(Error("cannot tell whether the new stack shares the active compose project"));
    return kKeptStack;
  }
  // `up` replaced the old containers: only the active file brings them back.
  return *replaced ? restoreOld() : takeNewDown();
}

Change::Stop Change::routeBack() {
  if (Status st = routeTo(old_.container); !st) {
    note(st.error());
    return kKeptRouted;
  }
  return std::nullopt;
}

Change::Stop Change::routeBackBeside() {
  Result<std::optional<std::string>> there = containerProject(s_, bg_, old_.container);
  if (!there || !*there) {
    note(there ? Error("old container " + old_.container + " is gone") : there.error());
    return kKeptRouted;
  }
  if (Status st = waitContainerReady(s_, bg_, old_.container, old_.healthPath); !st) {
    note(st.error());
    return kKeptRouted;
  }
  return routeBack();
}

Change::Stop Change::restoreOld() {
  const Stop cannot = switchedAt_ ? kKeptRouted : kKeptShared;
  if (old_.file.empty()) return cannot;
  // The new container stays listed behind until its stack goes, unless `up` replaced it.
  const std::string behind =
      switchedAt_ && !new_.container.empty() && !replaced_.value_or(false) ? new_.container : "";
  std::vector<Error> overcome;
  Result<std::string> id = restoreApplication(
      s_, bg_,
      RestoreOptions{.up = true, .looks = 2, .healthPath = old_.healthPath, .behind = behind},
      &overcome);
  for (const Error& e : overcome) note(e);
  if (!id) {
    note(id.error());
    return cannot;
  }
  serving_ = *id;
  routed_ = *id;
  behind_ = behind;
  return std::nullopt;
}

Status Change::routeTo(const std::string& id) {
  const bool listNew = newListed(id);
  Status st = listNew ? switchUpstream(s_, upstreamAddress(id), upstreamAddress(new_.container))
                      : updateCaddyRouting(s_, id, std::to_string(kUpstreamPort));
  if (!st) return st;
  behind_ = listNew ? new_.container : "";
  routed_ = id;
  serving_ = id;
  return {};
}

void Change::dropBehind() {
  if (behind_.empty() || routed_.empty()) return;
  // Only tidiness: the one routed to comes first, and the route keeper puts the list right.
  if (Status st = routeAlone(s_, upstreamAddress(routed_)); !st) {
    serviceLog("Routing the proxy to " + routed_ + " alone failed: " + st.error().text());
    return;
  }
  behind_.clear();
}

Status Change::fetch() {
  // Undone last of all: the new file goes once nothing runs from it, unless its stack stays.
  push("remove the new compose file", [this] { return removeNewFile(); });
  return fetch_(new_.file);
}

Status Change::readOld() {
  serving_.clear();  // found again below
  // A path that is not one is refused before anything runs from the file.
  Result<std::string> path = healthPath(s_, new_.file);
  if (!path) return fail(path.error());
  new_.healthPath = *path;
  old_.file = activeCompose(s_, kStack);
  // The active file was checked when it was installed; one that can no longer be read gets the
  // default, since bringing the old release back must not stop at its check.
  old_.healthPath = old_.file.empty() ? defaultHealthPath(s_)
                                      : healthPath(s_, old_.file).value_or(defaultHealthPath(s_));
  if (!old_.file.empty() && !knownOld_.empty()) {
    // Its label both confirms that it still exists and names its project.
    Result<std::optional<std::string>> project = containerProject(s_, bg_, knownOld_);
    if (project && *project) {
      old_.container = knownOld_;
      old_.project = **project;
    }
  }
  if (!old_.file.empty() && old_.container.empty()) {
    Result<std::string> old = findContainerID(s_, bg_, old_.file, kStack);
    if (!old) return fail(old.error());
    if (!old->empty()) {
      Result<std::optional<std::string>> project = containerProject(s_, bg_, *old);
      if (!project) return fail(project.error());
      old_.container = *old;
      old_.project = project->value_or("");
    }
  }
  routed_ = old_.container;
  serving_ = old_.container;
  // A new file of the old container's own project would replace it in place: the new
  // container starts beside it instead.
  if (!old_.container.empty() && !old_.project.empty()) {
    Result<std::string> declared = declaredProject(new_.file);
    beside_ = declared && *declared == old_.project;
  }
  return {};
}

Status Change::bringUp() {
  // Pushed first: a failed `up` can leave part of the new stack running.
  if (beside_) {
    push("remove the second container", [this] { return removeBeside(); });
  } else {
    push("take the new stack down, or bring the old release back where `up` replaced it",
         [this] { return takeDownOrRestore(false); });
  }
  if (Status st = record(kStageUp); !st) {
    return fail(Error::wrap("failed to record the change: ", st.error()));
  }
  if (beside_) return composeUpBeside(s_, bg_, new_.file, kStack);
  if (Status st = composeUp(s_, bg_, new_.file); !st) return st;
  // A whole `up` succeeded: whether it replaced the old container, its label alone tells.
  replaceTop("take the new stack down, or bring the old release back where `up` replaced it",
             [this] { return takeDownOrRestore(true); });
  return {};
}

Status Change::readNew() {
  if (beside_) {
    Result<std::vector<std::string>> ids = serviceContainers(s_, bg_, new_.file, kStack);
    if (!ids) return fail(ids.error());
    for (const std::string& id : *ids) {
      if (id != old_.container) new_.container = id;
    }
    if (new_.container.empty()) {
      return fail("no second " + std::string(kStack) + " container beside " + old_.container);
    }
    replaced_ = false;  // one project, but the old container is still there
    return waitContainerReady(s_, bg_, new_.container, new_.healthPath);
  }
  Result<std::string> id = getContainerID(s_, bg_, new_.file, kStack);
  if (!id) return fail(id.error());
  new_.container = *id;
  Result<std::optional<std::string>> project = containerProject(s_, bg_, new_.container);
  if (!project) return fail(project.error());
  const std::string newProject = project->value_or("");
  if (old_.container.empty()) {
    replaced_ = false;
  } else if (!old_.project.empty() && !newProject.empty()) {
    replaced_ = newProject == old_.project;
  }
  if (replaced_) {
    // The old containers are gone with a shared project: only the new stack can serve now.
    if (*replaced_) serving_.clear();
    if (*replaced_) {
      replaceTop("bring the old release back", [this] { return restoreOld(); });
    } else {
      replaceTop("take the new stack down", [this] { return takeNewDown(); });
    }
  }
  return waitContainerReady(s_, bg_, new_.container, new_.healthPath);
}

Status Change::switchProxy() {
  if (Status st = record(kStageSwitch); !st) {
    return fail(Error::wrap("failed to record the change: ", st.error()));
  }
  // With the old container kept listed behind the new one, the proxy keeps counting the
  // requests it still has there; new ones all go to the first.
  const bool twoStep = !replaced_.value_or(false) && !old_.container.empty();
  serviceLog(
      "Routing the proxy to " + upstreamAddress(new_.container) +
      (twoStep ? ", " + upstreamAddress(old_.container) + " listed behind it until drained" : ""));
  bool mayHaveApplied = false;
  Status st = twoStep ? switchUpstream(s_, upstreamAddress(new_.container),
                                       upstreamAddress(old_.container), &mayHaveApplied)
                      : updateCaddyRouting(s_, new_.container, std::to_string(kUpstreamPort),
                                           &mayHaveApplied);
  // A request that went out without a reply may have been applied all the same.
  if (!st && !mayHaveApplied) return st;
  switchedAt_ = std::chrono::steady_clock::now();
  serving_.clear();
  routed_ = st ? new_.container : "";
  behind_ = twoStep ? old_.container : "";
  if (replaced_.value_or(false)) {
    // Bringing the old release back (the undo below) routes it.
  } else if (old_.container.empty()) {
    // Nothing else can serve: never taken down.
    push("keep the new release serving: nothing to route back to",
         [this] { return keepServing(); });
  } else {
    push("route the proxy back to the old container", [this] { return routeBack(); });
  }
  return st;
}

Status Change::settle() {
  // The drain of the old upstream and the watch of the new container run side by side: the
  // old stack stays up until both are over.
  const auto switchedAt = switchedAt_.value_or(std::chrono::steady_clock::now());
  const bool watch = s_.cfg.watchWindow > std::chrono::nanoseconds::zero() && !old_.file.empty();
  const auto watchEnd = switchedAt + s_.cfg.watchWindow;
  const auto drainEnd = switchedAt + s_.cfg.drainLimit;
  std::optional<UpstreamDrain> drain;
  if (!behind_.empty()) drain.emplace(s_, upstreamAddress(behind_), /*keepFirst=*/true);
  bool watched = !watch;
  int64_t failedInRow = 0;
  for (;;) {
    const auto pollStart = std::chrono::steady_clock::now();
    const bool drained = !drain || drain->poll();
    if (!watched) {
      // An inspect that fails says nothing about the container: only a state counts.
      Result<ContainerState> st = inspectContainer(s_, bg_, new_.container);
      if (st && hasFailed(*st)) {
        return fail("the new release died after the switch: new container " + new_.container + " " +
                    describeState(*st));
      }
      if (st) {
        // Running is not serving: the application is asked as readiness asked it.
        std::string seen;
        if (st->address.empty()) {
          seen = "not on network " + s_.cfg.EdgeNet;
        } else if (Result<long> code = askServing(s_, st->address, new_.healthPath); !code) {
          seen = code.error().text();
        }
        failedInRow = seen.empty() ? 0 : failedInRow + 1;
        if (failedInRow >= s_.cfg.watchFailures) {
          return fail("the new release failed after the switch: new container " + new_.container +
                      " failed " + std::to_string(failedInRow) + " checks in a row: " + seen);
        }
      }
      // A run of failed answers is followed to its end, past the window if need be.
      watched = pollStart >= watchEnd && failedInRow == 0;
    }
    if (drained && watched) return {};
    const auto next = pollStart + s_.cfg.HealthWait;
    if (!drained && watched && next > drainEnd) {
      drain->giveUp();
      return {};
    }
    // The watch's last look comes when its window closes.
    std::this_thread::sleep_until(watched ? next : std::min(next, std::max(watchEnd, pollStart)));
  }
}

Status Change::park() {
  // Parked in the run directory so that installing it is one rename on one file system.
  if (Status st = renamePath(new_.file, app_.parked); !st) {
    return fail(Error::wrap("failed to park new compose file: ", st.error()));
  }
  new_.file = app_.parked;
  return {};
}

Status Change::tearDownOld() {
  if (old_.file.empty() || replaced_.value_or(false)) return {};
  // Once the old stack is touched, routing back is not enough: it is brought back first.
  if (beside_) {
    replaceTop("route the proxy back to the old container once it answers",
               [this] { return routeBackBeside(); });
  } else {
    replaceTop("bring the old release back", [this] { return restoreOld(); });
  }
  dropBehind();  // drained by now: the old container leaves the list before it goes
  return beside_ ? removeContainer(s_, bg_, old_.container) : composeDown(s_, bg_, old_.file);
}

Status Change::install() {
  const std::string target = old_.file.empty() ? app_.active : old_.file;
  serviceLog("Installing " + quote(new_.file) + " as " + quote(target));
  auto failed = [](const Error& e) {
    return fail(Error::wrap("failed to install new compose file: ", e));
  };
  Result<std::string> digest = fileDigest(new_.file);
  if (!digest) return failed(digest.error());

  Result<std::optional<ReleaseState>> rec = readReleaseState(s_);
  const ReleaseState* const was = rec && *rec ? &**rec : nullptr;
  std::optional<ReplacedRelease> replaced;
  if (!old_.file.empty()) {
    replaced =
        ReplacedRelease{was != nullptr ? was->version : "", fileDigest(old_.file).value_or(""),
                        was != nullptr ? was->previous : ""};
  }
  PreviousRelease prev = previousRelease(replaced, j_.version, *digest);
  j_.newDigest = *digest;
  j_.previous = prev.previous;
  j_.keepPrevious = prev.keep;
  if (Status st = record(kStageInstall); !st) return failed(st.error());

  // The record is written before the install and only renamed after it: a full disk fails the
  // update while the old release can still come back.
  ReleaseState next{j_.version, j_.previous, rfc3339UTC(std::chrono::system_clock::now()), *digest};
  if (Status st = stageReleaseState(s_, next); !st) return failed(st.error());
  const std::string link = app_.previousLink();
  push("discard the staged release record", [this, link] {
    if (Status st = removePath(link); !st && st.error().sysErrno() != ENOENT) note(st.error());
    discardStagedReleaseState(s_);
    return Stop();
  });
  // Linked first, so the file being replaced survives the rename below; kept only after it.
  if (Status st = removePath(link); !st && st.error().sysErrno() != ENOENT) {
    serviceLog("Removing " + quote(link) + " failed: " + st.error().text());
  }
  if (j_.keepPrevious) {
    if (Status st = linkPath(old_.file, link); !st) {
      serviceLog("Keeping the previous compose file failed: " + st.error().text());
      j_.keepPrevious = false;
      // The record will not name the release it holds.
      if (Status rm = removePath(app_.previous); !rm && rm.error().sysErrno() != ENOENT) {
        serviceLog("Removing " + quote(app_.previous) + " failed: " + rm.error().text());
      }
    }
  }
  // rename(2) replaces the old file atomically: there is never a moment without one.
  if (Status st = renameDurably(new_.file, target); !st) return failed(st.error());
  new_.file = target;
  if (j_.keepPrevious) {
    if (Status st = renameDurably(link, app_.previous); !st) {
      serviceLog("Keeping the previous compose file failed: " + st.error().text());
      (void)removePath(app_.previous);
    }
  }
  if (Status st = commitReleaseState(s_); !st) {
    serviceLog("Recording the active release failed: " + st.error().text());
    discardStagedReleaseState(s_);
  }
  return {};
}

// Ends the journal of a change: removed, unless it lists stacks failed changes left up, which
// it then keeps for the next start-up.
Status endJournal(const AppFiles& app, Journal& j) {
  if (j.leftovers.empty()) return removeJournal(app);
  j.stage = kStageKept;
  return writeJournal(app, j);
}

}  // namespace

void updater::runChange(Task& task, const std::string& version, std::string file,
                        std::chrono::system_clock::time_point started, const Fetch& fetch) {
  Journal j;
  // The stacks earlier failed changes left up stay listed until a start-up takes them down.
  if (Result<std::optional<Journal>> old = readJournal(app_); old && *old) {
    j.leftovers = (*old)->leftovers;
  }
  j.type = task.Ttype;
  j.version = version;
  j.file = std::move(file);
  std::string known;
  {
    std::lock_guard lock(tasks_.mu);
    known = activeContainer_;
  }
  Change change(s_, app_, j, known, fetch);
  if (Status st = change.record(kStageDownload); !st) {
    return finish(task, version, started,
                  fail(Error::wrap("failed to record the change: ", st.error())));
  }
  Status outcome = change.run();
  if (change.kept()) {
    // A stack left running keeps its file under a name of its own, for the next start-up.
    std::string kept = j.file + ".kept-" + formatTaskID(task.ID).substr(0, 8);
    if (Status st = renamePath(change.newFile(), kept); !st) {
      serviceLog("Keeping the compose file of the stack left up failed: " + st.error().text());
      kept = change.newFile();  // listed where it lies, then
    }
    j.leftovers.push_back(kept);
  }
  if (Status st = endJournal(app_, j); !st) {
    serviceLog("Ending the journal failed: " + st.error().text());
  }
  {
    std::lock_guard lock(tasks_.mu);
    if (!change.routed().empty()) routed_ = change.routed();
    activeContainer_ = change.activeContainer(outcome.has_value());
  }
  finish(task, version, started, outcome);
}

void updater::updateTask(const std::shared_ptr<Task>& task, const std::string& version) {
  const auto started = std::chrono::system_clock::now();
  const std::string url = versionURL(s_, version);
  runChange(
      *task, version, app_.download(version), started, [&](const std::string& file) -> Status {
        if (Status st = downloadComposeFile(url, file, s_.cfg.downloadStallLimit); !st) {
          return fail(
              Error::wrap("failed to download new compose file " + quote(url) + ": ", st.error()));
        }
        return {};
      });
}

void updater::rollbackTask(const std::shared_ptr<Task>& task) {
  const auto started = std::chrono::system_clock::now();
  std::string version = "unknown";
  if (Result<std::optional<ReleaseState>> st = readReleaseState(s_); st && *st) {
    if (!(*st)->previous.empty()) version = (*st)->previous;
  }
  if (!statPath(app_.previous)) {
    return finish(*task, version, started, fail("no previous release to roll back to"));
  }
  // A copy in the download directory takes the place of a download: the kept file stays until
  // the rollback has replaced it.
  runChange(
      *task, version, app_.download("rollback"), started, [&](const std::string& file) -> Status {
        Status copied = [&]() -> Status {
          Result<File> in = File::open(app_.previous, O_RDONLY);
          if (!in) return fail(in.error());
          Result<File> out = File::open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (!out) return fail(out.error());
          if (Status st = out->copyFrom(*in); !st) return st;
          return out->sync();
        }();
        if (!copied) {
          return fail(Error::wrap("failed to prepare the previous compose file: ", copied.error()));
        }
        return {};
      });
}

}  // namespace belvane
