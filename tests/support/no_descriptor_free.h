// Makes every descriptor the process could open next fail (EMFILE) while it lives: the soft
// limit goes down to the lowest free descriptor number. Header-only, for tests of any layer.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace quorvane::testing {

class NoDescriptorFree {
 public:
  NoDescriptorFree() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoDescriptorFree() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoDescriptorFree(const NoDescriptorFree&) = delete;
  NoDescriptorFree& operator=(const NoDescriptorFree&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace quorvane::testing
