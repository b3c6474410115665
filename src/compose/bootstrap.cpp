#include "compose/bootstrap.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "access/keys.hpp"
#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/timestamp.hpp"
#include "compose/compose.hpp"
#include "compose/proxy.hpp"
#include "compose/release.hpp"
#include "compose/release_state.hpp"

namespace belvane {

std::vector<std::string> updateLeftovers(const server& s) {
  std::vector<std::string> out;
  std::string parked = joinPath({s.cfg.RunDirectory, "quorbin.yaml.tmp"});
  if (statPath(parked)) out.push_back(parked);
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(s.cfg.DownloadDirectory, ec)) {
    std::string name = e.path().filename().string();
    // The start-up's own downloads of the latest release are not an update's.
    if (name.starts_with("quorbin-") && name.ends_with(".yaml") && name != "quorbin-latest.yaml") {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) out.push_back(joinPath({s.cfg.DownloadDirectory, n}));
  return out;
}

void cleanUpdateLeftovers(const server& s) {
  const Context bg = Context::background();
  for (const std::string& file : updateLeftovers(s)) {
    Result<struct stat> st = statPath(file);
    // An empty file is a download cut short: no stack can have come from it.
    if (st && st->st_size > 0) {
      serviceLog("Found compose file " + quote(file) +
                 " of an interrupted update, taking its stack down");
      if (Status down = composeDown(s, bg, file); !down) {
        // Kept, so the next start tries again.
        serviceLog("Taking down the stack of " + quote(file) + " failed: " + down.error().text());
        continue;
      }
    }
    if (Status rm = removePath(file); !rm) {
      serviceLog("Removing " + quote(file) + " failed: " + rm.error().text());
    } else {
      serviceLog("Removed compose file " + quote(file) + " of an interrupted update");
    }
  }
}

Status bootstrap(const server& s) {
  if (Status st = bootstrapSSH(s); !st) return st;

  // The active files are the record of what serves; whatever an interrupted update started
  // goes before the stacks come up.
  cleanUpdateLeftovers(s);

  const Context bg = Context::background();
  for (std::string_view stack : stackNames) {
    const std::string file = std::string(stack) + ".yaml";
    if (!activeCompose(s, stack).empty()) {
      serviceLog("Found active compose file for " + std::string(stack) + " skipping bootstrap...");
    } else {
      serviceLog("No active " + std::string(stack) + " found, downloading latest");
      if (Status st = downloadComposeFile(latestURL(s, stack), downloadFile(s, stack, "latest"),
                                          s.cfg.downloadStallLimit);
          !st) {
        return st;
      }
      if (Status st = installCompose(s, stack, "latest"); !st) return st;
      if (stack == "quorbin") {
        ReleaseState rec{"latest", "", rfc3339UTC(std::chrono::system_clock::now())};
        if (Status st = writeReleaseState(s, rec); !st) {
          serviceLog("Recording the active release failed: " + st.error().text());
        }
      }
    }
    // Also for an active file: every start recreates every stack.
    if (Status st = composeUp(s, bg, joinPath({s.cfg.RunDirectory, file})); !st) return st;
  }

  Result<std::string> id = getContainerID(s, bg, activeCompose(s, "quorbin"), "quorbin");
  if (!id) return fail(id.error());
  return updateCaddyRouting(s, *id, upstreamPort);
}

}  // namespace belvane
