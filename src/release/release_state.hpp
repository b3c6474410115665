// The record of which application release the active compose file holds, kept beside it, and
// the compose file of the release before it, kept for a rollback.
//
// Written by the start-up (before any request) and by the update worker; read by request
// handlers. Every write replaces the file in one rename after an fsync, so a reader sees the
// old record or the new one, never a mix, and a power cut leaves one of them whole.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "release/app_files.hpp"
#include "service/record/server.hpp"

namespace belvane {

struct ReleaseState {
  std::string version;      // what the active file holds: a version, or "latest"
  std::string previous;     // the release before it, "" when none
  std::string installedAt;  // RFC 3339, UTC
  std::string digest;       // contentDigest of the active file; "" in a record from before digests
};

// The record (AppFiles::record), or none when the file does not exist. A file that cannot be read
// or is not such a record fails.
Result<std::optional<ReleaseState>> readReleaseState(const server& s);
// Replaces the record durably (a temporary file beside it, fsynced, then a rename).
Status writeReleaseState(const server& s, const ReleaseState& st);
// The two halves of writeReleaseState, for a caller that must know the record can be written
// before it changes anything: the temporary file, fsynced (removed again when writing it
// fails), and the rename that makes it the record.
Status stageReleaseState(const server& s, const ReleaseState& st);
Status commitReleaseState(const server& s);
// Removes a staged record that is not to be committed.
void discardStagedReleaseState(const server& s);

}  // namespace belvane
