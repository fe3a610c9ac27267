// The one place where giving memory back differs between systems.
//
// glibc: threads allocate from several heaps, and malloc_trim returns the free pages inside
// each but cannot shrink the free space at the end of any heap but the first; that end is
// where the memory of a burst stays (its trim threshold has grown to twice the largest block
// freed). With one heap, malloc_trim reaches all of it. Small allocations still come from
// each thread's own cache, so the shared heap's lock is rarely taken on the common path.
// macOS: malloc_zone_pressure_relief returns what the zones keep; its zones need no setup.
// Other systems: no calls.
#include "platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__APPLE__)
#include <malloc/malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lf::platform {

void use_one_heap() {
#if defined(__GLIBC__) && !defined(__APPLE__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

void release_free_memory() {
#if defined(__APPLE__)
  malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace lf::platform
