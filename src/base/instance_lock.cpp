#include "base/instance_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace belvane {

namespace {

flock wholeFile(short type) {
  flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

// The PID the holder wrote, read through this process's own descriptor (another one, once
// closed, would drop a lock this process held).
pid_t writtenPID(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end == buf || pid < 0) return 0;
  return pid;
}

}  // namespace

Result<InstanceLock> InstanceLock::take(std::string_view path) {
  std::string p(path);
  if (size_t slash = p.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Status st = mkdirAll(p.substr(0, slash), 0755); !st) return fail(st.error());
  }
  Result<File> file = File::open(p, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (!file) return fail(file.error());
  const int fd = file->fd();
  // A holder that ends between the two calls leaves no one to name: try again, a few times.
  for (int attempt = 1;; ++attempt) {
    flock want = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &want) == 0) break;
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
      return fail(Error::sys("lock", p, errno));
    }
    flock held = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &held) < 0) return fail(Error::sys("lock", p, errno));
    if (held.l_type == F_UNLCK && attempt < 4) continue;
    pid_t pid = held.l_type == F_UNLCK ? 0 : held.l_pid;
    if (pid <= 0) pid = writtenPID(fd);
    std::string who = pid > 0 ? "PID " + std::to_string(pid) : "another process";
    return fail(Error::withDetail(p + " is held by " + who, LockHeld{pid}));
  }
  const std::string line = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) < 0) return fail(Error::sys("truncate", p, errno));
  ssize_t w = ::pwrite(fd, line.data(), line.size(), 0);
  if (w != static_cast<ssize_t>(line.size()))
    return fail(Error::sys("write", p, w < 0 ? errno : EIO));
  return InstanceLock(std::move(*file));
}

}  // namespace belvane
