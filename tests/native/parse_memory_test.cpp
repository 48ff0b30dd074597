// The parsing runtime's allocator: blocks inside and outside a scope, reuse of freed
// blocks, what a thread keeps once its scope ends, and a block freed on another thread.
#include "parse_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace memory = mn::parse_memory;

bool aligned(void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

void fill(void* p, size_t bytes, unsigned char seed) {
  auto* b = static_cast<unsigned char*>(p);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(seed + i);
}
bool holds(const void* p, size_t bytes, unsigned char seed) {
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < bytes; ++i) {
    if (b[i] != static_cast<unsigned char>(seed + i)) return false;
  }
  return true;
}

// Grows a block through every kind of move (within its class, to a larger class, from
// the arena to the system allocator) and shrinks it back, checking its bytes each time.
void grow_and_shrink() {
  size_t size = 10;
  void* p = memory::allocate(size);
  fill(p, size, 7);
  for (size_t next : {size_t{16}, size_t{17}, size_t{200}, size_t{512}, size_t{513}, size_t{5000}, size_t{100000},
                      size_t{300}, size_t{8}}) {
    p = memory::reallocate(p, next);
    ASSERT_TRUE(aligned(p));
    ASSERT_TRUE(holds(p, std::min(size, next), 7)) << size << " -> " << next;
    fill(p, next, 7);
    size = next;
  }
  memory::release(p);
}

TEST(ParseMemory, BlocksKeepTheirBytesThroughEveryReallocation) {
  grow_and_shrink();  // outside a scope: the system allocator
  memory::Scope scope;
  grow_and_shrink();
  void* fresh = memory::reallocate(nullptr, 40);  // realloc of nothing allocates
  EXPECT_TRUE(aligned(fresh));
  memory::release(fresh);
}

TEST(ParseMemory, ZeroedBlocksAreZeroEvenWhenReused) {
  memory::Scope scope;
  void* dirty = memory::allocate(96);
  std::memset(dirty, 0xAB, 96);
  void* keep = memory::allocate(8);  // so that the dirty block is not the newest
  memory::release(dirty);
  auto* zeroed = static_cast<unsigned char*>(memory::allocate_zeroed(12, 8));
  EXPECT_EQ(static_cast<void*>(zeroed), dirty);
  for (size_t i = 0; i < 96; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  memory::release(zeroed);
  memory::release(keep);
}

TEST(ParseMemory, LiveBlocksNeverOverlap) {
  memory::Scope scope;
  std::vector<std::pair<char*, size_t>> live;
  uint32_t state = 12345;
  for (int step = 0; step < 20000; ++step) {
    state = state * 1103515245u + 12345u;
    if (!live.empty() && state % 3 == 0) {
      size_t at = (state >> 8) % live.size();
      ASSERT_TRUE(holds(live[at].first, live[at].second, static_cast<unsigned char>(live[at].second)));
      memory::release(live[at].first);
      live[at] = live.back();
      live.pop_back();
      continue;
    }
    size_t bytes = (state >> 4) % 700;  // small and large
    auto* p = static_cast<char*>(memory::allocate(bytes));
    ASSERT_TRUE(aligned(p));
    fill(p, bytes, static_cast<unsigned char>(bytes));
    live.push_back({p, bytes});
  }
  for (auto [p, bytes] : live) {
    ASSERT_TRUE(holds(p, bytes, static_cast<unsigned char>(bytes)));
    memory::release(p);
  }
}

TEST(ParseMemory, ChurnInsideAScopeReusesFreedBlocks) {
  memory::Scope scope;
  std::vector<void*> held;
  for (int i = 0; i < 1000; ++i) held.push_back(memory::allocate(64));
  size_t chunks = memory::chunk_count();
  // Far more than a chunk's worth of requests, each freed before the next of its size.
  for (int round = 0; round < 200; ++round) {
    std::vector<void*> temporary;
    for (int i = 0; i < 1000; ++i) temporary.push_back(memory::allocate(48 + (i % 4) * 16));
    for (void* p : temporary) memory::release(p);
  }
  EXPECT_LE(memory::chunk_count(), chunks + 1);
  for (void* p : held) memory::release(p);
}

TEST(ParseMemory, TheOutermostScopeEndsWithOneChunkKept) {
  {
    memory::Scope outer;
    std::vector<void*> blocks;
    for (size_t i = 0; i < 3 * memory::kChunkBytes / 256; ++i) blocks.push_back(memory::allocate(240));
    ASSERT_GE(memory::chunk_count(), 3u);
    void* outer_block = memory::allocate(100);
    fill(outer_block, 100, 3);
    {
      memory::Scope inner;
      memory::release(memory::allocate(100));
    }
    // The inner scope's end starts nothing over.
    EXPECT_TRUE(holds(outer_block, 100, 3));
    EXPECT_GE(memory::chunk_count(), 3u);
  }
  EXPECT_EQ(memory::chunk_count(), 1u);
}

TEST(ParseMemory, ABlockFreedOnAnotherThreadIsNeverHandedOutTwice) {
  memory::Scope scope;
  void* mine = memory::allocate(64);
  void* newest = memory::allocate(64);
  std::thread([&] {
    memory::Scope theirs;
    memory::release(mine);
    // That thread's arena does not take the block in.
    void* p = memory::allocate(64);
    EXPECT_NE(p, mine);
    memory::release(p);
  }).join();
  std::set<void*> handed;
  for (int i = 0; i < 100; ++i) handed.insert(memory::allocate(64));
  EXPECT_EQ(handed.count(mine), 0u);
  EXPECT_EQ(handed.count(newest), 0u);
}

}  // namespace
