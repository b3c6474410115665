/*
 * Makes sure a stack has a usable active compose file and runs it, then finds the application's
 * container and points the proxy at it. The active file is the one already there, the kept
 * previous release when the application's is empty, or a fresh download. Replacing the
 * application's file here also rewrites the release record; a failure to write that is only
 * logged, so the stack still comes up.
 */
#include "stacks/stacks.hpp"

#include <fcntl.h>

#include <chrono>
#include <string>

#include "base/context.hpp"
#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/timestamp.hpp"
#include "host/compose.hpp"
#include "host/readiness.hpp"
#include "proxy/proxy.hpp"
#include "release/app_files.hpp"
#include "release/release.hpp"
#include "release/release_state.hpp"

namespace belvane {

namespace {

// False for a missing file, a failed stat or anything but a regular file, so only a proven
// zero-length file leads to a replacement.
bool emptyFile(const std::string& path) {
  Result<struct stat> st = statPath(path);
  return st && S_ISREG(st->st_mode) && st->st_size == 0;
}

// Puts the kept previous release in place of an empty active application file, durably, and
// records it. Fails when there is no whole previous file to take.
Status restorePrevious(const server& s) {
  const AppFiles app = appFiles(s);
  Result<struct stat> prev = statPath(app.previous);
  if (!prev || prev->st_size == 0) return fail("no previous release kept");
  Result<File> in = File::open(app.previous, O_RDONLY);
  if (!in) return fail(in.error());
  Result<std::string> text = in->readAll();
  if (!text) return fail(text.error());
  // Copies rather than renames, so the kept previous file stays in place. A crash here can leave
  // app.restoring() behind, which startRecovery removes.
  if (Status st = writeFileAtomic(app.active, *text, 0644, app.restoring()); !st) return st;
  Result<std::optional<ReleaseState>> old = readReleaseState(s);
  // The restored file is the release the old record called previous: a record of v2 with previous
  // v1 becomes v1 with no previous. Without a readable record, or a previous in it, the version is
  // "unknown".
  std::string version = old && *old && !(*old)->previous.empty() ? (*old)->previous : "unknown";
  ReleaseState rec{version, "", rfc3339UTC(std::chrono::system_clock::now()), contentDigest(*text)};
  if (Status st = writeReleaseState(s, rec); !st) {
    serviceLog("Recording the active release failed: " + st.error().text());
  }
  return {};
}

}  // namespace

Status bringIntoService(const server& s, std::string_view stack) {
  const Context bg = Context::background();
  const bool app = stack == kAppName;
  const std::string active = activeFile(s, stack);
  bool present = !activeCompose(s, stack).empty();
  if (present && emptyFile(active)) {
    serviceLog("Active compose file " + quote(active) + " is empty, not bringing it up");
    // From here an empty proxy or database file goes to the download below; for the application a
    // successful restore sets present again.
    present = false;
    if (app) {
      if (Status st = restorePrevious(s); st) {
        serviceLog("Restored the previous release of " + std::string(stack) + " into " +
                   quote(active));
        present = true;
      } else {
        serviceLog("Restoring the previous release of " + std::string(stack) +
                   " failed: " + st.error().text());
      }
    }
  }
  if (present) {
    serviceLog("Found active compose file for " + std::string(stack) + " skipping bootstrap...");
  } else {
    serviceLog("No active " + std::string(stack) + " found, downloading latest");
    const std::string dl = downloadFile(s, stack, "latest");
    if (Status st = downloadComposeFile(latestURL(s, stack), dl, s.cfg.downloadStallLimit); !st) {
      return fail(st.error());
    }
    if (Status st = installCompose(s, stack, "latest"); !st) return fail(st.error());
    if (app) {
      // A failed digest is stored as empty; settleRecord fills it in from the active file at the
      // next start and keeps the version.
      Result<std::string> digest = fileDigest(active);
      ReleaseState rec{"latest", "", rfc3339UTC(std::chrono::system_clock::now()),
                       digest ? *digest : ""};
      if (Status st = writeReleaseState(s, rec); !st) {
        serviceLog("Recording the active release failed: " + st.error().text());
      }
    }
  }
  // Also for an active file: every start recreates every stack.
  if (Status st = composeUp(s, bg, active); !st) return fail(st.error());
  return {};
}

Result<std::string> restoreApplication(const server& s, const Context& ctx, const RestoreOptions& o,
                                       std::vector<Error>* overcome) {
  const std::string active = activeCompose(s, kAppName);
  if (o.up) {
    if (Status st = composeUp(s, ctx, active); !st) return fail(st.error());
  }
  Result<std::string> id = getContainerID(s, ctx, active, kAppName);
  // The first try counts as a look: 1 never enters the loop, 2 allows one more, made at once. When
  // all fail, the last error is the one returned.
  for (int look = 1; !id && look < o.looks; ++look) {
    if (overcome != nullptr) overcome->push_back(id.error());
    id = getContainerID(s, ctx, active, kAppName);
  }
  if (!id) return fail(id.error());
  // Readiness comes before any proxy change, so a container that fails it leaves the routing as it
  // was.
  if (o.healthPath) {
    if (Status st = waitContainerReady(s, ctx, *id, *o.healthPath); !st) return fail(st.error());
  }
  const std::string upstream = upstreamAddress(*id);
  // The whole list: a change cut short may have left another upstream listed behind.
  Status st = o.behind.empty() ? routeAlone(s, upstream)
                               : switchUpstream(s, upstream, upstreamAddress(o.behind));
  if (!st) return fail(st.error());
  return *id;
}

Result<std::string> routeApplication(const server& s) {
  return restoreApplication(
      s, Context::background(),
      RestoreOptions{.up = false, .looks = 1, .healthPath = std::nullopt, .behind = ""});
}

}  // namespace belvane
