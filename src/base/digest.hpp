// Content digests that name a file's bytes: "sha256:" and 64 lower-case hex digits.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace belvane {

// The digest of `data`.
std::string contentDigest(std::string_view data);
// The digest of the file at `path`; more than `limit` bytes fails as File::readAll does.
Result<std::string> fileDigest(std::string_view path, size_t limit = 16 << 20);

}  // namespace belvane
