// Handing freed heap memory back to the system. The allocator keeps what large requests
// freed for reuse, so one burst of large bodies would otherwise leave the process at its
// peak size for as long as it runs.
#pragma once

namespace lf::platform {

// Called once at start, before other threads exist: every thread allocates from one heap,
// so that `release_free_memory` reaches all the memory the process has freed.
void use_one_heap();

// Asks the allocator to return the free pages it holds to the system. Costs a walk over the
// heap: call it once large requests are done, not after each request.
void release_free_memory();

}  // namespace lf::platform
