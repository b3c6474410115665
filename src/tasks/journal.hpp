// The journal of the application change in progress: what the start-up after a crash reads to
// settle that change's files (see recovery.hpp), and nothing else. The change's own facts live
// in the change. Written by the update worker (one change at a time) and read by the start-up
// before anything else; durable at every write (temporary file, fsync, rename, directory fsync).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "release/app_files.hpp"

namespace belvane {

// How far a change got; each stage is written before the steps it names begin.
inline constexpr std::string_view kStageDownload = "download";  // the new file is being fetched
inline constexpr std::string_view kStageUp = "up";              // the new stack may come up
inline constexpr std::string_view kStageSwitch = "switch";      // the proxy may point at it
inline constexpr std::string_view kStageInstall = "install";    // the active file may be renamed
// A failed change left its new stack running (see leftovers); nothing is in progress.
inline constexpr std::string_view kStageKept = "kept";

struct Journal {
  std::string type;     // "update" or "rollback", for the start-up's log
  std::string version;  // the release being installed: its record once the install happened
  std::string file;     // the new compose file where it first lies, in the download directory
  std::string stage;
  // From the install stage on: the new file's contentDigest (which tells whether the install
  // rename happened), what the record names as previous, and whether the file being replaced
  // becomes the kept previous file.
  std::string newDigest;
  std::string previous;
  bool keepPrevious = false;
  // Compose files of failed changes whose stacks were left running, for the next start-up.
  std::vector<std::string> leftovers;
};

// Replaces the journal durably.
Status writeJournal(const AppFiles& app, const Journal& j);
// The journal, or none when no change is in progress. A file that is not a journal fails. Also
// reads the form of earlier releases, whose every member was a string (a host upgraded while a
// change ran has one).
Result<std::optional<Journal>> readJournal(const AppFiles& app);
// Removes the journal durably: the change is over.
Status removeJournal(const AppFiles& app);

}  // namespace belvane
