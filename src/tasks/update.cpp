#include "tasks/update.hpp"

#include <mutex>
#include <system_error>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "compose/compose.hpp"
#include "compose/proxy.hpp"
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

void updater::updateTask(const std::shared_ptr<Task>& task, const std::string& version) {
  const Context bg = Context::background();
  const std::string url = versionURL(s_, version);
  const std::string dl = downloadFile(s_, kStack, version);
  const std::string parked = joinPath({s_.cfg.RunDirectory, "quorbin.yaml.tmp"});

  if (Status st = downloadComposeFile(url, dl); !st) {
    return fail(
        *task, Error::wrap("failed to download new compose file " + quote(url) + ": ", st.error()));
  }
  if (Status st = composeUp(s_, bg, dl); !st) return fail(*task, st.error());
  Result<std::string> id = getContainerID(s_, bg, dl, kStack);
  if (!id) return fail(*task, id.error());
  if (Status st = updateCaddyRouting(s_, *id, upstreamPort); !st) return fail(*task, st.error());

  // Parked in the run directory so that installing it is one rename on one file system.
  if (Status st = renamePath(dl, parked); !st) {
    return fail(*task, Error::wrap("failed to park new compose file: ", st.error()));
  }

  std::string active = activeCompose(s_, kStack);
  if (active.empty()) {
    // No old stack to take down: the parked file simply becomes the active one.
    active = joinPath({s_.cfg.RunDirectory, std::string(kStack) + ".yaml"});
  } else if (Status st = composeDown(s_, bg, active); !st) {
    return fail(*task, st.error());
  }
  // rename(2) replaces the old file atomically: there is never a moment without one.
  if (Status st = renamePath(parked, active); !st) {
    return fail(*task, Error::wrap("failed to install new compose file: ", st.error()));
  }

  std::lock_guard lock(s_.mu);
  task->SetSuccess();
}

}  // namespace belvane
