/*
 * Stores the state of a change as one flat JSON object in which every value is a string, and reads
 * it back by the same keys. The flag becomes "yes" or "no", and the list of files becomes
 * newline-separated text. Writing replaces the whole file, so a stage change means passing the
 * full journal again, not just the new stage.
 */
#include "tasks/journal.hpp"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace belvane {

Status writeJournal(const AppFiles& app, const Journal& j) {
  std::map<std::string, std::string> o = {
      {"type", j.type},
      {"version", j.version},
      {"file", j.file},
      {"stage", j.stage},
      {"old_container", j.oldContainer},
      {"old_project", j.oldProject},
      {"new_container", j.newContainer},
      {"new_project", j.newProject},
      {"new_digest", j.newDigest},
      {"old_version", j.oldVersion},
      {"previous", j.previous},
      {"keep_previous", j.keepPrevious ? "yes" : "no"},
  };
  std::string leftovers;
  // Each path ends in a newline: "a" and "b" give "a\nb\n", and an empty list gives "". A path
  // therefore must not contain a newline itself.
  for (const std::string& f : j.leftovers) leftovers += f + "\n";
  o["leftovers"] = leftovers;
  return writeFileAtomic(app.journal, jsonObject(o) + "\n");
}

Result<std::optional<Journal>> readJournal(const AppFiles& app) {
  Result<File> f = File::open(app.journal, O_RDONLY);
  if (!f) {
    // A missing file is the normal idle state, told apart from a read failure so that the caller
    // can treat the two differently.
    if (f.error().sysErrno() == ENOENT) return std::optional<Journal>();
    return fail(f.error());
  }
  Result<std::string> text = f->readAll(1 << 20);
  if (!text) return fail(text.error());
  nlohmann::json o = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!o.is_object()) return fail("unexpected journal in " + app.journal);
  // A key that is absent or not a string reads as empty, so a journal lacking the optional fields
  // still loads.
  auto field = [&](const char* key) {
    auto v = o.find(key);
    return v != o.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  Journal j;
  j.type = field("type");
  j.version = field("version");
  j.file = field("file");
  j.stage = field("stage");
  j.oldContainer = field("old_container");
  j.oldProject = field("old_project");
  j.newContainer = field("new_container");
  j.newProject = field("new_project");
  j.newDigest = field("new_digest");
  j.oldVersion = field("old_version");
  j.previous = field("previous");
  j.keepPrevious = field("keep_previous") == "yes";
  const std::string leftovers = field("leftovers");
  for (size_t at = 0; at < leftovers.size();) {
    size_t nl = leftovers.find('\n', at);
    if (nl == std::string::npos) nl = leftovers.size();
    // Empty pieces are skipped, so the text "a\n\nb" yields just "a" and "b".
    if (nl > at) j.leftovers.push_back(leftovers.substr(at, nl - at));
    at = nl + 1;
  }
  // These two are the required fields, even for a journal in the "kept" stage.
  if (j.file.empty() || j.stage.empty()) return fail("unexpected journal in " + app.journal);
  return std::optional<Journal>(std::move(j));
}

Status removeJournal(const AppFiles& app) {
  // An already missing file counts as removed. The directory is synced even then, which makes an
  // earlier removal durable as well.
  if (Status st = removePath(app.journal); !st && st.error().sysErrno() != ENOENT) return st;
  return syncParentDirectory(app.journal);
}

}  // namespace belvane
