/*
 * Keeps the history as a text file that is read and rewritten as a whole. An append loads the old
 * entries, adds the new one, picks lines from the newest back until a bound is reached, and
 * replaces the file in one step. Reading uses the same loader and reverses its result. Both hold
 * the lock across the entire file access, so a reader never meets an append halfway.
 */
#include "tasks/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace belvane {

// Takes no lock itself, since mu_ is not recursive and both callers already hold it.
Result<std::vector<JSONObject>> historyLog::load() const {
  std::vector<JSONObject> out;
  Result<File> f = File::open(path_, O_RDONLY);
  if (!f) {
    if (f.error().sysErrno() == ENOENT) return out;
    return fail(f.error());
  }
  // Only the newest kHistoryBytes count; a larger file is read from there, its first
  // (partial) line skipped.
  bool partialFirst = false;
  if (struct stat st{};
      ::fstat(f->fd(), &st) == 0 && static_cast<size_t>(st.st_size) > kHistoryBytes) {
    // With a file 10 bytes over the bound, reading starts at offset 10, most likely inside a line.
    if (::lseek(f->fd(), st.st_size - static_cast<off_t>(kHistoryBytes), SEEK_SET) < 0) {
      return fail(Error::sys("seek", path_, errno));
    }
    partialFirst = true;
  }
  Result<std::string> text = f->readAll(kHistoryBytes);
  if (!text) return fail(text.error());
  size_t at = 0;
  if (partialFirst) {
    size_t nl = text->find('\n');
    // A tail without any newline is one cut line, so nothing is loaded from it.
    at = nl == std::string::npos ? text->size() : nl + 1;
  }
  while (at < text->size()) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    nlohmann::json j =
        nlohmann::json::parse(text->substr(at, nl - at), nullptr, /*allow_exceptions=*/false);
    at = nl + 1;
    if (!j.is_object()) {
      if (!toldBadLine_) {
        serviceLog("Skipping a line of " + path_ + " that is not a history entry");
        toldBadLine_ = true;
      }
      continue;
    }
    JSONObject entry;
    for (const auto& [k, v] : j.items()) {
      // Values that are not strings are left out, so the next append drops them from the file too.
      if (v.is_string()) entry[k] = v.get<std::string>();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Status historyLog::append(const JSONObject& entry) {
  std::lock_guard lock(mu_);
  Result<std::vector<JSONObject>> all = load();
  // Stopping here leaves the old file as it is; going on would replace it with the new entry
  // alone.
  if (!all) return fail(all.error());
  all->push_back(entry);
  std::vector<std::string> lines;
  size_t bytes = 0;
  // Newest first until either bound is reached.
  for (auto it = all->rbegin(); it != all->rend() && lines.size() < kHistoryKept; ++it) {
    std::string line = jsonObject(*it) + "\n";
    // The newest entry is kept even when it alone exceeds the byte bound.
    if (bytes + line.size() > kHistoryBytes && !lines.empty()) break;
    bytes += line.size();
    lines.push_back(std::move(line));
  }
  std::string body;
  body.reserve(bytes);
  // The lines were gathered newest first, so walking them backwards restores the file's order.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) body += *it;
  return writeFileAtomic(path_, body);
}

Result<std::vector<JSONObject>> historyLog::newestFirst() const {
  std::lock_guard lock(mu_);
  Result<std::vector<JSONObject>> all = load();
  if (all) std::reverse(all->begin(), all->end());
  return all;
}

}  // namespace belvane
