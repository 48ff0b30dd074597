// An allocator for the large buffers that one call fills and drops before it returns (the
// pairs of ranked lists, the fused IDs and their sums, a table over them). Each thread
// keeps a few of the blocks it frees and hands them to its next call.
//
// Without it, a call of a few hundred KiB gets fresh pages every time: the system
// allocator maps blocks above 128 KiB and unmaps them when they are freed, and gives the
// top of its heap back once more than that is free. Faulting those pages in again cost a
// third of a rank fusion over a few thousand pairs.
//
// Blocks are kept by size class (powers of two from 4 KiB to 8 MiB), at most
// kBlocksPerClass of each and kMaxKeptBytes in all per thread; smaller requests go to
// the system allocator, which reuses those well by itself, and larger ones too, since a
// call of that size does enough work to pay for its pages. A block freed by another
// thread than the one that took it joins that other thread's cache. When a thread ends,
// its cache is freed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace mn {

namespace block_cache {

inline constexpr int kMinClass = 12;  // 4 KiB
inline constexpr int kMaxClass = 23;  // 8 MiB
inline constexpr int kClasses = kMaxClass - kMinClass + 1;
inline constexpr size_t kBlocksPerClass = 8;
inline constexpr size_t kMaxKeptBytes = size_t{16} << 20;

// Constant-initialised and trivially destructible, so that it is usable for as long as
// its thread runs, even from destructors that run after the closer below.
struct Shelf {
  void* blocks[kClasses][kBlocksPerClass];
  uint8_t count[kClasses];
  size_t kept_bytes;
  bool closed;  // the thread is ending: nothing more is kept
};

inline thread_local Shelf shelf{};

// Frees the thread's kept blocks when the thread ends.
struct Closer {
  ~Closer() {
    for (int c = 0; c < kClasses; ++c) {
      while (shelf.count[c] > 0) ::operator delete(shelf.blocks[c][--shelf.count[c]]);
    }
    shelf.kept_bytes = 0;
    shelf.closed = true;
  }
};
inline thread_local Closer closer;

// The class of a request, or -1 when it is not cached.
inline int class_of(size_t bytes) {
  if (bytes < (size_t{1} << kMinClass) || bytes > (size_t{1} << kMaxClass)) return -1;
  return std::bit_width(bytes - 1) - kMinClass;
}

inline void* allocate(size_t bytes) {
  int c = class_of(bytes);
  if (c < 0) return ::operator new(bytes);
  if (shelf.count[c] > 0) {
    shelf.kept_bytes -= size_t{1} << (c + kMinClass);
    return shelf.blocks[c][--shelf.count[c]];
  }
  return ::operator new (size_t{1} << (c + kMinClass));
}

inline void deallocate(void* block, size_t bytes) {
  int c = class_of(bytes);
  if (c >= 0 && !shelf.closed) {
    size_t size = size_t{1} << (c + kMinClass);
    if (shelf.count[c] < kBlocksPerClass && shelf.kept_bytes + size <= kMaxKeptBytes) {
      (void)&closer;  // the first kept block registers the thread's closer
      shelf.blocks[c][shelf.count[c]++] = block;
      shelf.kept_bytes += size;
      return;
    }
  }
  ::operator delete(block);
}

}  // namespace block_cache

// A standard allocator over the block cache.
template <class T>
struct CachingAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  CachingAllocator() = default;
  template <class U>
  CachingAllocator(const CachingAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(block_cache::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { block_cache::deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const CachingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace mn
