// The record of which application release the active compose file holds, kept beside it, and
// the compose file of the release before it, kept for a rollback.
//
// Written by the start-up (before any request) and by the update workers, which take turns;
// read by request handlers. Every write replaces the file in one rename, so a reader sees the
// old record or the new one, never a mix.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "service/record/server.hpp"

namespace belvane {

struct ReleaseState {
  std::string version;      // what the active file holds: a version, or "latest"
  std::string previous;     // the release before it, "" when none
  std::string installedAt;  // RFC 3339, UTC
};

// RunDirectory/quorbin.release.json
std::string releaseStatePath(const server& s);
// RunDirectory/quorbin.previous.yaml: the compose file a successful update replaced.
std::string previousComposePath(const server& s);

// The record, or none when the file does not exist. A file that cannot be read or is not such a
// record fails.
Result<std::optional<ReleaseState>> readReleaseState(const server& s);
// Replaces the record (a temporary file beside it, then a rename).
Status writeReleaseState(const server& s, const ReleaseState& st);
// The two halves of writeReleaseState, for a caller that must know the record can be written
// before it changes anything: the temporary file (removed again when writing it fails), and
// the rename that makes it the record.
Status stageReleaseState(const server& s, const ReleaseState& st);
Status commitReleaseState(const server& s);
// Removes a staged record that is not to be committed.
void discardStagedReleaseState(const server& s);

}  // namespace belvane
