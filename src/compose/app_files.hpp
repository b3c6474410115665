// Where the application stack's files lie: the one place their names are built.
//
// The active file is the record of what serves. An update's new file lies in the download
// directory, is parked beside the active file for the switch and renamed over it at the
// install; the file it replaced is kept for a rollback, and the journal says what a change in
// progress has done. Plain values; safe to share.
#pragma once

#include <string>
#include <string_view>

#include "service/record/server.hpp"

namespace belvane {

// The application's stack, its service and the stem of its files' names.
inline constexpr std::string_view kAppStack = "quorbin";

struct AppFiles {
  std::string active;     // RUN/quorbin.yaml
  std::string parked;     // RUN/quorbin.yaml.tmp
  std::string previous;   // RUN/quorbin.previous.yaml: what the last successful change replaced
  std::string record;     // RUN/quorbin.release.json: the release the active file holds
  std::string journal;    // RUN/quorbin.journal.json: the change in progress
  std::string downloads;  // DL

  // DL/quorbin-VERSION.yaml
  std::string download(std::string_view version) const;
  // The previous file while an install links it: PREVIOUS.tmp.
  std::string previousLink() const { return previous + ".tmp"; }
  // The kept previous release on its way to replace an empty active file (not the parked
  // name: that one may still be a leftover of an interrupted change).
  std::string restoring() const { return active + ".restore"; }
};

AppFiles appFiles(const server& s);

// The longest version whose download file name still fits in one file name (255 bytes).
inline constexpr size_t kMaxVersionLength = 255 - std::string_view("quorbin-.yaml").size();

}  // namespace belvane
