#include "tasks/update.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/timestamp.hpp"
#include "compose/compose.hpp"
#include "compose/proxy.hpp"
#include "compose/readiness.hpp"
#include "compose/release.hpp"
#include "compose/release_state.hpp"

namespace belvane {

namespace {

constexpr std::string_view kStack = "quorbin";

}  // namespace

bool validVersion(std::string_view version) {
  // The version becomes one file name and one URL path segment; these are the values that
  // could make it name anything else.
  return !version.empty() && version != "." && version != ".." &&
         version.find('/') == std::string_view::npos && noNul(version);
}

updater::updater(server& s, taskTable& tasks, Metrics* metrics, std::string routed)
    : s_(s),
      tasks_(tasks),
      metrics_(metrics),
      history_(s.cfg.historyPath),
      routed_(std::move(routed)) {}

std::optional<std::string> updater::steadyUpstream() const {
  std::lock_guard lock(s_.mu);
  if (serving_ != nextTicket_ || routed_.empty()) return std::nullopt;
  return routed_;
}

updater::~updater() {
  std::unique_lock lock(s_.mu);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return live_ == 0; });
}

Result<JSONValue> updater::accept(const TaskType& type, std::string version) {
  Result<std::shared_ptr<Task>> task = tasks_.NewTask(type);
  if (!task) return fail(Error::wrap("failed to create task: ", task.error()));
  try {
    std::thread(&updater::work, this, nextTicket_, *task, std::move(version)).detach();
  } catch (const std::system_error& e) {
    tasks_.erase((*task)->ID);
    return fail(std::string("failed to start update worker: ") + e.what());
  }
  ++nextTicket_;
  ++live_;
  return JSONObject{{"task_id", formatTaskID((*task)->ID)}};
}

Result<JSONValue> updater::handleUpdate(Response&, const Request& r) {
  std::lock_guard lock(s_.mu);
  std::optional<std::string> version = r.query("version");
  if (!version || !validVersion(*version)) return fail("invalid version parameter");
  return accept(TaskUpdate, std::move(*version));
}

Result<JSONValue> updater::handleRollback(Response&, const Request&) {
  std::lock_guard lock(s_.mu);
  // Checked again when its turn comes: an update queued before it replaces the kept file.
  if (!statPath(previousComposePath(s_))) {
    return fail("no previous release to roll back to");
  }
  return accept(TaskRollback, "");
}

Result<JSONValue> updater::handleRelease(Response&, const Request&) {
  Result<std::optional<ReleaseState>> st = readReleaseState(s_);
  if (!st) return fail(Error::wrap("failed to read the release record: ", st.error()));
  if (!*st) return JSONObject{{"version", "unknown"}, {"previous", ""}, {"installed_at", ""}};
  return JSONObject{{"version", (*st)->version},
                    {"previous", (*st)->previous},
                    {"installed_at", (*st)->installedAt}};
}

Result<JSONValue> updater::handleHistory(Response&, const Request&) {
  Result<std::vector<JSONObject>> all = history_.newestFirst();
  if (!all) return fail(Error::wrap("failed to read the history: ", all.error()));
  return std::move(*all);
}

void updater::work(uint64_t ticket, std::shared_ptr<Task> task, std::string version) {
  std::unique_lock lock(s_.mu);
  cv_.wait(lock, [&] { return stopping_ || serving_ == ticket; });
  if (!stopping_) {
    lock.unlock();
    if (task->Ttype == TaskRollback) {
      rollbackTask(task);
    } else {
      updateTask(task, version);
    }
    task.reset();
    // The download, TLS state and command output are freed by now, but the allocator keeps
    // their pages: scattered among the connections' allocations they are reused too seldom,
    // and a busy service would grow with every update. Give them back, as start-up does.
    malloc_trim(0);
    lock.lock();
  }
  ++serving_;
  --live_;
  // Still under `mu`: the destructor cannot return before this thread lets go of it.
  cv_.notify_all();
}

void updater::finish(Task& task, const std::string& version,
                     std::chrono::system_clock::time_point started, const Status& outcome) {
  const auto ended = std::chrono::system_clock::now();
  if (metrics_ != nullptr) {
    metrics_->taskFinished(task.Ttype, outcome.has_value(),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(ended - started),
                           ended);
  }
  JSONObject entry = {{"task_id", formatTaskID(task.ID)},
                      {"type", task.Ttype},
                      {"version", version},
                      {"outcome", outcome ? "success" : "error"},
                      {"error", outcome ? "" : outcome.error().text()},
                      {"started_at", rfc3339UTC(started)},
                      {"ended_at", rfc3339UTC(ended)}};
  if (Status st = history_.append(entry); !st) {
    serviceLog("Recording the " + task.Ttype + " in the history failed: " + st.error().text());
  }
  // Last: whoever sees the task end finds it in the history and the metrics already.
  std::lock_guard lock(s_.mu);
  if (outcome) {
    task.SetSuccess();
  } else {
    task.SetFailed(outcome.error());
  }
}

namespace {

// What an update has done so far, so that a failure can take back exactly that.
struct Rollout {
  std::string active;                // the old stack's compose file, "" when there is none
  std::string newFile;               // where the new compose file lies now
  std::string newID;                 // the new container, once known
  std::optional<std::string> oldID;  // the old stack's container ("" for none), once known
  bool switched = false;             // the proxy may point at the new container
  bool oldTouched = false;           // the old stack's tear-down has begun
};

// Puts the host back as it was before the update: the old release serving alone, nothing of
// the new one left. Returns `err` with every step of this that failed appended.
// `routed` hears of every container the proxy was routed back to.
Error undo(const server& s, const std::string& version, const Rollout& ro, Error err,
           const std::function<void(const std::string&)>& routed) {
  serviceLog("Switching to " + quote(version) + " failed, undoing it: " + err.text());
  const Context bg = Context::background();
  std::string failures;
  auto note = [&](const Error& e) { failures += "\nclean-up failed: " + e.text(); };

  std::optional<std::string> oldID = ro.oldID;
  std::string newID = ro.newID;
  if (!ro.active.empty() && (!oldID || newID.empty())) {
    // Learn what the failure left; a command that fails here leaves the question open.
    if (!oldID) {
      if (auto id = findContainerID(s, bg, ro.active, kStack)) oldID = *id;
    }
    if (newID.empty()) {
      if (auto id = findContainerID(s, bg, ro.newFile, kStack)) newID = *id;
    }
  }
  // One compose project for both files: `up` has already replaced the old containers, and a
  // tear-down of the new stack would take the application down with it.
  const bool shared = oldID && !oldID->empty() && *oldID == newID;

  if (!ro.active.empty() && (shared || ro.oldTouched)) {
    // The old containers are gone or going: bring the old release back up and route to it.
    if (Status st = composeUp(s, bg, ro.active); !st) {
      note(st.error());
    } else if (Result<std::string> id = getContainerID(s, bg, ro.active, kStack); !id) {
      note(id.error());
    } else {
      if (Status st = waitContainerReady(s, bg, *id); !st) note(st.error());
      if (Status st = updateCaddyRouting(s, *id, upstreamPort); !st) {
        note(st.error());
      } else {
        routed(*id);
      }
    }
  } else if (ro.switched && oldID && !oldID->empty()) {
    if (Status st = updateCaddyRouting(s, *oldID, upstreamPort); !st) {
      note(st.error());
    } else {
      routed(*oldID);
    }
  }
  bool keepFile = false;
  if (!shared) {
    if (ro.switched && !newID.empty()) {
      drainUpstream(s, newID + ":" + std::string(upstreamPort), std::nullopt);
    }
    if (Status st = composeDown(s, bg, ro.newFile); !st) {
      note(st.error());
      // The next start-up takes the stack down from this file.
      keepFile = true;
    }
  }
  if (!keepFile) {
    if (Status st = removePath(ro.newFile); !st && st.error().sysErrno() != ENOENT) {
      note(st.error());
    }
  }
  if (failures.empty()) return err;
  return Error(err.text() + failures);
}

}  // namespace

void updater::updateTask(const std::shared_ptr<Task>& task, const std::string& version) {
  const auto started = std::chrono::system_clock::now();
  const std::string url = versionURL(s_, version);
  const std::string dl = downloadFile(s_, kStack, version);
  if (Status st = downloadComposeFile(url, dl, s_.cfg.downloadStallLimit); !st) {
    // Nothing of the new release runs yet: only a partial download to remove.
    Error err = Error::wrap("failed to download new compose file " + quote(url) + ": ", st.error());
    if (Status rm = removePath(dl); !rm && rm.error().sysErrno() != ENOENT) {
      err = Error(err.text() + "\nclean-up failed: " + rm.error().text());
    }
    return finish(*task, version, started, fail(std::move(err)));
  }
  finish(*task, version, started, rollout(dl, version));
}

void updater::rollbackTask(const std::shared_ptr<Task>& task) {
  const auto started = std::chrono::system_clock::now();
  const std::string kept = previousComposePath(s_);
  std::string version = "unknown";
  if (Result<std::optional<ReleaseState>> st = readReleaseState(s_); st && *st) {
    if (!(*st)->previous.empty()) version = (*st)->previous;
  }
  if (!statPath(kept)) {
    return finish(*task, version, started, fail("no previous release to roll back to"));
  }
  // A copy in the download directory takes the place of a download: the kept file stays until
  // the rollback has replaced it.
  const std::string file = downloadFile(s_, kStack, "rollback");
  Status copied = [&]() -> Status {
    Result<File> in = File::open(kept, O_RDONLY);
    if (!in) return fail(in.error());
    Result<File> out = File::open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!out) return fail(out.error());
    return out->copyFrom(*in);
  }();
  if (!copied) {
    (void)removePath(file);
    return finish(
        *task, version, started,
        fail(Error::wrap("failed to prepare the previous compose file: ", copied.error())));
  }
  finish(*task, version, started, rollout(file, version));
}

Status updater::rollout(const std::string& file, const std::string& version) {
  const Context bg = Context::background();
  const std::string parked = joinPath({s_.cfg.RunDirectory, "quorbin.yaml.tmp"});
  Rollout ro;
  ro.newFile = file;
  auto noteRouted = [this](const std::string& id) {
    std::lock_guard lock(s_.mu);
    routed_ = id + ":" + std::string(upstreamPort);
  };
  auto failed = [&](Error err) { return fail(undo(s_, version, ro, std::move(err), noteRouted)); };

  ro.active = activeCompose(s_, kStack);
  if (Status st = composeUp(s_, bg, file); !st) return failed(st.error());
  Result<std::string> id = getContainerID(s_, bg, file, kStack);
  if (!id) return failed(id.error());
  ro.newID = *id;
  if (!ro.active.empty()) {
    Result<std::string> old = findContainerID(s_, bg, ro.active, kStack);
    if (!old) return failed(old.error());
    ro.oldID = *old;
  } else {
    ro.oldID = "";
  }
  const bool shared = !ro.oldID->empty() && *ro.oldID == ro.newID;

  if (Status st = waitContainerReady(s_, bg, ro.newID); !st) return failed(st.error());
  const std::string oldUpstream = *ro.oldID + ":" + std::string(upstreamPort);
  // The last moment the proxy reports the old upstream's requests: it forgets them at the switch.
  std::optional<int64_t> inFlight;
  if (!shared && !ro.oldID->empty()) {
    if (auto n = upstreamRequests(s_, oldUpstream)) inFlight = n->value_or(0);
  }
  bool mayHaveApplied = false;
  if (Status st = updateCaddyRouting(s_, ro.newID, upstreamPort, &mayHaveApplied); !st) {
    // A request that went out without a reply may still have been applied: route back.
    ro.switched = mayHaveApplied;
    return failed(st.error());
  }
  ro.switched = true;
  noteRouted(ro.newID);

  // Parked in the run directory so that installing it is one rename on one file system.
  if (Status st = renamePath(file, parked); !st) {
    return failed(Error::wrap("failed to park new compose file: ", st.error()));
  }
  ro.newFile = parked;

  std::string target = ro.active;
  if (target.empty()) {
    // No old stack to take down: the parked file simply becomes the active one.
    target = joinPath({s_.cfg.RunDirectory, std::string(kStack) + ".yaml"});
  } else if (!shared) {
    // Requests already on their way to the old release finish there.
    if (!ro.oldID->empty()) drainUpstream(s_, oldUpstream, inFlight);
    ro.oldTouched = true;
    if (Status st = composeDown(s_, bg, ro.active); !st) return failed(st.error());
  }

  // The record is written before the install and only renamed after it: a full disk fails the
  // update while the old release can still come back, and never leaves a new active file with
  // the old one's record.
  ReleaseState next{version, "", rfc3339UTC(std::chrono::system_clock::now())};
  if (!ro.active.empty()) {
    Result<std::optional<ReleaseState>> old = readReleaseState(s_);
    next.previous = old && *old ? (*old)->version : "unknown";
  }
  if (Status st = stageReleaseState(s_, next); !st) {
    return failed(Error::wrap("failed to install new compose file: ", st.error()));
  }

  // The file being replaced becomes the previous release; linked first, so it survives the
  // rename below, and kept only once that rename has happened.
  const std::string kept = previousComposePath(s_);
  const std::string keptTmp = kept + ".tmp";
  (void)removePath(keptTmp);
  bool keeping = !ro.active.empty() && ::link(ro.active.c_str(), keptTmp.c_str()) == 0;
  const int linkErrno = errno;
  // rename(2) replaces the old file atomically: there is never a moment without one.
  if (Status st = renamePath(parked, target); !st) {
    if (keeping) (void)removePath(keptTmp);
    discardStagedReleaseState(s_);
    return failed(Error::wrap("failed to install new compose file: ", st.error()));
  }
  if (keeping) {
    if (Status st = renamePath(keptTmp, kept); !st) {
      serviceLog("Keeping the previous compose file failed: " + st.error().text());
      (void)removePath(kept);
    }
  } else if (!ro.active.empty()) {
    // A stale kept file would name a release from before this one.
    serviceLog("Keeping the previous compose file failed: " +
               Error::sys("link", ro.active + " " + keptTmp, linkErrno).text());
    (void)removePath(kept);
  }

  if (Status st = commitReleaseState(s_); !st) {
    serviceLog("Recording the active release failed: " + st.error().text());
    discardStagedReleaseState(s_);
  }
  return {};
}

}  // namespace belvane
