/*
 * Rebuilds the overlay from the metadata keys at start-up, and gives the access routes the owner
 * change and sync steps that finish a write.
 */
#include "access/keys.hpp"

#include <fcntl.h>

#include <cerrno>

namespace belvane {

Status chownOverlay(File& overlay) {
  if (auto st = overlay.chown(keyOwnerUID, keyOwnerGID); !st) {
    return fail(Error::wrap("failed to chown ssh authorized_keys file ", st.error()));
  }
  return {};
}

Status syncOverlay(File& overlay) {
  if (Status st = overlay.sync(); !st) return st;
  return syncParentDirectory(overlay.path());
}

Status bootstrapSSH(const server& s) {
  // Opened before the overlay is truncated, so a metadata file that cannot be opened leaves the
  // old keys in place.
  auto metadata = File::open(s.cfg.metadataKeysPath, O_RDONLY);
  if (!metadata) {
    if (metadata.error().sysErrno() == ENOENT) return {};
    return fail(metadata.error());
  }
  // Declared after the metadata file, so it is closed first.
  auto overlay = File::open(s.cfg.overlayKeysPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!overlay) return fail(overlay.error());
  if (auto st = overlay->copyFrom(*metadata); !st) return st;
  if (auto st = chownOverlay(*overlay); !st) return st;
  return syncOverlay(*overlay);
}

}  // namespace belvane
