// Long work on the pool and on the calling thread stops once its interrupt says so, and
// the pool serves later work as before.
#include "interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "pool.h"
#include "utils.h"
#include "vectors.h"

namespace mn {
namespace {

// A check that asks to stop from its `after`-th run on, counting its runs and the threads
// that ran it.
struct CountingCheck {
  int after;
  std::atomic<int> runs{0};
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> off_caller{false};

  static bool run(void* context) {
    auto* self = static_cast<CountingCheck*>(context);
    if (std::this_thread::get_id() != self->caller) self->off_caller = true;
    return ++self->runs >= self->after;
  }
};

TEST(Interrupt, PollRunsTheCheckAtMostOncePerInterval) {
  CountingCheck check{1000};
  Interrupt interrupt(CountingCheck::run, &check);
  for (int i = 0; i < 100000; ++i) interrupt.poll();
  EXPECT_LE(check.runs, 2);
  EXPECT_FALSE(interrupt.stopped());
  EXPECT_FALSE(no_interrupt().checks());
}

TEST(Interrupt, StopsPoolWorkAndCheckOnlyOnTheCallingThread) {
  CountingCheck check{3};
  Interrupt interrupt(CountingCheck::run, &check);
  std::vector<std::atomic<int>> ran(64);
  std::atomic<bool> caller_ran{false};
  auto started = std::chrono::steady_clock::now();
  pool::parallel_for(
      ran.size(), 1,
      [&](size_t begin, size_t end) {
        if (std::this_thread::get_id() == check.caller) caller_ran = true;
        for (size_t i = begin; i < end; ++i) {
          ++ran[i];
          // Long ranges end early when asked.
          for (int k = 0; k < 200 && !interrupt.stopped(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      },
      interrupt);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(interrupt.stopped());
  EXPECT_EQ(check.runs, 3);
  EXPECT_FALSE(check.off_caller);
  EXPECT_FALSE(caller_ran);
  EXPECT_LT(seconds, 2.0);  // uninterrupted: 64 ranges of a second on a few threads
  int started_ranges = 0;
  for (auto& count : ran) started_ranges += count;
  EXPECT_LT(started_ranges, 64);

  // The pool is whole afterwards.
  std::vector<int> out(1000, 0);
  pool::parallel_for(out.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) out[i] = static_cast<int>(i);
  });
  std::vector<int> expected(1000);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(out, expected);
}

TEST(Interrupt, KernelsReportAnInterruptedErrorAndNoResult) {
  CountingCheck check{1};
  Interrupt stopped(CountingCheck::run, &check);
  stopped.stop();

  std::vector<float> matrix(4096 * 64, 1.0f), query(64, 1.0f), out(4096);
  vectors::Float32Matrix m{reinterpret_cast<const char*>(matrix.data()), 4096, 64, 64 * sizeof(float), sizeof(float)};
  vectors::Float32Vector q{reinterpret_cast<const char*>(query.data()), 64, sizeof(float), true};
  auto prepared = vectors::prepare_batch_query(q, m);
  ASSERT_TRUE(prepared.ok());
  Status scored = vectors::cosine_similarity_batch(*prepared, m, out.data(), stopped);
  ASSERT_FALSE(scored.ok());
  EXPECT_EQ(scored.error().kind, ErrorKind::Interrupted);

  std::vector<std::string> texts(100, "alpha beta gamma");
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto order = utils::mmr_select_indices(std::vector<float>(100, 1.0f), views, 10, 0.5f, stopped);
  ASSERT_FALSE(order.ok());
  EXPECT_EQ(order.error().kind, ErrorKind::Interrupted);

  // Without an interrupt the same calls finish.
  ASSERT_TRUE(vectors::cosine_similarity_batch(*prepared, m, out.data()).ok());
  EXPECT_EQ(out.front(), 1.0f);
  EXPECT_EQ(utils::mmr_select_indices(std::vector<float>(100, 1.0f), views, 10, 0.5f)->size(), 10u);
}

}  // namespace
}  // namespace mn
