// The worker pool: every index is visited exactly once in contiguous ranges, results land
// by index, failures reach the caller only after all ranges are done, and the pool keeps
// working across many calls, nested and concurrent submissions, and fork().
#include "pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using mn::pool::parallel_for;

// Runs one parallel_for and checks how it cut [0, n): contiguous ranges that cover every
// index once, each of at least min_chunk elements except the last.
void check_ranges(size_t n, size_t min_chunk) {
  std::mutex mu;
  std::vector<std::pair<size_t, size_t>> ranges;
  std::vector<std::atomic<int>> visits(n);
  parallel_for(n, min_chunk, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) visits[i].fetch_add(1);
    std::lock_guard<std::mutex> lock(mu);
    ranges.emplace_back(begin, end);
  });
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(visits[i].load(), 1) << "index " << i << " of " << n;
  std::sort(ranges.begin(), ranges.end());
  size_t expected_begin = 0;
  for (size_t r = 0; r < ranges.size(); ++r) {
    ASSERT_EQ(ranges[r].first, expected_begin);
    ASSERT_LT(ranges[r].first, ranges[r].second);
    if (r + 1 < ranges.size()) {
      ASSERT_GE(ranges[r].second - ranges[r].first, std::max<size_t>(min_chunk, 1));
    }
    expected_begin = ranges[r].second;
  }
  ASSERT_EQ(expected_begin, n);
}

TEST(WorkerPool, VisitsEveryIndexOnceInContiguousRanges) {
  EXPECT_GE(mn::pool::worker_count(), 1u);
  for (size_t n : {0, 1, 2, 3, 7, 64, 1000, 100003}) {
    for (size_t min_chunk : {0, 1, 5, 64, 1000, 200000}) check_ranges(n, min_chunk);
  }
}

TEST(WorkerPool, ResultsLandByIndex) {
  std::vector<uint64_t> out(200000, 0);
  parallel_for(out.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) out[i] = i * i + 1;
  });
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i * i + 1);
}

TEST(WorkerPool, EmptyRangeRunsNothing) {
  bool called = false;
  parallel_for(0, 1, [&](size_t, size_t) { called = true; });
  EXPECT_FALSE(called);
}

TEST(WorkerPool, FailureReachesTheCallerAfterEveryRange) {
  const size_t n = 4096;
  for (size_t bad = 0; bad < n; bad += 331) {
    std::atomic<size_t> done{0}, failed_size{0};
    try {
      parallel_for(n, 1, [&](size_t begin, size_t end) {
        if (begin <= bad && bad < end) {
          failed_size = end - begin;
          throw std::runtime_error("range " + std::to_string(begin));
        }
        std::this_thread::yield();  // let the failure come first now and then
        done.fetch_add(end - begin);
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("range ", 0), 0u);
    }
    EXPECT_EQ(done.load() + failed_size.load(), n) << "the call returned before every range had run";
  }
  // Every range throwing: one exception comes out, and the pool still works.
  EXPECT_THROW(parallel_for(1000, 1, [](size_t, size_t) { throw std::logic_error("all"); }), std::logic_error);
  check_ranges(1000, 1);
}

TEST(WorkerPool, ReusedAcrossManyCalls) {
  for (int call = 0; call < 3000; ++call) {
    size_t n = static_cast<size_t>(call % 97) + 1;
    std::vector<int> out(n, -1);
    parallel_for(n, 1, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) out[i] = call;
    });
    for (int v : out) ASSERT_EQ(v, call);
  }
}

TEST(WorkerPool, NestedCallsComplete) {
  const size_t outer = 64, inner = 500;
  std::vector<uint64_t> sums(outer, 0);
  parallel_for(outer, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      std::vector<uint64_t> values(inner);
      parallel_for(inner, 1, [&](size_t b, size_t e) {
        for (size_t j = b; j < e; ++j) values[j] = i * inner + j;
      });
      for (uint64_t v : values) sums[i] += v;
    }
  });
  for (size_t i = 0; i < outer; ++i) ASSERT_EQ(sums[i], i * inner * inner + inner * (inner - 1) / 2);
}

TEST(WorkerPool, ConcurrentSubmittersGetTheirOwnResults) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < 200; ++call) {
        std::vector<int> out(1000 + t);
        parallel_for(out.size(), 1, [&](size_t begin, size_t end) {
          for (size_t i = begin; i < end; ++i) out[i] = t * 100000 + static_cast<int>(i);
        });
        for (size_t i = 0; i < out.size(); ++i) failures += out[i] != t * 100000 + static_cast<int>(i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// A child forked while other threads keep the pool busy gets a working pool of its own.
TEST(WorkerPool, WorksInAChildForkedWhileBusy) {
  check_ranges(1000, 1);  // the pool exists before the fork
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) {
      std::vector<int> out(5000);
      parallel_for(out.size(), 1, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) out[i] = static_cast<int>(i);
      });
    }
  });
  for (int round = 0; round < 20; ++round) {
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(20);  // a deadlock in the child ends it by signal instead of hanging the test
      std::vector<uint64_t> out(100000);
      parallel_for(out.size(), 1, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) out[i] = 3 * i;
      });
      for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != 3 * i) _exit(1);
      }
      _exit(mn::pool::worker_count() >= 1 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  stop = true;
  busy.join();
}

}  // namespace
