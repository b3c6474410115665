// Where the stacks' compose files and the application's record lie: the one place their names
// are built.
//
// Every stack has an active file in the run directory and downloads of releases in the
// download directory. The application's active file is the record of what serves. An update's
// new file lies in the download directory, is parked beside the active file for the switch and
// renamed over it at the install; the file it replaced is kept for a rollback, and the journal
// says what a change in progress has done. Plain values; safe to share.
#pragma once

#include <string>
#include <string_view>

#include "service/record/server.hpp"

namespace belvane {

// RUN/STACK.yaml: the stack's active compose file, whether or not it exists.
std::string activeFile(const server& s, std::string_view stack);
// activeFile when that path exists (file or directory), else "".
std::string activeCompose(const server& s, std::string_view stack);
// DL/STACK-VERSION.yaml
std::string downloadFile(const server& s, std::string_view stack, std::string_view version);

struct AppFiles {
  std::string active;     // RUN/APP.yaml
  std::string parked;     // RUN/APP.yaml.tmp
  std::string previous;   // RUN/APP.previous.yaml: what the last successful change replaced
  std::string record;     // RUN/APP.release.json: the release the active file holds
  std::string journal;    // RUN/APP.journal.json: the change in progress
  std::string downloads;  // DL

  // DL/APP-VERSION.yaml
  std::string download(std::string_view version) const;
  // Whether `name`, a file name in DL, is one of the application's downloads.
  static bool isDownload(std::string_view name);
  // The previous file while an install links it: PREVIOUS.tmp.
  std::string previousLink() const { return previous + ".tmp"; }
  // The record while it is written, before the rename that makes it the record: RECORD.tmp.
  std::string stagedRecord() const { return record + ".tmp"; }
  // The kept previous release on its way to replace an empty active file (not the parked
  // name: that one may still be a leftover of an interrupted change).
  std::string restoring() const { return active + ".restore"; }
};

AppFiles appFiles(const server& s);

// The longest version whose download file name still fits in one file name (255 bytes).
inline constexpr size_t kMaxVersionLength =
    255 - kAppName.size() - std::string_view("-.yaml").size();

}  // namespace belvane
