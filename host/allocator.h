#pragma once
// The host process and the C allocator (glibc malloc). Conversions run on many threads (the
// bridge's workers, the workspace's job pool, the encoders' own threads), and glibc gives each
// thread that meets a busy arena an arena of its own, up to eight per core; memory freed inside an
// arena stays with the process. Both functions are no-ops where the allocator is not glibc's.

namespace zezido::host {

// Caps the allocator at a few arenas, which the threads then share, lets large blocks (frames,
// encoded outputs) come from their own mappings, returned to the system when freed, and keeps at
// most 1 MiB free at the top of an arena. Call at start-up, before threads exist.
void limitAllocatorArenas();

// Hands the free memory of every arena back to the system (malloc_trim). It walks every arena:
// call it after a large release (a workspace closed, an export run finished), on a thread that
// nothing waits on.
void returnFreedMemory();

}  // namespace zezido::host
