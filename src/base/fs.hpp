// File-system operations with the service's error texts ("open /x: no such file or directory").
//
// Every path is checked for NUL bytes first: such a path fails with "invalid argument" and is
// never used truncated. File owns its descriptor and closes it on destruction.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace belvane {

class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // open(2) with O_CLOEXEC added; `mode` applies when O_CREAT creates the file.
  static Result<File> open(std::string_view path, int flags, mode_t mode = 0666);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of `data` with as few write(2) calls as the kernel allows (one for a regular
  // file). Errors read "write PATH: ...".
  Status writeAll(std::string_view data);
  // Copies everything from `src` until its end. Errors read "read SRC: ..." or "write DST: ...".
  Status copyFrom(File& src);
  // Everything from the current offset to the end; more than `limit` bytes fails with
  // "read PATH: file too large".
  Result<std::string> readAll(size_t limit = 16 << 20);
  // fchown, repeated while interrupted. Errors read "chown PATH: ...".
  Status chown(uid_t uid, gid_t gid);
  // fsync(2): what was written is on the disk once this returns. Errors read "fsync PATH: ...".
  Status sync();

 private:
  int fd_ = -1;
  std::string path_;
};

// stat(2), following symbolic links. Errors read "stat PATH: ...".
Result<struct stat> statPath(std::string_view path);
// rename(2). Errors read "rename OLD NEW: ...".
Status renamePath(std::string_view from, std::string_view to);
// link(2): a second name for the file at `from`. Errors read "link OLD NEW: ...".
Status linkPath(std::string_view from, std::string_view to);
// unlink(2), or rmdir(2) for an empty directory. Errors read "remove PATH: ...".
Status removePath(std::string_view path);
// Creates `path` and its missing parents with `mode` (before the umask); existing ones are
// left as they are. Errors read "mkdir PATH: ...".
Status mkdirAll(std::string_view path, mode_t mode);
// The current working directory, or an empty text when it cannot be determined.
std::string currentDirectory();

// fsync(2) of the directory holding `path`, so that a rename or a new name in it survives a
// power cut. Errors read "fsync DIR: ...".
Status syncParentDirectory(std::string_view path);
// fsync(2) of the file at `path`, then of its directory: for a file written in place.
Status syncFileAndDirectory(std::string_view path);
// Replaces `path` with `data` so that after a crash or a power cut it holds either the old
// content or the new one, never a part: a temporary file beside it (`tmp`, PATH.tmp when
// empty), written and fsynced, renamed over `path`, then the directory fsynced. A failure
// removes the temporary file and leaves `path` as it was.
Status writeFileAtomic(std::string_view path, std::string_view data, mode_t mode = 0644,
                       std::string_view tmp = {});
// fsync of `from`, rename(2) over `to`, fsync of the directory of `to`: a whole file moved
// into place durably. Errors as renamePath's, or "fsync PATH: ...".
Status renameDurably(std::string_view from, std::string_view to);

// True when `s` holds no NUL byte (and so can be passed to the system unchanged).
inline bool noNul(std::string_view s) {
  return s.find('\0') == std::string_view::npos;
}

}  // namespace belvane
