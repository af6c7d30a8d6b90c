#include "base/memory.h"

#include <sys/mman.h>

#include <cstddef>

namespace quorvane {

bool MemoryShort() {
  // As much as the allocator maps at once to grow a thread's arena (64 MiB, glibc's heap size
  // on 64-bit): while that cannot be had, allocations fail though smaller blocks still map.
  // Mapped directly and never touched, so it costs no memory: a malloc() of this size would
  // move the allocator's threshold for mapped blocks, and with it how it works afterwards.
  constexpr std::size_t kProbe = std::size_t{64} << 20;
  void* probe = ::mmap(nullptr, kProbe, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return true;
  ::munmap(probe, kProbe);
  return false;
}

}  // namespace quorvane
