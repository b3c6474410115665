// The process umask set for a scope, so that created modes are exactly the ones a test asks
// for. Header-only, so that the base tests can use it without the rest of the support library.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace belvane::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace belvane::testing
