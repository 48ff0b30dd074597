// The per-thread cache of large call buffers: what it keeps, what it gives back, and
// where a block freed by another thread goes.
#include "block_cache.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace cache = mn::block_cache;

// Empties this thread's cache, so that each test starts from nothing kept.
void drain() {
  std::vector<void*> taken;
  for (int c = 0; c < cache::kClasses; ++c) {
    while (cache::shelf.count[c] > 0) taken.push_back(cache::allocate(size_t{1} << (c + cache::kMinClass)));
  }
  for (void* block : taken) ::operator delete(block);
  ASSERT_EQ(cache::shelf.kept_bytes, 0u);
}

TEST(BlockCache, AFreedBlockServesTheNextRequestOfItsClass) {
  drain();
  void* first = cache::allocate(300'000);
  cache::deallocate(first, 300'000);
  // Any request that rounds up to the same 512 KiB class gets the kept block.
  void* second = cache::allocate(400'000);
  EXPECT_EQ(second, first);
  cache::deallocate(second, 400'000);
  // Small and very large requests are never kept.
  for (size_t bytes : {size_t{100}, size_t{4095}, (size_t{8} << 20) + 1}) {
    size_t before = cache::shelf.kept_bytes;
    cache::deallocate(cache::allocate(bytes), bytes);
    EXPECT_EQ(cache::shelf.kept_bytes, before) << bytes;
  }
  drain();
}

TEST(BlockCache, KeepsAtMostItsShareOfBlocksAndBytes) {
  drain();
  const size_t block = size_t{64} << 10;
  std::vector<void*> blocks;
  for (size_t i = 0; i < cache::kBlocksPerClass + 3; ++i) blocks.push_back(cache::allocate(block));
  for (void* b : blocks) cache::deallocate(b, block);
  EXPECT_EQ(cache::shelf.kept_bytes, cache::kBlocksPerClass * block);
  // The kept blocks are handed out again, each once.
  std::set<void*> again;
  for (size_t i = 0; i < cache::kBlocksPerClass; ++i) again.insert(cache::allocate(block));
  EXPECT_EQ(again.size(), cache::kBlocksPerClass);
  EXPECT_EQ(cache::shelf.kept_bytes, 0u);
  for (void* b : again) cache::deallocate(b, block);
  drain();

  const size_t large = size_t{8} << 20;
  blocks.clear();
  for (int i = 0; i < 4; ++i) blocks.push_back(cache::allocate(large));
  for (void* b : blocks) cache::deallocate(b, large);
  EXPECT_EQ(cache::shelf.kept_bytes, cache::kMaxKeptBytes);
  drain();
}

TEST(BlockCache, ABlockFreedOnAnotherThreadJoinsThatThreadsCache) {
  drain();
  const size_t bytes = size_t{1} << 20;
  void* block = nullptr;
  std::thread([&] { block = cache::allocate(bytes); }).join();
  cache::deallocate(block, bytes);
  EXPECT_EQ(cache::shelf.kept_bytes, bytes);
  // A thread that keeps blocks and ends frees them (the leak checker of the sanitizer
  // build watches this).
  std::thread([&] {
    std::vector<int, mn::CachingAllocator<int>> numbers(100'000, 7);
    numbers.resize(300'000, 8);
    EXPECT_EQ(numbers[99'999], 7);
    EXPECT_EQ(numbers[299'999], 8);
  }).join();
  drain();
}

}  // namespace
