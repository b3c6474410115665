// The journal of the application change in progress: what an update or a rollback is about to
// do and how far it got, so that a start-up after a crash finishes or undoes exactly that
// change. Written by the update worker (one change at a time) and read by the start-up before
// anything else; durable at every write (temporary file, fsync, rename, directory fsync).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "compose/app_files.hpp"

namespace belvane {

// How far a change got; each stage is written before the steps it names begin.
inline constexpr std::string_view kStageDownload = "download";  // the new file is being fetched
inline constexpr std::string_view kStageUp = "up";              // the new stack may come up
inline constexpr std::string_view kStageSwitch = "switch";      // the proxy may point at it
inline constexpr std::string_view kStageInstall = "install";    // the active file may be renamed
// A failed change left its new stack running (see leftovers); nothing is in progress.
inline constexpr std::string_view kStageKept = "kept";

struct Journal {
  std::string type;     // "update" or "rollback"
  std::string version;  // the release being installed
  std::string file;     // the new compose file where it first lies, in the download directory
  std::string stage;
  std::string oldContainer;  // the active stack's container before the change, "" for none
  std::string oldProject;    // its compose project, "" when unknown
  std::string newContainer;  // once known
  std::string newProject;    // once known
  std::string newDigest;     // the new file's contentDigest, from the install stage on
  std::string oldVersion;    // the release record's version before the change
  std::string previous;      // what the record names as previous once the change is installed
  bool keepPrevious = false;  // the install replaces the kept previous file
  // Compose files of failed changes whose stacks were left running, for the next start-up.
  std::vector<std::string> leftovers;
};

// Replaces the journal durably.
Status writeJournal(const AppFiles& app, const Journal& j);
// The journal, or none when no change is in progress. A file that is not a journal fails.
Result<std::optional<Journal>> readJournal(const AppFiles& app);
// Removes the journal durably: the change is over.
Status removeJournal(const AppFiles& app);

}  // namespace belvane
