/*
 * Stores the journal as one line of JSON and reads it back tolerantly. A missing or mistyped
 * member reads as empty or false, and only file and stage are required, so the older all-string
 * form passes through the same helpers. Having no journal is a normal result, kept apart from one
 * that cannot be read or parsed, which startRecovery leaves on disk.
 */
#include "tasks/journal.hpp"

#include <fcntl.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"

namespace belvane {

Status writeJournal(const AppFiles& app, const Journal& j) {
  const nlohmann::json o = {
      {"type", j.type},
      {"version", j.version},
      {"file", j.file},
      {"stage", j.stage},
      {"new_digest", j.newDigest},
      {"previous", j.previous},
      {"keep_previous", j.keepPrevious},
      {"leftovers", j.leftovers},
  };
  // Invalid UTF-8 (a version may hold any byte) is written as U+FFFD, as every reply is.
  return writeFileAtomic(app.journal,
                         o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

namespace {

std::string text(const nlohmann::json& o, const char* key) {
  auto v = o.find(key);
  return v != o.end() && v->is_string() ? v->get<std::string>() : std::string();
}

// Earlier releases wrote "yes" and "no".
bool flag(const nlohmann::json& o, const char* key) {
  auto v = o.find(key);
  if (v == o.end()) return false;
  // A boolean true and the string "yes" give true; "no", a number or null give false.
  return v->is_boolean() ? v->get<bool>() : v->is_string() && v->get<std::string>() == "yes";
}

// Earlier releases wrote the list as one string, a line each.
std::vector<std::string> list(const nlohmann::json& o, const char* key) {
  std::vector<std::string> out;
  auto v = o.find(key);
  if (v == o.end()) return out;
  if (v->is_array()) {
    for (const nlohmann::json& e : *v) {
      if (e.is_string() && !e.get<std::string>().empty()) out.push_back(e.get<std::string>());
    }
    return out;
  }
  const std::string lines = v->is_string() ? v->get<std::string>() : std::string();
  // Empty lines are skipped and the last line needs no newline: "a\n\nb" has nl at 1, 2 and then
  // 4, the size, and gives a and b.
  for (size_t at = 0; at < lines.size();) {
    size_t nl = lines.find('\n', at);
    if (nl == std::string::npos) nl = lines.size();
    if (nl > at) out.push_back(lines.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace

Result<std::optional<Journal>> readJournal(const AppFiles& app) {
  Result<File> f = File::open(app.journal, O_RDONLY);
  if (!f) {
    if (f.error().sysErrno() == ENOENT) return std::optional<Journal>();
    return fail(f.error());
  }
  Result<std::string> body = f->readAll(1 << 20);
  if (!body) return fail(body.error());
  // Malformed text yields a discarded value instead of an exception; that is not an object, so the
  // next check rejects it too.
  nlohmann::json o = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!o.is_object()) return fail("unexpected journal in " + app.journal);
  Journal j;
  j.type = text(o, "type");
  j.version = text(o, "version");
  j.file = text(o, "file");
  j.stage = text(o, "stage");
  j.newDigest = text(o, "new_digest");
  j.previous = text(o, "previous");
  j.keepPrevious = flag(o, "keep_previous");
  j.leftovers = list(o, "leftovers");
  if (j.file.empty() || j.stage.empty()) return fail("unexpected journal in " + app.journal);
  return std::optional<Journal>(std::move(j));
}

Status removeJournal(const AppFiles& app) {
  // An absent journal counts as removed, so the call can be repeated. The directory is synced even
  // then, or a crash could bring back a file whose removal had not reached the disk.
  if (Status st = removePath(app.journal); !st && st.error().sysErrno() != ENOENT) return st;
  return syncParentDirectory(app.journal);
}

}  // namespace belvane
