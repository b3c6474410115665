// The one-instance lock: a write lock on a file, held by one process for its whole life and
// released by the kernel when that process ends, however it ends (SIGKILL included). The file
// also holds the holder's PID for people to read; the lock, not the file's content, decides,
// so a file a killed holder left behind stops no one.
//
// The lock belongs to the process (a POSIX record lock): the commands it starts do not inherit
// it, and one of them outliving the service keeps no later process out. The descriptor is
// closed on exec. Nothing else in the process may open the file: closing any descriptor of it
// would release the lock.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace belvane {

// The detail of the error of a lock another process holds.
struct LockHeld {
  // The holder as this process sees it; 0 when it cannot be told (a holder in a PID namespace
  // this one does not see, whose file names no PID).
  pid_t pid = 0;
};

// The lock, held for as long as the value lives. Movable, not copyable.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&&) = default;
  InstanceLock& operator=(InstanceLock&&) = default;

  // Takes the lock on `path` without waiting, creating the file (mode 0644) and its missing
  // parent directories (0755), and writes this process's PID into it. Fails with an error
  // carrying LockHeld ("PATH is held by PID N") when another process holds it, else with
  // the file-system error ("open PATH: read-only file system", "mkdir DIR: ...").
  static Result<InstanceLock> take(std::string_view path);

 private:
  explicit InstanceLock(File file) : file_(std::move(file)) {}
  File file_;
};

}  // namespace belvane
