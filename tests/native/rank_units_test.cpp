// The whole-step sums against plain single-precision addition, one rounded step at a
// time: every shortcut must give the same bits, at every binade, across binade edges,
// at halfway cases, for subnormals and up to overflow.
#include "rank_units.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using mn::graph::Binade;
using mn::graph::DanglingRuns;

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// A non-negative finite float of a random binade near `level` (1 to 254), or an exact
// halfway case for an accumulator of binade `level` when `halfway` is set (the lowest
// binade has none: half its unit is below the smallest subnormal).
float value_near(std::mt19937& rng, uint32_t level, bool halfway) {
  std::uniform_int_distribution<int> offset(-30, 2);
  if (halfway && level > 1) {
    // (2k + 1) * 2^(level - 151): half a unit of the binade plus whole units.
    int shift = std::uniform_int_distribution<int>(0, 22)(rng);
    uint32_t odd = (std::uniform_int_distribution<uint32_t>(0, (1u << shift) - 1)(rng) << 1) | 1;
    return std::ldexp(static_cast<float>(odd), static_cast<int>(level) - 151);
  }
  int biased = std::clamp(static_cast<int>(level) + offset(rng), 0, 254);
  uint32_t mantissa = std::uniform_int_distribution<uint32_t>(0, 0x7FFFFF)(rng);
  if (rng() % 4 == 0) mantissa &= 0x7FFF00;  // few low bits: exact sums and near-halves
  return from_bits((static_cast<uint32_t>(biased) << 23) | mantissa);
}

std::vector<uint32_t> interesting_levels() {
  return {1, 2, 3, 20, 22, 23, 24, 25, 60, 100, 126, 127, 128, 150, 200, 252, 253, 254};
}

TEST(ShareUnits, MatchFloatAdditionWithinTheBinade) {
  std::mt19937 rng(1);
  size_t checked = 0, halfway = 0;
  for (uint32_t level : interesting_levels()) {
    for (int i = 0; i < 20000; ++i) {
      uint32_t mantissa = std::uniform_int_distribution<uint32_t>(0, 0x7FFFFF)(rng);
      float acc = from_bits(((level == 1 && rng() % 2) ? 0 : level << 23) | mantissa);
      Binade b;
      ASSERT_TRUE(Binade::of(acc, b));
      ASSERT_EQ(bits(b.value()), bits(acc));
      bool tie = rng() % 5 == 0 && b.level > 1;
      float share = value_near(rng, b.level, tie);
      int64_t units = mn::graph::share_units(b.level, share);
      if (tie) {
        ASSERT_GE(units, Binade::kUnits) << share;
        ASSERT_TRUE(mn::graph::is_halfway(b.level, share)) << "level " << level << " share " << share;
        ++halfway;
      }
      if (units < Binade::kUnits) {
        ASSERT_FALSE(mn::graph::is_halfway(b.level, share)) << share;
      }
      if (b.units + units < Binade::kUnits) {
        ASSERT_EQ(bits(Binade{b.level, b.units + units}.value()), bits(acc + share))
            << "level " << level << " acc " << acc << " share " << share;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100000u);
  EXPECT_GT(halfway, 10000u);
}

#if defined(__SSE2__) && !defined(MN_FORCE_SCALAR)
TEST(ShareUnits, FourAtOnceMatchOneAtATime) {
  struct In {
    uint32_t source;
  };
  std::mt19937 rng(2);
  for (uint32_t level : interesting_levels()) {
    if (level < mn::graph::kScaledLevel) continue;
    for (int i = 0; i < 20000; ++i) {
      float shares[4];
      int64_t one_by_one = 0;
      bool flagged = false;
      for (float& s : shares) {
        s = value_near(rng, level, rng() % 40 == 0);  // so that some blocks hold none
        int64_t u = mn::graph::share_units(level, s);
        flagged |= u >= Binade::kUnits;
        one_by_one += u;
      }
      const In in[4] = {{0}, {1}, {2}, {3}};
      int64_t together = mn::graph::block_units(shares, in, level);
      if (flagged) {
        ASSERT_EQ(together, -1);
      } else {
        ASSERT_EQ(together, one_by_one);
      }
    }
  }
}
#endif

// Runs of shares, taken by DanglingRuns, against adding them one at a time.
TEST(DanglingRuns, RunsMatchStepByStepSums) {
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    uint32_t level = interesting_levels()[rng() % interesting_levels().size()];
    size_t count = std::uniform_int_distribution<size_t>(0, 600)(rng);
    std::vector<float> deltas(count);
    for (float& d : deltas) {
      uint32_t near =
          std::clamp<int>(static_cast<int>(level) + std::uniform_int_distribution<int>(-4, 12)(rng), 1, 254);
      d = value_near(rng, near, rng() % 8 == 0);
    }
    if (round % 10 == 0) std::fill(deltas.begin(), deltas.end(), value_near(rng, level, true));  // all halfway
    DanglingRuns runs;
    ASSERT_TRUE(runs.reset(deltas));
    for (int i = 0; i < 40; ++i) {
      size_t j = std::uniform_int_distribution<size_t>(0, count)(rng);
      size_t end = std::uniform_int_distribution<size_t>(j, count)(rng);
      float start = value_near(rng, level, false);
      Binade acc;
      ASSERT_TRUE(Binade::of(start, acc));
      float expected = start;
      for (size_t k = j; k < end; ++k) expected = expected + deltas[k];
      ASSERT_EQ(bits(runs.run(acc, j, end)), bits(expected))
          << "round " << round << " level " << level << " [" << j << ", " << end << ")";
    }
  }
}

TEST(DanglingRuns, OverflowEndsInInfinity) {
  std::vector<float> deltas(50, 0x1p126f);
  DanglingRuns runs;
  ASSERT_TRUE(runs.reset(deltas));
  Binade acc;
  ASSERT_TRUE(Binade::of(0x1.fffffep127f, acc));
  EXPECT_TRUE(std::isinf(runs.run(acc, 0, deltas.size())));
  ASSERT_TRUE(Binade::of(1.0f, acc));
  float expected = 1.0f;
  for (float d : deltas) expected = expected + d;
  EXPECT_EQ(bits(runs.run(acc, 0, deltas.size())), bits(expected));
}

TEST(DanglingRuns, RefusesNegativeAndNonFiniteShares) {
  DanglingRuns runs;
  for (float bad : {-1.0f, -0.0f, INFINITY, NAN}) {
    std::vector<float> deltas = {1.0f, bad, 2.0f};
    EXPECT_FALSE(runs.reset(deltas)) << bad;
  }
  std::vector<float> fine = {0.0f, 1e-45f, 3.4e38f};
  EXPECT_TRUE(runs.reset(fine));
}

}  // namespace
