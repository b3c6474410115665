#include "tasks/update.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "compose/compose.hpp"
#include "compose/proxy.hpp"
#include "compose/readiness.hpp"
#include "compose/release.hpp"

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

updater::~updater() {
  std::unique_lock lock(s_.mu);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return live_ == 0; });
}

Result<JSONValue> updater::handleUpdate(Response&, const Request& r) {
  std::lock_guard lock(s_.mu);
  std::optional<std::string> version = r.query("version");
  if (!version || !validVersion(*version)) return belvane::fail("invalid version parameter");
  Result<std::shared_ptr<Task>> task = tasks_.NewTask(TaskUpdate);
  if (!task) return belvane::fail(Error::wrap("failed to create task: ", task.error()));
  try {
    std::thread(&updater::work, this, nextTicket_, *task, *version).detach();
  } catch (const std::system_error& e) {
    tasks_.erase((*task)->ID);
    return belvane::fail(std::string("failed to start update worker: ") + e.what());
  }
  ++nextTicket_;
  ++live_;
  return std::map<std::string, std::string>{{"task_id", formatTaskID((*task)->ID)}};
}

void updater::work(uint64_t ticket, std::shared_ptr<Task> task, std::string version) {
  std::unique_lock lock(s_.mu);
  cv_.wait(lock, [&] { return stopping_ || serving_ == ticket; });
  if (!stopping_) {
    lock.unlock();
    updateTask(task, version);
    task.reset();
    lock.lock();
  }
  ++serving_;
  --live_;
  // Still under `mu`: the destructor cannot return before this thread lets go of it.
  cv_.notify_all();
}

void updater::fail(Task& task, Error err) {
  std::lock_guard lock(s_.mu);
  task.SetFailed(std::move(err));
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
Error undo(server& s, const std::string& version, const Rollout& ro, Error err) {
  serviceLog("Update to " + quote(version) + " failed, undoing it: " + err.text());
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
      if (Status st = updateCaddyRouting(s, *id, upstreamPort); !st) note(st.error());
    }
  } else if (ro.switched && oldID && !oldID->empty()) {
    if (Status st = updateCaddyRouting(s, *oldID, upstreamPort); !st) note(st.error());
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
  const Context bg = Context::background();
  const std::string url = versionURL(s_, version);
  const std::string dl = downloadFile(s_, kStack, version);
  const std::string parked = joinPath({s_.cfg.RunDirectory, "quorbin.yaml.tmp"});
  Rollout ro;
  ro.newFile = dl;
  auto failed = [&](Error err) { fail(*task, undo(s_, version, ro, std::move(err))); };

  if (Status st = downloadComposeFile(url, dl); !st) {
    // Nothing of the new release runs yet: only a partial download to remove.
    Error err = Error::wrap("failed to download new compose file " + quote(url) + ": ", st.error());
    if (Status rm = removePath(dl); !rm && rm.error().sysErrno() != ENOENT) {
      err = Error(err.text() + "\nclean-up failed: " + rm.error().text());
    }
    return fail(*task, std::move(err));
  }
  ro.active = activeCompose(s_, kStack);
  if (Status st = composeUp(s_, bg, dl); !st) return failed(st.error());
  Result<std::string> id = getContainerID(s_, bg, dl, kStack);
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
  if (Status st = updateCaddyRouting(s_, ro.newID, upstreamPort); !st) return failed(st.error());
  ro.switched = true;

  // Parked in the run directory so that installing it is one rename on one file system.
  if (Status st = renamePath(dl, parked); !st) {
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
  // rename(2) replaces the old file atomically: there is never a moment without one.
  if (Status st = renamePath(parked, target); !st) {
    return failed(Error::wrap("failed to install new compose file: ", st.error()));
  }

  std::lock_guard lock(s_.mu);
  task->SetSuccess();
}

}  // namespace belvane
