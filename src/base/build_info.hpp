// The identity of this build, as its programs show it (--version, the metrics, the release
// route): fixed when the build tree is configured. Its own library, which only the programs
// link, so that a new commit relinks them and not every test.
#pragma once

#include <string_view>

namespace belvane {

// The project version, with "+settings." and 8 hexadecimal digits when the build's deployment
// settings are not the defaults: the version of the package the build makes.
std::string_view buildVersion();
// The commit the build tree was configured from (40 hexadecimal digits), or "unknown" for a
// tree outside git.
std::string_view buildRevision();

}  // namespace belvane
