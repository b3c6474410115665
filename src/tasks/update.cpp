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
#include "compose/compose.hpp"
#include "compose/proxy.hpp"
#include "compose/readiness.hpp"
#include "compose/release.hpp"
#include "compose/release_state.hpp"
#include "tasks/journal.hpp"

namespace belvane {

namespace {

constexpr std::string_view kStack = "quorbin";

}  // namespace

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
  return routed_ + ":" + std::string(upstreamPort);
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

// One change of the application stack, from a new compose file in the download directory to
// that file active. `run` is the list of steps; each step that changes the host first pushes
// what undoes it, and a failure runs those undos backwards. The undos never take down the last
// thing that can serve: the new stack goes only once the old release is confirmed ready and
// routed again, and is otherwise kept, serving, with the reason in the error.
class Change {
 public:
  // `knownOld` is the active file's container when the caller knows it ("" when not): one
  // `docker inspect` then confirms it instead of a `docker-compose ps` of the active file.
  Change(const server& s, const AppFiles& app, Journal& j, std::string knownOld)
      : s_(s),
        app_(app),
        j_(j),
        newFile_(j.file),
        bg_(Context::background()),
        knownOld_(std::move(knownOld)) {}

  // The steps. On failure the host is put back as far as it can be and the error returned.
  Status run() {
    for (Status (Change::*step)() :
         {&Change::readOld, &Change::bringUp, &Change::readNew, &Change::switchProxy,
          &Change::settle, &Change::park, &Change::tearDownOld, &Change::install}) {
      if (Status st = (this->*step)(); !st) return undoAll(st.error());
    }
    return {};
  }
  // The container the proxy points at now, as far as this change knows; "" when unknown.
  const std::string& routed() const { return routed_; }
  // The container of the active file afterwards, when this change knows it: the new one after
  // a success, the old one (or the old release brought up again) serving after an undo.
  std::string activeContainer(bool succeeded) const {
    if (succeeded) return newID_;
    return oldServing_ ? routed_ : "";
  }
  // Whether the new stack was left running for the next start-up to take down.
  bool keptStack() const { return keptStack_; }
  // Where the new compose file lies now.
  const std::string& newFile() const { return newFile_; }

 private:
  struct Undo {
    std::string what;
    std::function<void()> run;
  };

  Status undoAll(const Error& err);
  void note(const Error& e) { failures_ += "\nclean-up failed: " + e.text(); }
  Status journal(std::string_view stage);
  // Whether the new stack is the active stack's compose project; none when it cannot be told.
  std::optional<bool> sharesProject();
  // Brings the old release up again from the active file, waits for it and routes to it.
  bool restoreOld();
  bool routeBack();
  // Beside the old container: routes back to it if it is still there and ready.
  bool routeBackBeside();
  // Beside the old container: removes every container of the service but the old one.
  void removeBeside();
  // Routes the proxy to `id`, keeping the new container listed behind it while it may still
  // have requests in flight, so that its drain can count them.
  Status routeAway(const std::string& id);
  // Once the new stack is gone, the one routed to is left alone in the proxy's list.
  void dropBehind();
  static std::string upstream(const std::string& id) {
    return id + ":" + std::string(upstreamPort);
  }

  // The steps, in order; each pushes its undo before it changes anything.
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
  std::string newFile_;  // where the new compose file lies now
  const Context bg_;
  const std::string knownOld_;
  std::vector<Undo> undo_;
  std::string failures_;  // what of the undo failed, one line each

  std::string active_;          // the old stack's compose file, "" when there is none
  std::string newPath_;         // what readiness and the watch ask the new release
  std::string oldPath_;         // and the old release, when it is brought back
  std::string newID_;           // the new container, once known
  std::optional<bool> shared_;  // one compose project for both files, once known
  std::string routed_;          // the container the proxy points at, as far as known
  std::string behind_;          // listed behind the routed one to count its requests
  bool oldServing_ = false;     // the old release is ready and the proxy routes to it
  bool switched_ = false;       // the proxy may point at the new container
  // The new file is the old container's own compose project: the new container runs beside it
  // in that project, and only the old container is removed at the end.
  bool beside_ = false;
  std::chrono::steady_clock::time_point switchedAt_;
  bool oldTouched_ = false;  // the old stack's tear-down has begun
  bool upDone_ = false;      // the new stack's `up` succeeded
  bool keptStack_ = false;   // the new stack stays for the next start-up
};

Status Change::undoAll(const Error& err) {
  serviceLog("Switching to " + quote(j_.version) + " failed, undoing it: " + err.text());
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) it->run();
  if (!oldServing_ && switched_ && !active_.empty()) {
    failures_ +=
        "\nkept the new release up and routed: the old release could not be made ready and "
        "routed again";
  } else if (!oldServing_ && shared_.value_or(false)) {
    failures_ +=
        "\nkept the new release up: the old release could not be brought back in the compose "
        "project they share";
  } else if (keptStack_) {
    failures_ += "\nkept the new stack up for the next start of the service to take down";
  }
  if (failures_.empty()) return fail(err);
  return fail(Error(err.text() + failures_));
}

Status Change::journal(std::string_view stage) {
  j_.stage = stage;
  if (Status st = writeJournal(app_, j_); !st) {
    return fail(Error::wrap("failed to record the change: ", st.error()));
  }
  return {};
}

std::optional<bool> Change::sharesProject() {
  if (shared_) return shared_;
  if (j_.oldContainer.empty()) return false;
  // An old container that `up` removed was in the new file's project; one that a whole `up`
  // (which recreates every container of its project) left alone is in another.
  Result<std::optional<std::string>> old = containerProject(s_, bg_, j_.oldContainer);
  if (old && !*old) return true;
  if (old && upDone_) return false;
  Result<std::vector<std::string>> ids = projectContainers(s_, bg_, newFile_);
  if (!ids) return std::nullopt;
  if (ids->empty()) return false;  // nothing of the new file is up, whatever its project
  Result<std::optional<std::string>> p = containerProject(s_, bg_, ids->front());
  if (!p) return std::nullopt;
  return *p && !j_.oldProject.empty() && **p == j_.oldProject;
}

bool Change::restoreOld() {
  if (active_.empty()) return false;
  if (Status st = composeUp(s_, bg_, active_); !st) {
    note(st.error());
    return false;
  }
  Result<std::string> id = getContainerID(s_, bg_, active_, kStack);
  if (!id) {
    // The old release is up again by now: one more look before giving up on routing to it.
    note(id.error());
    id = getContainerID(s_, bg_, active_, kStack);
    if (!id) {
      note(id.error());
      return false;
    }
  }
  if (Status st = waitContainerReady(s_, bg_, *id, oldPath_); !st) {
    note(st.error());
    return false;
  }
  if (Status st = routeAway(*id); !st) {
    note(st.error());
    return false;
  }
  return true;
}

bool Change::routeBack() {
  if (Status st = routeAway(j_.oldContainer); !st) {
    note(st.error());
    return false;
  }
  return true;
}

Status Change::routeAway(const std::string& id) {
  // In a shared project bringing the old release back replaced the new containers.
  const bool newUp = switched_ && !newID_.empty() && id != newID_ && !shared_.value_or(false);
  Status st = newUp ? switchUpstream(s_, upstream(id), upstream(newID_))
                    : updateCaddyRouting(s_, id, upstreamPort);
  if (!st) return st;
  behind_ = newUp ? newID_ : "";
  routed_ = id;
  return {};
}

void Change::dropBehind() {
  if (behind_.empty() || routed_.empty()) return;
  // Only tidiness: the one routed to comes first, and the route keeper puts the list right.
  if (Status st = routeAlone(s_, upstream(routed_)); !st) {
    serviceLog("Routing the proxy to " + routed_ + " alone failed: " + st.error().text());
    return;
  }
  behind_.clear();
}

bool Change::routeBackBeside() {
  Result<std::optional<std::string>> there = containerProject(s_, bg_, j_.oldContainer);
  if (!there || !*there) {
    note(there ? Error("old container " + j_.oldContainer + " is gone") : there.error());
    return false;
  }
  if (Status st = waitContainerReady(s_, bg_, j_.oldContainer, oldPath_); !st) {
    note(st.error());
    return false;
  }
  return routeBack();
}

void Change::removeBeside() {
  if (!oldServing_ && switched_) {
    keptStack_ = true;  // the new container is all that serves
    return;
  }
  if (!behind_.empty()) drainUpstream(s_, upstream(behind_));
  Result<std::vector<std::string>> ids = serviceContainers(s_, bg_, newFile_, kStack);
  if (!ids && !newID_.empty()) ids = std::vector<std::string>{newID_};
  if (!ids) {
    note(ids.error());
    return;
  }
  for (const std::string& id : *ids) {
    if (id == j_.oldContainer) continue;
    if (Status st = removeContainer(s_, bg_, id); !st) note(st.error());
  }
  dropBehind();
}

Status Change::readOld() {
  // Undone last of all: the new file goes once nothing runs from it, unless its stack stays.
  undo_.push_back({"remove the new compose file", [this] {
                     if (keptStack_) return;
                     if (Status st = removePath(newFile_); !st && st.error().sysErrno() != ENOENT) {
                       note(st.error());
                     }
                   }});
  // A path that is not one is refused before anything runs from the file.
  Result<std::string> path = healthPath(s_, newFile_);
  if (!path) return fail(path.error());
  newPath_ = *path;
  active_ = activeCompose(s_, kStack);
  // The active file was checked when it was installed; one that can no longer be read gets the
  // default, since bringing the old release back must not stop at its check.
  oldPath_ = active_.empty() ? defaultHealthPath(s_)
                             : healthPath(s_, active_).value_or(defaultHealthPath(s_));
  if (!active_.empty() && !knownOld_.empty()) {
    // Its label both confirms that it still exists and names its project.
    Result<std::optional<std::string>> project = containerProject(s_, bg_, knownOld_);
    if (project && *project) {
      j_.oldContainer = knownOld_;
      j_.oldProject = **project;
      routed_ = knownOld_;
      oldServing_ = true;
    }
  }
  if (!active_.empty() && j_.oldContainer.empty()) {
    Result<std::string> old = findContainerID(s_, bg_, active_, kStack);
    if (!old) return fail(old.error());
    j_.oldContainer = *old;
    if (!old->empty()) {
      Result<std::optional<std::string>> project = containerProject(s_, bg_, *old);
      if (!project) return fail(project.error());
      j_.oldProject = project->value_or("");
      routed_ = *old;
      oldServing_ = true;
    }
  }
  // A new file of the old container's own project would replace it in place: the new
  // container starts beside it instead.
  if (!j_.oldContainer.empty() && !j_.oldProject.empty()) {
    Result<std::string> declared = declaredProject(newFile_);
    beside_ = declared && *declared == j_.oldProject;
  }
  return {};
}

Status Change::bringUp() {
  // Pushed first: a failed `up` can leave part of the new stack running.
  undo_.push_back({"take the new stack down", [this] {
                     if (beside_) return removeBeside();
                     std::optional<bool> shared = sharesProject();
                     if (!shared) {
                       note(
                           Error("cannot tell whether the new stack shares the active compose "
                                 "project"));
                       keptStack_ = true;
                       return;
                     }
                     if (*shared) {
                       // `up` replaced the old containers: only the active file brings them back.
                       oldServing_ = restoreOld();
                       return;
                     }
                     // Never the last thing that can serve.
                     if (!oldServing_ && switched_) {
                       keptStack_ = true;
                       return;
                     }
                     if (!behind_.empty()) {
                       // Requests the proxy sent it before routing back finish first.
                       drainUpstream(s_, upstream(behind_));
                     }
                     if (Status st = composeDown(s_, bg_, newFile_); !st) {
                       note(st.error());
                       keptStack_ = true;
                       return;
                     }
                     dropBehind();
                   }});
  if (Status st = journal(kStageUp); !st) return st;
  Status st = beside_ ? composeUpBeside(s_, bg_, newFile_, kStack) : composeUp(s_, bg_, newFile_);
  if (!st) return st;
  upDone_ = true;
  return {};
}

Status Change::readNew() {
  if (beside_) {
    Result<std::vector<std::string>> ids = serviceContainers(s_, bg_, newFile_, kStack);
    if (!ids) return fail(ids.error());
    for (const std::string& id : *ids) {
      if (id != j_.oldContainer) newID_ = id;
    }
    if (newID_.empty()) {
      return fail("no second " + std::string(kStack) + " container beside " + j_.oldContainer);
    }
    j_.newContainer = newID_;
    j_.newProject = j_.oldProject;
    shared_ = false;  // one project, but the old container is still there
    return waitContainerReady(s_, bg_, newID_, newPath_);
  }
  Result<std::string> id = getContainerID(s_, bg_, newFile_, kStack);
  if (!id) return fail(id.error());
  newID_ = *id;
  j_.newContainer = *id;
  Result<std::optional<std::string>> project = containerProject(s_, bg_, newID_);
  if (!project) return fail(project.error());
  j_.newProject = project->value_or("");
  if (j_.oldContainer.empty()) {
    shared_ = false;
  } else if (!j_.oldProject.empty() && !j_.newProject.empty()) {
    shared_ = j_.newProject == j_.oldProject;
  }
  // The old containers are gone with a shared project: only the new stack can serve now.
  if (shared_.value_or(false)) oldServing_ = false;
  return waitContainerReady(s_, bg_, newID_, newPath_);
}

Status Change::switchProxy() {
  undo_.push_back({"route the proxy back to the old container", [this] {
                     // With the old stack torn down, restoring it routes it too.
                     if (!switched_ || oldServing_ || oldTouched_ || j_.oldContainer.empty() ||
                         shared_.value_or(false)) {
                       return;
                     }
                     oldServing_ = routeBack();
                   }});
  if (Status st = journal(kStageSwitch); !st) return st;
  // With the old container kept listed behind the new one, the proxy keeps counting the
  // requests it still has there; new ones all go to the first.
  const bool twoStep = !shared_.value_or(false) && !j_.oldContainer.empty();
  serviceLog("Routing the proxy to " + upstream(newID_) +
             (twoStep ? ", " + upstream(j_.oldContainer) + " listed behind it until drained" : ""));
  bool mayHaveApplied = false;
  Status st = twoStep
                  ? switchUpstream(s_, upstream(newID_), upstream(j_.oldContainer), &mayHaveApplied)
                  : updateCaddyRouting(s_, newID_, upstreamPort, &mayHaveApplied);
  // A request that went out without a reply may have been applied all the same.
  switched_ = st.has_value() || mayHaveApplied;
  if (switched_) {
    switchedAt_ = std::chrono::steady_clock::now();
    oldServing_ = false;
    routed_ = st ? newID_ : "";
    behind_ = twoStep ? j_.oldContainer : "";
  }
  return st;
}

Status Change::settle() {
  // The drain of the old upstream and the watch of the new container run side by side: the
  // old stack stays up until both are over.
  const bool watch = s_.cfg.watchWindow > std::chrono::nanoseconds::zero() && !active_.empty();
  const auto watchEnd = switchedAt_ + s_.cfg.watchWindow;
  const auto drainEnd = switchedAt_ + s_.cfg.drainLimit;
  const std::string old = behind_.empty() ? "" : upstream(behind_);
  bool drained = old.empty(), watched = !watch;
  int64_t inFlight = 0;
  int64_t failedInRow = 0;
  bool policyUnread = false;  // logged once
  for (;;) {
    const auto pollStart = std::chrono::steady_clock::now();
    if (!old.empty()) {
      // While the old container is listed, only the policy "first" keeps new requests off it;
      // a proxy that reloads its own configuration may pick at random again. Set back, it may
      // have sent the old one requests since: their count is read again.
      std::optional<std::string> was;
      if (Status st = selectFirst(s_, &was); !st) {
        if (!policyUnread)
          serviceLog("Reading the proxy's selection policy failed: " + st.error().text());
        policyUnread = true;
      } else if (was) {
        serviceLog(policyChanged(*was) + " during the drain; set it back");
        drained = false;
      }
    }
    if (!drained) {
      Result<std::optional<int64_t>> n = upstreamRequests(s_, old);
      if (!n) {
        serviceLog("Not waiting for requests to " + old + ": " + n.error().text());
        drained = true;
      } else {
        inFlight = n->value_or(0);
        drained = inFlight <= 0;
      }
    }
    if (!watched) {
      // An inspect that fails says nothing about the container: only a state counts.
      Result<ContainerState> st = inspectContainer(s_, bg_, newID_);
      if (st && hasFailed(*st)) {
        return fail("the new release died after the switch: new container " + newID_ + " " +
                    describeState(*st));
      }
      if (st) {
        // Running is not serving: the application is asked as readiness asked it.
        std::string seen;
        if (st->address.empty()) {
          seen = "not on network " + s_.cfg.EdgeNet;
        } else if (Result<long> code = askServing(s_, st->address, newPath_); !code) {
          seen = code.error().text();
        }
        failedInRow = seen.empty() ? 0 : failedInRow + 1;
        if (failedInRow >= s_.cfg.watchFailures) {
          return fail("the new release failed after the switch: new container " + newID_ +
                      " failed " + std::to_string(failedInRow) + " checks in a row: " + seen);
        }
      }
      // A run of failed answers is followed to its end, past the window if need be.
      watched = pollStart >= watchEnd && failedInRow == 0;
    }
    if (drained && watched) return {};
    const auto next = pollStart + s_.cfg.HealthWait;
    if (!drained && watched && next > drainEnd) {
      serviceLog("Gave up waiting for " + std::to_string(inFlight) + " requests to " + old);
      return {};
    }
    // The watch's last look comes when its window closes.
    std::this_thread::sleep_until(watched ? next : std::min(next, std::max(watchEnd, pollStart)));
  }
}

Status Change::park() {
  // Parked in the run directory so that installing it is one rename on one file system.
  if (Status st = renamePath(newFile_, app_.parked); !st) {
    return fail(Error::wrap("failed to park new compose file: ", st.error()));
  }
  newFile_ = app_.parked;
  return {};
}

Status Change::tearDownOld() {
  if (active_.empty() || shared_.value_or(false)) return {};
  undo_.push_back({"bring the old release back", [this] {
                     if (oldTouched_) oldServing_ = beside_ ? routeBackBeside() : restoreOld();
                   }});
  dropBehind();  // drained by now: the old container leaves the list before it goes
  oldTouched_ = true;
  return beside_ ? removeContainer(s_, bg_, j_.oldContainer) : composeDown(s_, bg_, active_);
}

Status Change::install() {
  const std::string target = active_.empty() ? app_.active : active_;
  serviceLog("Installing " + quote(newFile_) + " as " + quote(target));
  Result<std::string> digest = fileDigest(newFile_);
  if (!digest) return fail(Error::wrap("failed to install new compose file: ", digest.error()));
  j_.newDigest = *digest;

  // The kept previous release changes only when the release being replaced is another one.
  Result<std::optional<ReleaseState>> old = readReleaseState(s_);
  const std::string oldDigest = active_.empty() ? "" : fileDigest(active_).value_or("");
  j_.keepPrevious = !active_.empty() && j_.oldVersion != j_.version && oldDigest != *digest;
  if (active_.empty()) {
    j_.previous = "";
  } else if (j_.keepPrevious) {
    j_.previous = j_.oldVersion.empty() ? "unknown" : j_.oldVersion;
  } else {
    j_.previous = old && *old ? (*old)->previous : "";
  }
  j_.stage = kStageInstall;
  if (Status st = writeJournal(app_, j_); !st) {
    return fail(Error::wrap("failed to install new compose file: ", st.error()));
  }

  // The record is written before the install and only renamed after it: a full disk fails the
  // update while the old release can still come back.
  ReleaseState next{j_.version, j_.previous, rfc3339UTC(std::chrono::system_clock::now()), *digest};
  if (Status st = stageReleaseState(s_, next); !st) {
    return fail(Error::wrap("failed to install new compose file: ", st.error()));
  }
  // Linked first, so the file being replaced survives the rename below; kept only after it.
  const std::string link = app_.previousLink();
  (void)removePath(link);
  if (j_.keepPrevious && ::link(active_.c_str(), link.c_str()) != 0) {
    serviceLog("Keeping the previous compose file failed: " +
               Error::sys("link", active_ + " " + link, errno).text());
    j_.keepPrevious = false;
    (void)removePath(app_.previous);
  }
  // rename(2) replaces the old file atomically: there is never a moment without one.
  if (Status st = renameDurably(newFile_, target); !st) {
    (void)removePath(link);
    discardStagedReleaseState(s_);
    return fail(Error::wrap("failed to install new compose file: ", st.error()));
  }
  newFile_ = target;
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

// Runs a change whose new file lies at `j.file`, then ends its journal. Returns the outcome and
// tells `routed` which container the proxy points at afterwards. A stack left running keeps its
// file under a name of its own (`tag`) in the journal, for the next start-up to take down.
Status runChange(const server& s, const AppFiles& app, Journal& j, std::string& routed,
                 std::string& active, const std::string& tag) {
  Change change(s, app, j, active);
  Status outcome = change.run();
  if (!change.routed().empty()) routed = change.routed();
  active = change.activeContainer(outcome.has_value());
  if (change.keptStack()) {
    std::string kept = j.file + ".kept-" + tag;
    if (Status st = renamePath(change.newFile(), kept); !st) {
      serviceLog("Keeping the compose file of the stack left up failed: " + st.error().text());
      kept = change.newFile();  // listed where it lies, then
    }
    j.leftovers.push_back(kept);
  }
  if (Status st = endJournal(app, j); !st) {
    serviceLog("Ending the journal failed: " + st.error().text());
  }
  return outcome;
}

// A new journal for a change, carrying the stacks earlier failed changes left up.
Journal startJournal(const AppFiles& app, const TaskType& type) {
  Journal j;
  if (Result<std::optional<Journal>> old = readJournal(app); old && *old) {
    j.leftovers = (*old)->leftovers;
  }
  j.type = type;
  j.stage = kStageDownload;
  return j;
}

// Ends a change that failed before its stack was touched: the new file and the journal go.
Error abandon(const AppFiles& app, Journal& j, Error err) {
  if (Status rm = removePath(j.file); !rm && rm.error().sysErrno() != ENOENT) {
    err = Error(err.text() + "\nclean-up failed: " + rm.error().text());
  }
  if (Status st = endJournal(app, j); !st) {
    err = Error(err.text() + "\nclean-up failed: " + st.error().text());
  }
  return err;
}

}  // namespace

Status updater::runChange(Journal& j, const TaskID& id) {
  std::string routed, active;
  {
    std::lock_guard lock(tasks_.mu);
    active = activeContainer_;
  }
  Status outcome = belvane::runChange(s_, app_, j, routed, active, formatTaskID(id).substr(0, 8));
  std::lock_guard lock(tasks_.mu);
  if (!routed.empty()) routed_ = routed;
  activeContainer_ = active;
  return outcome;
}

void updater::updateTask(const std::shared_ptr<Task>& task, const std::string& version) {
  const auto started = std::chrono::system_clock::now();
  const std::string url = versionURL(s_, version);
  Journal j = startJournal(app_, TaskUpdate);
  j.version = version;
  j.file = app_.download(version);
  if (auto rec = readReleaseState(s_); rec && *rec) j.oldVersion = (*rec)->version;
  if (Status st = writeJournal(app_, j); !st) {
    return finish(*task, version, started,
                  fail(Error::wrap("failed to record the change: ", st.error())));
  }
  if (Status st = downloadComposeFile(url, j.file, s_.cfg.downloadStallLimit); !st) {
    // Nothing of the new release runs yet: only a partial download to remove.
    Error err = Error::wrap("failed to download new compose file " + quote(url) + ": ", st.error());
    return finish(*task, version, started, fail(abandon(app_, j, std::move(err))));
  }
  Status outcome = runChange(j, task->ID);
  finish(*task, version, started, outcome);
}

void updater::rollbackTask(const std::shared_ptr<Task>& task) {
  const auto started = std::chrono::system_clock::now();
  std::string version = "unknown";
  Journal j = startJournal(app_, TaskRollback);
  if (Result<std::optional<ReleaseState>> st = readReleaseState(s_); st && *st) {
    if (!(*st)->previous.empty()) version = (*st)->previous;
    j.oldVersion = (*st)->version;
  }
  if (!statPath(app_.previous)) {
    return finish(*task, version, started, fail("no previous release to roll back to"));
  }
  j.version = version;
  j.file = app_.download("rollback");
  if (Status st = writeJournal(app_, j); !st) {
    return finish(*task, version, started,
                  fail(Error::wrap("failed to record the change: ", st.error())));
  }
  // A copy in the download directory takes the place of a download: the kept file stays until
  // the rollback has replaced it.
  Status copied = [&]() -> Status {
    Result<File> in = File::open(app_.previous, O_RDONLY);
    if (!in) return fail(in.error());
    Result<File> out = File::open(j.file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!out) return fail(out.error());
    if (Status st = out->copyFrom(*in); !st) return st;
    return out->sync();
  }();
  if (!copied) {
    Error err = Error::wrap("failed to prepare the previous compose file: ", copied.error());
    return finish(*task, version, started, fail(abandon(app_, j, std::move(err))));
  }
  Status outcome = runChange(j, task->ID);
  finish(*task, version, started, outcome);
}

}  // namespace belvane
