#include "access/access.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "access/keys.hpp"
#include "base/fs.hpp"
#include "service/http/metrics.hpp"

namespace belvane {

namespace {

const JSONValue ok{std::string("ok")};

}  // namespace

accessRoutes::accessRoutes(server& s) : s_(s) {
  noteGranted();
}

Result<JSONValue> accessRoutes::handleSetAccess(Response&, const Request&, bool grant) {
  std::lock_guard lock(keysMu_);
  Result<JSONValue> done = grant ? grantAccess() : removeAccess();
  // Whatever the outcome: a grant whose chown failed has still let the key in.
  noteGranted();
  return done;
}

void accessRoutes::noteGranted() {
  if (Result<bool> held = overlayHoldsSupportKey(s_)) granted_ = *held;
}

void accessRoutes::collect(std::string& out) const {
  promFamily(out, "belvane_support_access_granted", "gauge",
             "1 while the overlay key file holds the support key, else 0.");
  out += std::string("belvane_support_access_granted ") + (granted_ ? "1" : "0") + "\n";
}

Result<JSONValue> accessRoutes::grantAccess() {
  const std::string& key = s_.cfg.SupportKey;
  if (key.empty()) return fail("support key is not configured");
  // O_APPEND puts the key after whatever the file already holds, so a second grant adds a second
  // copy.
  auto overlay = File::open(s_.cfg.overlayKeysPath, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!overlay) return fail(Error::wrap("failed to open overlayed ssh file ", overlay.error()));
  if (auto st = overlay->writeAll(key); !st) {
    return fail(Error::wrap("failed to append ssh key: ", st.error()));
  }
  if (auto st = chownOverlay(*overlay); !st) return fail(st.error());
  if (auto st = syncOverlay(*overlay); !st) {
    return fail(Error::wrap("failed to append ssh key: ", st.error()));
  }
  return ok;
}

Result<JSONValue> accessRoutes::removeAccess() {
  auto metadata = File::open(s_.cfg.metadataKeysPath, O_RDONLY);
  if (!metadata) {
    if (metadata.error().sysErrno() == ENOENT) {
      // Absent already counts as removed.
      if (removePath(s_.cfg.overlayKeysPath)) (void)syncParentDirectory(s_.cfg.overlayKeysPath);
      return ok;
    }
    return fail(Error::wrap("failed to open ssh metadata file: ", metadata.error()));
  }
  // The metadata file is already open here, so an open failure other than ENOENT leaves the
  // overlay untouched. Truncating in place keeps an existing overlay's owner and mode.
  auto overlay = File::open(s_.cfg.overlayKeysPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!overlay) return fail(Error::wrap("failed to create overlayed ssh file ", overlay.error()));
  if (auto st = overlay->copyFrom(*metadata); !st) {
    return fail(Error::wrap("failed to copy metdata ssh key to overlayed ssh file ", st.error()));
  }
  if (auto st = syncOverlay(*overlay); !st) {
    return fail(Error::wrap("failed to copy metdata ssh key to overlayed ssh file ", st.error()));
  }
  return ok;
}

}  // namespace belvane
