// Single-precision sums taken in whole steps. While a float sum stays in one binade,
// every rounded addition of a finite, non-negative value to it adds a whole number of
// units in the binade's last place, fixed by the value and the binade alone (except at a
// halfway case, where ties go to even). PageRank's sums, which must be added one rounded
// step at a time, are taken here as integer sums of those units wherever that is exact.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#if defined(__SSE2__) && !defined(MN_FORCE_SCALAR)
#include <emmintrin.h>
#endif

namespace mn::graph {

// The single-precision format: 23 stored significand bits below an implicit leading one,
// a biased exponent (bias 127) above them, and the sign bit on top. A biased exponent of
// 255 means infinity or NaN, 0 a subnormal.
inline constexpr uint32_t kSignificandBits = 23;
inline constexpr uint32_t kSignificandMask = (uint32_t{1} << kSignificandBits) - 1;
inline constexpr uint32_t kImplicitOne = uint32_t{1} << kSignificandBits;
inline constexpr uint32_t kExponentBias = 127;
inline constexpr uint32_t kInfiniteExponent = 255;

// The unit in the last place of binade `level` (a biased exponent) is
// 2^(level - kUnitExponentOffset): the implicit one weighs 2^(level - 127) and the last
// stored bit 23 places lower.
inline constexpr uint32_t kUnitExponentOffset = kExponentBias + kSignificandBits;
static_assert(kUnitExponentOffset == 150);

// The biased exponent field read together with the sign bit: below kInfiniteExponent
// exactly for finite values with the sign bit clear, the only ones counted in units.
inline uint32_t exponent_and_sign(float x) { return std::bit_cast<uint32_t>(x) >> kSignificandBits; }
inline bool is_finite_non_negative(float x) { return exponent_and_sign(x) < kInfiniteExponent; }

// A finite, non-negative float held as its binade and a count of units in the last place
// of that binade: value = units * 2^(level - 150), level from 1 (subnormals share the
// lowest binade's unit) to 254. While a sum stays in one binade, every rounded addition
// to it is an integer addition of units.
struct Binade {
  // A binade's values run from 2^23 to 2^24 - 1 units (24 significant bits); 2^24 units
  // is the first value of the next binade up.
  static constexpr int64_t kUnits = int64_t{1} << (kSignificandBits + 1);

  uint32_t level;
  int64_t units;

  static bool of(float x, Binade& out) {
    uint32_t bits = std::bit_cast<uint32_t>(x);
    uint32_t biased = bits >> kSignificandBits;
    if (biased >= kInfiniteExponent) return false;  // negative, infinite or NaN
    out.level = std::max<uint32_t>(biased, 1);
    out.units = biased == 0 ? bits : ((bits & kSignificandMask) | kImplicitOne);
    return true;
  }
  // The implicit one of `units` carries into the exponent field, which is why the
  // exponent is set one lower.
  float value() const { return std::bit_cast<float>(static_cast<uint32_t>(((level - 1) << kSignificandBits) + units)); }
};

// Units of the binade `level` that adding a finite non-negative share to a sum of that
// binade adds. When the share's remainder is exactly half a unit the sum hangs on its
// own last bit (ties go to even), and a share of a whole binade or more leaves the binade
// anyway: both count a whole binade more, so that the caller's "stays below one binade"
// test fails and the step is made as a float addition.
//
// From binade kScaledLevel on, 2^(150 - level), one unit's reciprocal, is a normal float:
// scaling the share by it is exact (or leaves far less than half a unit), and truncating
// and subtracting the whole part are exact too, so no step depends on the rounding mode.
// Below that the share's bits are shifted.
//
// kScaledLevel is the lowest level whose reciprocal 2^(150 - level) is at most 2^127, the
// largest normal power of two.
inline constexpr uint32_t kScaledLevel = kUnitExponentOffset - kExponentBias;
static_assert(kScaledLevel == 23);

// 2^(150 - level) as a float: its biased exponent is 150 - level + 127 = 277 - level.
inline float unit_reciprocal(uint32_t level) {
  return std::bit_cast<float>((kUnitExponentOffset + kExponentBias - level) << kSignificandBits);
}

// Shifting a share's significand (24 bits, 25 with the spare bit below) right by this
// many places or more leaves no whole unit and a remainder below half a unit; shifts are
// capped here so that the masks below stay inside 64 bits.
inline constexpr uint32_t kShiftOutAll = kSignificandBits + 3;

inline int64_t shifted_units(uint32_t level, float share) {
  uint32_t bits = std::bit_cast<uint32_t>(share);
  uint32_t biased = bits >> kSignificandBits;
  uint64_t significand = biased == 0 ? bits : ((bits & kSignificandMask) | kImplicitOne);
  int32_t shift = static_cast<int32_t>(level) - static_cast<int32_t>(std::max<uint32_t>(biased, 1));
  if (shift < 0) return Binade::kUnits;
  uint32_t drop = std::min<uint32_t>(static_cast<uint32_t>(shift), kShiftOutAll);
  uint64_t v = significand << 1;  // one spare bit, so that a drop of 0 rounds nothing
  uint64_t rest = v & ((uint64_t{2} << drop) - 1);
  uint64_t half = uint64_t{1} << drop;
  int64_t units = static_cast<int64_t>(v >> (drop + 1)) + (rest > half ? 1 : 0);
  return units + (rest == half ? Binade::kUnits : 0);
}

// A scaled share of this many units or more leaves the binade by itself.
inline constexpr float kWholeBinade = static_cast<float>(Binade::kUnits);

inline int64_t share_units(uint32_t level, float share) {
  if (level < kScaledLevel) [[unlikely]]
    return shifted_units(level, share);
  float t = share * unit_reciprocal(level);
  if (!(t < kWholeBinade)) return Binade::kUnits;
  auto whole = static_cast<int32_t>(t);
  float fraction = t - static_cast<float>(whole);
  return whole + (fraction > 0.5f ? 1 : 0) + (fraction == 0.5f ? Binade::kUnits : 0);
}

// Whether adding `share` to a sum of binade `level` is a halfway case, one that share_units
// counts a whole binade more for.
inline bool is_halfway(uint32_t level, float share) {
  if (level < kScaledLevel) {
    // A share of the sum's binade or below counts the extra binade only at a halfway case.
    uint32_t share_level = std::max<uint32_t>(exponent_and_sign(share), 1);
    return share_level <= level && shifted_units(level, share) >= Binade::kUnits;
  }
  float t = share * unit_reciprocal(level);
  return t < kWholeBinade && t - static_cast<float>(static_cast<int32_t>(t)) == 0.5f;
}

#if defined(__SSE2__) && !defined(MN_FORCE_SCALAR)
// The shares of this many edges are scaled together, one per SSE lane.
inline constexpr size_t kBlockEdges = 4;

// The same for the shares of four edges together, from binade kScaledLevel on: their sum
// of units, or -1 when one of them counts a whole binade.
template <class Incoming>
inline int64_t block_units(const float* share, const Incoming* in, uint32_t level) {
  __m128 s = _mm_setr_ps(share[in[0].source], share[in[1].source], share[in[2].source], share[in[3].source]);
  __m128 t = _mm_mul_ps(s, _mm_set1_ps(unit_reciprocal(level)));
  __m128 half = _mm_set1_ps(0.5f);
  __m128 whole_binade = _mm_cmpge_ps(t, _mm_set1_ps(kWholeBinade));
  __m128i whole = _mm_cvttps_epi32(t);
  __m128 fraction = _mm_sub_ps(t, _mm_cvtepi32_ps(whole));
  if (_mm_movemask_ps(_mm_or_ps(whole_binade, _mm_cmpeq_ps(fraction, half)))) return -1;
  __m128i units = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpgt_ps(fraction, half)));  // rounds up past a half
  units = _mm_add_epi32(units, _mm_shuffle_epi32(units, _MM_SHUFFLE(1, 0, 3, 2)));
  units = _mm_add_epi32(units, _mm_shuffle_epi32(units, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(units);
}
#endif

// The dangling nodes' shares of one iteration. Every node adds all of them to its sum in
// index order, between its incoming edges, each addition rounded on its own.
//
// Done one by one this costs (nodes x dangling nodes) additions per iteration. But while
// a sum stays in its binade, adding a share adds a whole number of units that depends
// only on the share and the binade, except at a halfway case. So per binade (built when
// first needed) a prefix sum of those unit counts, with a whole binade more for every
// halfway case, tells with one difference whether a run stays in the binade and holds no
// halfway case. Where that fails, the first step that does not fit is added as a float:
// the run's first halfway case, read from the level's list of them, when the steps
// before it fit, or else the step that leaves the binade, found by a binary search on the
// same sums.
class DanglingRuns {
 public:
  // The shares of a new iteration; false unless all are finite and non-negative (the
  // units only hold then).
  bool reset(std::span<const float> deltas) {
    deltas_ = deltas;
    ++epoch_;
    return std::all_of(deltas.begin(), deltas.end(), is_finite_non_negative);
  }

  const int64_t* guarded(uint32_t level) { return table(level).guarded.get(); }

  // acc + deltas[j] + ... + deltas[end - 1], added one at a time.
  float run(Binade acc, size_t j, size_t end) {
    for (;;) {
      const Level& t = table(acc.level);
      const int64_t* g = t.guarded.get();
      int64_t room = Binade::kUnits - acc.units;
      if (g[end] - g[j] < room) return Binade{acc.level, acc.units + (g[end] - g[j])}.value();
      // One past the step that does not fit.
      size_t m;
      uint32_t halfway = t.halfway_before[j];
      if (halfway != t.halfway_before[end] && g[t.halfway_at[halfway]] - g[j] < room) {
        m = t.halfway_at[halfway] + 1;
      } else {
        m = first_reaching(t, j + 1, end, g[j] + room);
      }
      float x = Binade{acc.level, acc.units + (g[m - 1] - g[j])}.value() + deltas_[m - 1];
      j = m;
      if (j == end || !Binade::of(x, acc)) return x;  // done, or overflowed to infinity
    }
  }

 private:
  static constexpr size_t kStride = 16;

  // The first i in [begin, end) with a[i] >= target, or end, in a non-decreasing array.
  // A short range is counted out, with no chain of dependent reads; a long one is halved
  // first, by conditional moves, since the branches would be guesses.
  static size_t first_at_least(const int64_t* a, size_t begin, size_t end, int64_t target) {
    constexpr size_t kCounted = 2 * kStride;
    while (end - begin > kCounted) {
      size_t mid = begin + (end - begin) / 2;
      bool above = a[mid - 1] < target;
      begin = above ? mid : begin;
      end = above ? end : mid;
    }
    size_t below = 0;
    for (size_t i = begin; i < end; ++i) below += a[i] < target ? 1 : 0;
    return begin + below;
  }

  struct Level;

  // The first m in [from, to] with guarded[m] >= target, given that guarded[to] >=
  // target. A long range is narrowed first on every kStride-th sum, a table small enough
  // to stay in the first-level cache, and then searched within kStride sums.
  static size_t first_reaching(const Level& t, size_t from, size_t to, int64_t target) {
    if (to - from >= 2 * kStride) {
      size_t first = (from + kStride - 1) / kStride, last = to / kStride;
      size_t k = first_at_least(t.coarse.get(), first, last + 1, target);
      size_t low = k == first ? from : (k - 1) * kStride + 1;
      to = k <= last ? k * kStride : to;
      from = low;
    }
    return first_at_least(t.guarded.get(), from, to + 1, target);
  }

  struct Level {
    uint64_t epoch = 0;
    std::unique_ptr<int64_t[]> guarded;          // deltas_.size() + 1 entries
    std::unique_ptr<uint32_t[]> halfway_before;  // halfway cases before each position
    std::vector<uint32_t> halfway_at;            // their positions
    std::unique_ptr<int64_t[]> coarse;           // guarded[0], guarded[kStride], ...
  };

  const Level& table(uint32_t level) {
    Level& t = levels_[level];
    if (t.epoch != epoch_) build(t, level);
    return t;
  }

  [[gnu::noinline]] void build(Level& table, uint32_t level) {
    if (!table.guarded) {
      table.guarded.reset(new int64_t[deltas_.size() + 1]);
      table.halfway_before.reset(new uint32_t[deltas_.size() + 1]);
      table.coarse.reset(new int64_t[deltas_.size() / kStride + 1]);
    }
    int64_t* guarded = table.guarded.get();
    uint32_t* halfway_before = table.halfway_before.get();
    table.halfway_at.clear();
    int64_t sum = 0;
    guarded[0] = 0;
    halfway_before[0] = 0;
    size_t j = 0;
#if defined(__SSE2__) && !defined(MN_FORCE_SCALAR)
    if (level >= kScaledLevel) {
      const __m128 reciprocal = _mm_set1_ps(unit_reciprocal(level));
      const __m128 half = _mm_set1_ps(0.5f);
      const __m128i whole_binade = _mm_set1_epi32(static_cast<int32_t>(Binade::kUnits));
      alignas(16) int32_t units[4];
      for (; j + 4 <= deltas_.size(); j += 4) {
        __m128 t = _mm_mul_ps(_mm_loadu_ps(deltas_.data() + j), reciprocal);
        __m128i whole = _mm_cvttps_epi32(t);
        __m128 fraction = _mm_sub_ps(t, _mm_cvtepi32_ps(whole));
        __m128i rounded = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpgt_ps(fraction, half)));
        __m128 leaves = _mm_cmpge_ps(t, _mm_set1_ps(kWholeBinade));
        __m128 ties = _mm_andnot_ps(leaves, _mm_cmpeq_ps(fraction, half));
        __m128i mask = _mm_castps_si128(_mm_or_ps(leaves, ties));
        rounded = _mm_or_si128(_mm_and_si128(mask, whole_binade), _mm_andnot_si128(mask, rounded));
        _mm_store_si128(reinterpret_cast<__m128i*>(units), rounded);
        int tie_lanes = _mm_movemask_ps(ties);
        for (int lane = 0; lane < 4; ++lane) {
          guarded[j + lane + 1] = sum += units[lane];
          if ((tie_lanes >> lane) & 1) [[unlikely]]
            table.halfway_at.push_back(static_cast<uint32_t>(j + lane));
          halfway_before[j + lane + 1] = static_cast<uint32_t>(table.halfway_at.size());
        }
      }
    }
#endif
    for (; j < deltas_.size(); ++j) {
      sum += std::min(share_units(level, deltas_[j]), Binade::kUnits);
      guarded[j + 1] = sum;
      if (is_halfway(level, deltas_[j])) table.halfway_at.push_back(static_cast<uint32_t>(j));
      halfway_before[j + 1] = static_cast<uint32_t>(table.halfway_at.size());
    }
    for (size_t k = 0; k * kStride <= deltas_.size(); ++k) table.coarse[k] = guarded[k * kStride];
    table.epoch = epoch_;
  }

  std::span<const float> deltas_;
  uint64_t epoch_ = 0;
  std::array<Level, kInfiniteExponent + 1> levels_;  // by level; 0 and 255 stay unused
};

}  // namespace mn::graph
