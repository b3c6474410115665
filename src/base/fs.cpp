#include "base/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace belvane {

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // -1 marks the source as empty, so its destructor does not close the descriptor now owned here.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::open(std::string_view path, int flags, mode_t mode) {
  std::string p(path);
  // c_str() would end at an embedded NUL and open a different, shorter path, so such a path is
  // refused with EINVAL.
  if (!noNul(path)) return fail(Error::sys("open", p, EINVAL));
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::sys("open", p, errno));
  return File(fd, std::move(p));
}

Status File::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys("write", path_, errno));
    }
    // write may take fewer bytes than asked, so the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

// Copies from the current offset of src to the current offset of this file. A failure leaves the
// chunks written so far in place.
Status File::copyFrom(File& src) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t r = ::read(src.fd_, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys("read", src.path_, errno));
    }
    if (r == 0) return {};
    if (auto st = writeAll(std::string_view(buf.data(), static_cast<size_t>(r))); !st) return st;
  }
}

Result<std::string> File::readAll(size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys("read", path_, errno));
    }
    if (r == 0) return out;
    // Checked before appending, so the result never exceeds the limit. With a limit of 10, 8 bytes
    // held and 3 more read fail with EFBIG, while 2 more are accepted.
    if (out.size() + static_cast<size_t>(r) > limit) return fail(Error::sys("read", path_, EFBIG));
    out.append(buf, static_cast<size_t>(r));
  }
}

Status File::chown(uid_t uid, gid_t gid) {
  int rc;
  do {
    rc = ::fchown(fd_, uid, gid);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(Error::sys("chown", path_, errno));
  return {};
}

Status File::sync() {
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(Error::sys("fsync", path_, errno));
  return {};
}

Result<struct stat> statPath(std::string_view path) {
  std::string p(path);
  if (!noNul(path)) return fail(Error::sys("stat", p, EINVAL));
  struct stat st {};
  if (::stat(p.c_str(), &st) < 0) return fail(Error::sys("stat", p, errno));
  return st;
}

Status renamePath(std::string_view from, std::string_view to) {
  std::string a(from), b(to);
  std::string label = a + " " + b;
  if (!noNul(from) || !noNul(to)) return fail(Error::sys("rename", label, EINVAL));
  if (::rename(a.c_str(), b.c_str()) < 0) return fail(Error::sys("rename", label, errno));
  return {};
}

Status linkPath(std::string_view from, std::string_view to) {
  std::string a(from), b(to);
  std::string label = a + " " + b;
  if (!noNul(from) || !noNul(to)) return fail(Error::sys("link", label, EINVAL));
  if (::link(a.c_str(), b.c_str()) < 0) return fail(Error::sys("link", label, errno));
  return {};
}

Status removePath(std::string_view path) {
  std::string p(path);
  if (!noNul(path)) return fail(Error::sys("remove", p, EINVAL));
  if (::unlink(p.c_str()) == 0) return {};
  // Saved because the rmdir below overwrites errno.
  int unlinkErr = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  // rmdir of a non-directory says ENOTDIR; then unlink's error is the real one.
  int err = errno == ENOTDIR ? unlinkErr : errno;
  return fail(Error::sys("remove", p, err));
}

Status mkdirAll(std::string_view path, mode_t mode) {
  std::string p(path);
  if (!noNul(path)) return fail(Error::sys("mkdir", p, EINVAL));
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::sys("mkdir", p, ENOTDIR));
  }
  // Create the parent first, then this one.
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  // The search starts before any trailing slashes: "/a/b//" has end = 4, the slash found is at 2,
  // and the parent is "/a". A slash at 0 means the parent is the root, which needs no creating.
  size_t slash = p.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = p.substr(0, slash);
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(p.c_str(), mode) < 0) {
    int err = errno;
    // Lost a race with another creator: fine as long as it is a directory now.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::sys("mkdir", p, err));
  }
  return {};
}

namespace {

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can be opened in each
// case.
std::string parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

Status syncParentDirectory(std::string_view path) {
  Result<File> dir = File::open(parentOf(path), O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  return dir->sync();
}

Status syncFileAndDirectory(std::string_view path) {
  Result<File> f = File::open(path, O_RDONLY);
  if (!f) return fail(f.error());
  if (Status st = f->sync(); !st) return st;
  return syncParentDirectory(path);
}

Status writeFileAtomic(std::string_view path, std::string_view data, mode_t mode,
                       std::string_view tmpName) {
  const std::string tmp = tmpName.empty() ? std::string(path) + ".tmp" : std::string(tmpName);
  // The lambda's scope closes the file before the rename or the clean-up. Syncing inside it puts
  // the data on disk before the final name can point to it.
  Status written = [&]() -> Status {
    Result<File> f = File::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!f) return fail(f.error());
    if (Status st = f->writeAll(data); !st) return st;
    return f->sync();
  }();
  if (!written) {
    // A part-written file on a full disk only takes space the next attempt needs.
    (void)removePath(tmp);
    return written;
  }
  if (Status st = renamePath(tmp, path); !st) {
    (void)removePath(tmp);
    return st;
  }
  // The new content is already in place here, so an error from this step does not mean the old
  // file is still there.
  return syncParentDirectory(path);
}

Status renameDurably(std::string_view from, std::string_view to) {
  {
    Result<File> f = File::open(from, O_RDONLY);
    if (!f) return fail(f.error());
    if (Status st = f->sync(); !st) return st;
  }
  if (Status st = renamePath(from, to); !st) return st;
  return syncParentDirectory(to);
}

std::string currentDirectory() {
  std::vector<char> buf(PATH_MAX);
  // Failure is reported as an empty string, which callers must tell apart from a real path.
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  return std::string(buf.data());
}

}  // namespace belvane
