#include "release/app_files.hpp"

#include "base/fs.hpp"
#include "base/path.hpp"

namespace belvane {

namespace {

constexpr std::string_view kComposeSuffix = ".yaml";

std::string withSuffix(std::string_view stem, std::string_view suffix) {
  return std::string(stem) + std::string(suffix);
}

// STACK-VERSION.yaml
std::string downloadName(std::string_view stack, std::string_view version) {
  return std::string(stack) + "-" + std::string(version) + std::string(kComposeSuffix);
}

}  // namespace

std::string activeFile(const server& s, std::string_view stack) {
  return joinPath({s.cfg.RunDirectory, withSuffix(stack, kComposeSuffix)});
}

std::string activeCompose(const server& s, std::string_view stack) {
  std::string path = activeFile(s, stack);
  if (!statPath(path)) return "";
  return path;
}

std::string downloadFile(const server& s, std::string_view stack, std::string_view version) {
  return joinPath({s.cfg.DownloadDirectory, downloadName(stack, version)});
}

std::string AppFiles::download(std::string_view version) const {
  return joinPath({downloads, downloadName(kAppName, version)});
}

bool AppFiles::isDownload(std::string_view name) {
  return name.starts_with(withSuffix(kAppName, "-")) && name.ends_with(kComposeSuffix);
}

AppFiles appFiles(const server& s) {
  const std::string& run = s.cfg.RunDirectory;
  auto file = [&](std::string_view suffix) {
    return joinPath({run, withSuffix(kAppName, suffix)});
  };
  return AppFiles{activeFile(s, kAppName), file(".yaml.tmp"),     file(".previous.yaml"),
                  file(".release.json"),   file(".journal.json"), s.cfg.DownloadDirectory};
}

}  // namespace belvane
