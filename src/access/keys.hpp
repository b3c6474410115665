// The overlay authorized-keys file: a copy of the host's metadata key file, possibly followed
// by appended support-key lines, owned by the key owner so the host's SSH set-up accepts it.
//
// Nothing here locks: bootstrapSSH runs alone at start-up, and the access routes serialise
// their own writes (access.hpp).
#pragma once

#include <sys/types.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "service/record/server.hpp"

namespace belvane {

inline constexpr uid_t keyOwnerUID = 1000;
inline constexpr gid_t keyOwnerGID = 1000;

// Hands the open overlay to the key owner. The descriptor is used rather than the path, so the
// file changed is the one just written. Fails with "failed to chown ssh authorized_keys file
// chown PATH: ...".
Status chownOverlay(File& overlay);

// fsync of the overlay written in place, then of its directory: a grant or a removal survives
// a power cut. Errors read "fsync PATH: ...".
Status syncOverlay(File& overlay);

// Whether the overlay holds the configured support key as a line of its own, which is what
// lets the support user in. False without a configured key or without an overlay; a file that
// cannot be read, or is larger than 1 MiB, fails with its read error.
Result<bool> overlayHoldsSupportKey(const server& s);

// Rewrites the overlay as an exact copy of the metadata key file and hands it to the key owner.
// Without a metadata file the overlay is left as it is (present or not) and this succeeds.
// Open and copy errors are returned unchanged; a failed copy may leave a partial overlay.
// A new overlay gets mode 0666 before the umask; an existing one keeps its mode. Logs nothing.
Status bootstrapSSH(const server& s);

}  // namespace belvane
