// The application the service keeps in service: its name and its port, each said once here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/path.hpp"

namespace belvane {

// The application: its stack, its compose service, the stem of its files' names, its data
// directory. The control API's routes spell it out, as its document does (docs/openapi.yaml).
inline constexpr std::string_view kAppName = "quorbin";
// The port the application listens on inside its container, where the proxy reaches it.
inline constexpr uint16_t kUpstreamPort = 8080;

// /data/APP/LEAF: where the service keeps the application's data.
inline std::string appDataPath(std::string_view leaf) {
  return joinPath({"/data", kAppName, leaf});
}

}  // namespace belvane
