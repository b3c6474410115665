#include "tasks/recovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/timestamp.hpp"
#include "host/compose.hpp"
#include "release/app_files.hpp"
#include "release/release_state.hpp"

namespace belvane {

namespace {

bool present(const std::string& path) {
  return statPath(path).has_value();
}

// The change's install rename happened: the parked file is gone and the active file is its new
// file (a change to the same bytes tells only by the parked file).
bool installed(const AppFiles& app, const Journal& j) {
  if (j.stage != kStageInstall || j.newDigest.empty() || present(app.parked)) return false;
  Result<std::string> d = fileDigest(app.active);
  return d && *d == j.newDigest;
}

// What a write cut short by the crash left beside the files it was to replace.
void removeHalfWritten(const AppFiles& app) {
  for (const std::string& tmp : {app.journal + ".tmp", app.record + ".tmp", app.restoring()}) {
    if (present(tmp)) (void)removePath(tmp);
  }
}

void settleRecord(const server& s, const AppFiles& app, const std::optional<Journal>& j,
                  bool done) {
  Result<std::string> digest = fileDigest(app.active);
  if (!digest) return;  // no active file yet: the bootstrap installs one and records it
  Result<std::optional<ReleaseState>> rec = readReleaseState(s);
  if (rec && *rec && (*rec)->digest == *digest) return;
  const std::string now = rfc3339UTC(std::chrono::system_clock::now());
  ReleaseState next;
  if (done) {
    next = {j->version, j->previous, now, *digest};
    serviceLog("Recorded release " + quote(j->version) + " that an interrupted " + j->type +
               " installed");
  } else if (rec && *rec && (*rec)->digest.empty()) {
    // A record from before digests: it describes the file as it was written.
    next = **rec;
    next.digest = *digest;
  } else {
    next = {"unknown", rec && *rec ? (*rec)->previous : "", now, *digest};
    serviceLog(
        "The release record does not match the active compose file; recording it as "
        "\"unknown\"");
  }
  if (Status st = writeReleaseState(s, next); !st) {
    serviceLog("Repairing the release record failed: " + st.error().text());
  }
}

// The files a change may have left, in the order they are cleaned up.
std::vector<std::string> leftoverFiles(const AppFiles& app, const Journal& j) {
  std::vector<std::string> out = j.leftovers;
  if (j.stage == kStageKept) return out;
  if (present(app.parked)) out.push_back(app.parked);
  if (present(j.file)) out.push_back(j.file);
  return out;
}

enum class Leftover { nothingUp, activeProject, otherProject, unknown };

// What runs from `file`: nothing, the active container's own compose project (which the
// start-up's `up` has just replaced), or a project of its own.
Leftover whatRuns(const server& s, const std::string& file, std::string_view activeContainer) {
  const Context bg = Context::background();
  Result<std::vector<std::string>> ids = projectContainers(s, bg, file);
  if (!ids) return Leftover::unknown;
  if (ids->empty()) return Leftover::nothingUp;
  for (const std::string& id : *ids) {
    if (id == activeContainer) return Leftover::activeProject;
  }
  Result<std::optional<std::string>> mine = containerProject(s, bg, ids->front());
  Result<std::optional<std::string>> theirs = containerProject(s, bg, activeContainer);
  if (!mine || !theirs) return Leftover::unknown;
  if (*mine && *theirs && **mine == **theirs) return Leftover::activeProject;
  return Leftover::otherProject;
}

// What becomes of one compose file a change left.
enum class Clean {
  removed,  // its stack, if it had one of its own, is down and the file gone
  kept,     // its stack may still run: the file stays for the next start
  left,     // not the service's to take down: left as it is
};

// Takes down the stack of `file` when it runs in a project of its own (never the active one,
// which the start-up's `up` has replaced anyway), then removes the file. `why` ends the log
// lines. With `onlyOwnProject`, a file whose stack is not up in another project is left alone.
Clean cleanUp(const server& s, const std::string& file, std::string_view activeContainer,
              std::string_view why, bool onlyOwnProject) {
  Result<struct stat> st = statPath(file);
  if (!st) return Clean::removed;
  // An empty file is a download cut short: no stack can have come from it.
  const Leftover runs = st->st_size > 0 ? whatRuns(s, file, activeContainer) : Leftover::nothingUp;
  if (runs == Leftover::unknown) {
    serviceLog("Cannot tell what runs from " + quote(file) + "; keeping it for the next start");
    return Clean::kept;
  }
  if (onlyOwnProject && runs != Leftover::otherProject) return Clean::left;
  if (runs == Leftover::otherProject) {
    serviceLog("Found compose file " + quote(file) + " of " + std::string(why) +
               ", taking its stack down");
    if (Status down = composeDown(s, Context::background(), file); !down) {
      serviceLog("Taking down the stack of " + quote(file) + " failed: " + down.error().text());
      return Clean::kept;
    }
  }
  if (Status rm = removePath(file); !rm) {
    serviceLog("Removing " + quote(file) + " failed: " + rm.error().text());
  } else {
    serviceLog("Removed compose file " + quote(file) + " of " + std::string(why));
  }
  return Clean::removed;
}

// A change interrupted before it kept a journal (under a release that wrote none) leaves the
// parked file and its download, whose stack may run unrouted beside the active one. Only the
// service's own file names are looked at; the start-up's own download of the latest release is
// not a change's.
void cleanUpUnjournaled(const server& s, const AppFiles& app, std::string_view activeContainer) {
  constexpr std::string_view kWhy = "a change interrupted before it kept a journal";
  (void)cleanUp(s, app.parked, activeContainer, kWhy, /*onlyOwnProject=*/false);
  const std::string latest = app.download("latest");
  std::vector<std::string> downloads;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(app.downloads, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string path = it->path().string();
    if (AppFiles::isDownload(name) && path != latest) {
      downloads.push_back(path);
    }
  }
  std::sort(downloads.begin(), downloads.end());
  for (const std::string& file : downloads) {
    (void)cleanUp(s, file, activeContainer, kWhy, /*onlyOwnProject=*/true);
  }
}

}  // namespace

std::optional<Journal> startRecovery(const server& s) {
  const AppFiles app = appFiles(s);
  removeHalfWritten(app);
  Result<std::optional<Journal>> j = readJournal(app);
  if (!j) {
    serviceLog("Reading the journal failed, leaving it: " + j.error().text());
    settleRecord(s, app, std::nullopt, false);
    return std::nullopt;
  }
  if (!*j) {
    settleRecord(s, app, std::nullopt, false);
    return std::nullopt;
  }
  const Journal& journal = **j;
  const bool done = installed(app, journal);
  if (journal.stage != kStageKept) {
    serviceLog("Found the journal of an interrupted " + journal.type + " to " +
               quote(journal.version) + " (" + journal.stage + "), " +
               (done ? "finishing its install" : "undoing it"));
  }
  const std::string link = app.previousLink();
  if (present(link)) {
    if (done && journal.keepPrevious) {
      if (Status st = renameDurably(link, app.previous); !st) {
        serviceLog("Keeping the previous compose file failed: " + st.error().text());
      }
    } else {
      (void)removePath(link);
    }
  }
  settleRecord(s, app, journal, done);
  // Remember how it was settled for finishRecovery: an install counts as over.
  Journal settled = journal;
  if (done) settled.stage = kStageKept;  // only the leftovers and the download name are left
  return settled;
}

void finishRecovery(const server& s, const std::optional<Journal>& journal,
                    std::string_view activeContainer) {
  const AppFiles app = appFiles(s);
  if (!journal) {
    // A journal that could not be read is left alone, and so is what it may name.
    if (!present(app.journal)) cleanUpUnjournaled(s, app, activeContainer);
    return;
  }
  Journal rest = *journal;
  rest.leftovers.clear();
  for (const std::string& file : leftoverFiles(app, *journal)) {
    if (cleanUp(s, file, activeContainer, "an interrupted update", false) == Clean::kept) {
      rest.leftovers.push_back(file);
    }
  }
  if (!rest.leftovers.empty()) {
    rest.stage = kStageKept;
    if (Status st = writeJournal(app, rest); !st) {
      serviceLog("Recording the stacks left up failed: " + st.error().text());
    }
    return;
  }
  if (Status st = removeJournal(app); !st) {
    serviceLog("Removing the journal failed: " + st.error().text());
  }
}

}  // namespace belvane
