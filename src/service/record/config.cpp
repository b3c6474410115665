/*
 * Completes the member defaults; host and path are joined bare, so the settings supply the slash.
 */
#include "service/record/config.hpp"

#include "service/record/build_settings.hpp"

namespace belvane {

config defaultConfig() {
  config c;
  c.SupportKey = build::kSupportKey;
  c.releaseBase = std::string("https://") + build::kReleaseHost + build::kReleasePath;
  return c;
}

}  // namespace belvane
