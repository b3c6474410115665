#include "tasks/history.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace belvane {

Result<std::vector<JSONObject>> historyLog::load() const {
  std::vector<JSONObject> out;
  Result<File> f = File::open(path_, O_RDONLY);
  if (!f) {
    if (f.error().sysErrno() == ENOENT) return out;
    return fail(f.error());
  }
  Result<std::string> text = f->readAll();
  if (!text) return fail(text.error());
  size_t at = 0;
  while (at < text->size()) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    nlohmann::json j =
        nlohmann::json::parse(text->substr(at, nl - at), nullptr, /*allow_exceptions=*/false);
    at = nl + 1;
    if (!j.is_object()) continue;
    JSONObject entry;
    for (const auto& [k, v] : j.items()) {
      if (v.is_string()) entry[k] = v.get<std::string>();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Status historyLog::append(const JSONObject& entry) {
  std::lock_guard lock(mu_);
  Result<std::vector<JSONObject>> all = load();
  if (!all) return fail(all.error());
  all->push_back(entry);
  size_t from = all->size() > kHistoryKept ? all->size() - kHistoryKept : 0;
  std::string body;
  for (size_t i = from; i < all->size(); ++i) body += jsonObject((*all)[i]) + "\n";
  const std::string tmp = path_ + ".tmp";
  {
    Result<File> f = File::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!f) return fail(f.error());
    if (Status w = f->writeAll(body); !w) return w;
  }
  return renamePath(tmp, path_);
}

Result<std::vector<JSONObject>> historyLog::newestFirst() const {
  std::lock_guard lock(mu_);
  Result<std::vector<JSONObject>> all = load();
  if (all) std::reverse(all->begin(), all->end());
  return all;
}

}  // namespace belvane
