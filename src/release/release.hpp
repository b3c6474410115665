// Compose files from the release server: URL layout, download and installation.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "release/app_files.hpp"
#include "service/record/server.hpp"

namespace belvane {

// RELEASE_BASE/latest/STACK.yaml
std::string latestURL(const server& s, std::string_view stack);
// RELEASE_BASE/VERSION/APP.yaml, the version percent-escaped as one path segment.
std::string versionURL(const server& s, std::string_view version);

// GETs `url` into `destination` (created or truncated first). A status outside 200-299 fails
// with "unexpected status CODE REASON" and stores nothing. No byte arriving for `stallLimit`
// fails it too.
Status downloadComposeFile(const std::string& url, const std::string& destination,
                           std::chrono::nanoseconds stallLimit = std::chrono::seconds(30));

// Copies the download of (name, version) (downloadFile) to the stack's active compose file,
// durably: a new active file is written beside its name and renamed into place, an existing one is
// copied over in place; then the file and its directory are fsynced.
Status installCompose(const server& s, std::string_view name, std::string_view version);

}  // namespace belvane
