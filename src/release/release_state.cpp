#include "release/release_state.hpp"

#include <fcntl.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace belvane {

Result<std::optional<ReleaseState>> readReleaseState(const server& s) {
  const std::string path = appFiles(s).record;
  Result<File> f = File::open(path, O_RDONLY);
  if (!f) {
    if (f.error().sysErrno() == ENOENT) return std::optional<ReleaseState>();
    return fail(f.error());
  }
  Result<std::string> text = f->readAll();
  if (!text) return fail(text.error());
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  auto field = [&](const char* key) -> std::optional<std::string> {
    if (!j.is_object()) return std::nullopt;
    auto v = j.find(key);
    if (v == j.end() || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  std::optional<std::string> version = field("version"), previous = field("previous"),
                             at = field("installed_at"), digest = field("digest");
  if (!version || !previous || !at) return fail("unexpected release record in " + path);
  return std::optional<ReleaseState>(ReleaseState{*version, *previous, *at, digest.value_or("")});
}

namespace {

std::string recordBody(const ReleaseState& st) {
  std::map<std::string, std::string> o = {
      {"version", st.version}, {"previous", st.previous}, {"installed_at", st.installedAt}};
  if (!st.digest.empty()) o["digest"] = st.digest;
  return jsonObject(o) + "\n";
}

}  // namespace

Status stageReleaseState(const server& s, const ReleaseState& st) {
  const std::string tmp = appFiles(s).stagedRecord();
  Status written = [&]() -> Status {
    Result<File> f = File::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!f) return fail(f.error());
    if (Status w = f->writeAll(recordBody(st)); !w) return w;
    return f->sync();
  }();
  // A part-written record on a full disk only takes space the next attempt needs.
  if (!written) (void)removePath(tmp);
  return written;
}

Status commitReleaseState(const server& s) {
  const AppFiles app = appFiles(s);
  if (Status st = renamePath(app.stagedRecord(), app.record); !st) return st;
  return syncParentDirectory(app.record);
}

void discardStagedReleaseState(const server& s) {
  (void)removePath(appFiles(s).stagedRecord());
}

Status writeReleaseState(const server& s, const ReleaseState& st) {
  if (Status w = stageReleaseState(s, st); !w) return w;
  return commitReleaseState(s);
}

}  // namespace belvane
