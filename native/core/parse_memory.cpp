#include "parse_memory.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define MN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MN_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef MN_ADDRESS_SANITIZER
#define MN_ADDRESS_SANITIZER 0
#endif

namespace mn::parse_memory {
namespace {

// Before the caller's memory of every block.
struct Arena;
struct Header {
  size_t capacity;  // usable bytes
  Arena* owner;     // the arena it was carved from; null: from the system allocator
};
static_assert(sizeof(Header) == kHeader);

struct FreeBlock {
  FreeBlock* next;
};

// A piece of the arena; blocks follow the first kHeader bytes.
struct Chunk {
  Chunk* next;
};
static_assert(sizeof(Chunk) <= kHeader);

constexpr size_t kClasses = kLargestSmall / kGranule;

// Constant-initialised and trivially destructible, so that it is usable for as long as
// its thread runs, even from destructors that run after the closer below.
struct Arena {
  Chunk* chunks;  // newest first
  char* cur;      // free space of the newest chunk: [cur, end)
  char* end;
  FreeBlock* freed[kClasses];  // small blocks freed in the current scope, by class
  size_t depth;                // nested scopes open on this thread
  bool closed;                 // the thread is ending
};

thread_local Arena arena{};

Header& header_of(void* block) { return *reinterpret_cast<Header*>(static_cast<char*>(block) - kHeader); }

void free_chunks(Chunk* chunk) {
  while (chunk) std::free(std::exchange(chunk, chunk->next));
}

// Frees the thread's arena when the thread ends.
struct Closer {
  ~Closer() {
    free_chunks(arena.chunks);
    arena = Arena{};
    arena.closed = true;
  }
};
thread_local Closer closer;

// The runtime has no way to fail an allocation: like its own default allocator, this one
// stops the process when the system has no memory left.
[[noreturn]] void out_of_memory(size_t bytes) {
  std::fprintf(stderr, "morvane_native: failed to allocate %zu bytes for parsing\n", bytes);
  std::abort();
}

void* from_system(size_t bytes) {
  if (bytes > SIZE_MAX - kHeader) out_of_memory(bytes);
  void* base = std::malloc(bytes + kHeader);
  if (!base) out_of_memory(bytes);
  new (base) Header{bytes, nullptr};
  return static_cast<char*>(base) + kHeader;
}

size_t class_of(size_t capacity) { return capacity / kGranule - 1; }

// A small block (at most kLargestSmall bytes) of the open scope: one freed in it, else
// the next one of the newest chunk.
void* from_arena(size_t bytes) {
  size_t capacity = bytes == 0 ? kGranule : (bytes + kGranule - 1) / kGranule * kGranule;
  FreeBlock*& freed = arena.freed[class_of(capacity)];
  if (freed) return std::exchange(freed, freed->next);
  size_t need = capacity + kHeader;
  if (static_cast<size_t>(arena.end - arena.cur) < need) {
    auto* chunk = static_cast<Chunk*>(std::malloc(kChunkBytes));
    if (!chunk) out_of_memory(kChunkBytes);
    (void)&closer;  // the first chunk registers the thread's closer
    chunk->next = arena.chunks;
    arena.chunks = chunk;
    arena.cur = reinterpret_cast<char*>(chunk) + kHeader;
    arena.end = reinterpret_cast<char*>(chunk) + kChunkBytes;
  }
  char* base = std::exchange(arena.cur, arena.cur + need);
  new (base) Header{capacity, &arena};
  return base + kHeader;
}

}  // namespace

void* allocate(size_t bytes) {
  return arena.depth > 0 && !arena.closed && bytes <= kLargestSmall ? from_arena(bytes) : from_system(bytes);
}

void* allocate_zeroed(size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) out_of_memory(SIZE_MAX);
  void* block = allocate(bytes);
  std::memset(block, 0, bytes);
  return block;
}

void release(void* block) {
  if (!block) return;
  Header& header = header_of(block);
  if (!header.owner) {
    std::free(&header);
    return;
  }
  // An arena block is freed inside the scope that made it, so on its thread; were it not,
  // it would stay where it is until its arena starts over.
  if (header.owner != &arena) return;
  if (static_cast<char*>(block) + header.capacity == arena.cur) {
    arena.cur = reinterpret_cast<char*>(&header);  // the newest block: its space is free again
    return;
  }
  FreeBlock*& freed = arena.freed[class_of(header.capacity)];
  freed = new (block) FreeBlock{freed};
}

void* reallocate(void* block, size_t bytes) {
  if (!block) return allocate(bytes);
  Header& header = header_of(block);
  if (!header.owner) {
    if (bytes > SIZE_MAX - kHeader) out_of_memory(bytes);
    void* base = std::realloc(&header, bytes + kHeader);
    if (!base) out_of_memory(bytes);
    static_cast<Header*>(base)->capacity = bytes;
    return static_cast<char*>(base) + kHeader;
  }
  if (bytes <= header.capacity) return block;
  void* moved = allocate(bytes);
  std::memcpy(moved, block, header.capacity);
  release(block);
  return moved;
}

Scope::Scope() {
  install();
  ++arena.depth;
}

Scope::~Scope() {
  if (--arena.depth > 0) return;
  // Every block of the scope is dead: the arena starts over, keeping one chunk.
  if (arena.chunks) {
    free_chunks(arena.chunks->next);
    arena.chunks->next = nullptr;
    arena.cur = reinterpret_cast<char*>(arena.chunks) + kHeader;
    arena.end = reinterpret_cast<char*>(arena.chunks) + kChunkBytes;
  }
  for (FreeBlock*& freed : arena.freed) freed = nullptr;
}

size_t chunk_count() {
  size_t count = 0;
  for (Chunk* chunk = arena.chunks; chunk; chunk = chunk->next) ++count;
  return count;
}

void install() {
#if MN_ADDRESS_SANITIZER
  // Under AddressSanitizer the runtime keeps the system allocator, whose every block the
  // sanitizer watches; inside a chunk of the arena it would see nothing.
#else
  static const bool installed = (ts_set_allocator(allocate, allocate_zeroed, reallocate, release), true);
  (void)installed;
#endif
}

}  // namespace mn::parse_memory
