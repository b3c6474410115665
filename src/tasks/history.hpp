// The history of finished updates and rollbacks: one JSON object a line in a file of the
// service's data directory, the newest last, the last `kHistoryKept` kept.
//
// Safe for concurrent use: one lock of its own serialises the rewrites and the reads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "service/http/http.hpp"

namespace belvane {

inline constexpr size_t kHistoryKept = 200;
// The most the file holds: the oldest entries go first beyond it, and a larger file (from
// before this bound) is read from its tail. 200 entries with the longest error fit.
inline constexpr size_t kHistoryBytes = 16 << 20;

class historyLog {
 public:
  explicit historyLog(std::string path) : path_(std::move(path)) {}
  historyLog(const historyLog&) = delete;
  historyLog& operator=(const historyLog&) = delete;

  // Adds `entry` (rewriting the file through a temporary one, fsynced, and a rename), dropping
  // the oldest beyond kHistoryKept entries or kHistoryBytes. Lines of the old file that are not
  // JSON objects are dropped, with one log line the first time.
  Status append(const JSONObject& entry);

  // Every entry, newest first; none when the file does not exist.
  Result<std::vector<JSONObject>> newestFirst() const;

 private:
  Result<std::vector<JSONObject>> load() const;  // oldest first; call with mu_ held

  const std::string path_;
  mutable std::mutex mu_;
  mutable bool toldBadLine_ = false;  // guarded by mu_
};

}  // namespace belvane
