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

Result<bool> overlayHoldsSupportKey(const server& s) {
  const std::string& key = s.cfg.SupportKey;  // one line, its newline included
  if (key.empty()) return false;
  auto overlay = File::open(s.cfg.overlayKeysPath, O_RDONLY);
  if (!overlay) {
    if (overlay.error().sysErrno() == ENOENT) return false;
    return fail(overlay.error());
  }
  auto text = overlay->readAll(1 << 20);
  if (!text) return fail(text.error());
  // A key appended to a last line without its newline joins that line and lets nobody in.
  return text->starts_with(key) || text->find("\n" + key) != std::string::npos;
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
