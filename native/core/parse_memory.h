// Memory for the parsing runtime. A syntax tree is built from many small blocks, one or
// two per node, and the whole tree dies when its file is done. Taking each block from the
// system allocator and handing it back cost about a seventh of a parse: the allocator's
// bookkeeping, its consolidation of freed blocks, the pages it gave back and faulted in
// again, and nodes spread over memory that the extractors then walk.
//
// Inside a `Scope` (one file: its parser, its tree and every walk over it), small blocks
// are carved one after another from a per-thread arena of kChunkBytes chunks, so that a
// tree lies in memory in the order it was built. A small block freed inside the scope is
// reused for the next request of its size class (multiples of kGranule bytes up to
// kLargestSmall), so that a parse that discards much (error recovery) stays near the
// memory of its live nodes. When the outermost scope ends, the arena starts over and
// keeps a single chunk for the next file. Larger blocks, and every block outside a scope,
// come from the system allocator.
//
// Every block carries a header of kHeader bytes before the caller's memory, with its size
// and where it came from, since the runtime frees and reallocates without giving a size.
// Nothing the runtime allocates inside a scope may outlive it.
#pragma once

#include <cstddef>

namespace mn::parse_memory {

inline constexpr size_t kHeader = 16;  // keeps the caller's memory 16-byte aligned
inline constexpr size_t kGranule = 16;
inline constexpr size_t kLargestSmall = 512;
inline constexpr size_t kChunkBytes = size_t{1} << 20;

// The parsing runtime's allocation functions.
void* allocate(size_t bytes);
void* allocate_zeroed(size_t count, size_t size);
void* reallocate(void* block, size_t bytes);
void release(void* block);

// The arena's lifetime on the calling thread; scopes nest.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// Chunks the calling thread's arena holds.
size_t chunk_count();

// Makes the parsing runtime allocate through these functions. Runs before the runtime's
// first allocation, since a block must be freed by the allocator that made it, and only
// once; `Scope` calls it.
void install();

}  // namespace mn::parse_memory
