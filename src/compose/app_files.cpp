/*
 * Joins fixed file names to the two configured directories; whether a file exists is left to the
 * caller.
 */
#include "compose/app_files.hpp"

#include "base/path.hpp"

namespace belvane {

std::string AppFiles::download(std::string_view version) const {
  return joinPath({downloads, "quorbin-" + std::string(version) + ".yaml"});
}

AppFiles appFiles(const server& s) {
  const std::string& run = s.cfg.RunDirectory;
  // Positional: the order must follow AppFiles' members, as swapped strings would still compile.
  return AppFiles{joinPath({run, "quorbin.yaml"}),          joinPath({run, "quorbin.yaml.tmp"}),
                  joinPath({run, "quorbin.previous.yaml"}), joinPath({run, "quorbin.release.json"}),
                  joinPath({run, "quorbin.journal.json"}),  s.cfg.DownloadDirectory};
}

}  // namespace belvane
