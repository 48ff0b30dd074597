// Cosine similarity and rank fusion against plain sequential single-precision models:
// every kernel (8 lanes, 4 lanes, whichever the build and the processor pick) must give
// the bits of the loop that adds one term at a time in index order, for every matrix
// layout the boundary hands over.
#include "vectors.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fusion.h"

namespace {

using mn::ErrorKind;
using mn::vectors::Float32Matrix;
using mn::vectors::Float32Vector;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Equal bits, or both NaN (which NaN comes out of an operation is not part of the result).
::testing::AssertionResult same_float(float expected, float actual) {
  // Bits are compared through bit_cast, so 0.0 and -0.0 differ and the sign of a zero must match
  // too.
  if (std::bit_cast<uint32_t>(expected) == std::bit_cast<uint32_t>(actual)) return ::testing::AssertionSuccess();
  if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << expected << " (0x" << std::hex
                                       << std::bit_cast<uint32_t>(expected) << "), got " << actual << " (0x"
                                       << std::bit_cast<uint32_t>(actual) << ")";
}

Float32Vector view(const std::vector<float>& v, bool contiguous = true) {
  // Over a std::vector the stride is always sizeof(float). Only the contiguous flag changes, so
  // the refusals below come from the flag alone.
  return {reinterpret_cast<const char*>(v.data()), v.size(), sizeof(float), contiguous};
}

float at(const Float32Matrix& m, size_t r, size_t c) {
  float value;
  // Strides are in bytes and may be negative or zero, so row and column become signed ptrdiff_t
  // before the products. memcpy reads without assuming the address is aligned for float.
  std::memcpy(&value, m.data + static_cast<ptrdiff_t>(r) * m.row_stride + static_cast<ptrdiff_t>(c) * m.col_stride,
              sizeof value);
  return value;
}

// The models: sums from -0.0, one term at a time, in index order.
float model_cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // An empty vector scores 0. -0.0 is the identity of float addition, so each sum equals a loop
  // that starts from its first term, and a sum of only -0.0 terms stays -0.0.
  if (a.empty()) return 0.0f;
  float dot = -0.0f, left = -0.0f, right = -0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    dot = dot + a[i] * b[i];
    left = left + a[i] * a[i];
    right = right + b[i] * b[i];
  }
  // A zero norm on either side gives 0 instead of a division by zero. -0.0 compares equal to 0.0,
  // so the all -0.0 vector of round 2 takes this path too.
  if (left == 0.0f || right == 0.0f) return 0.0f;
  // Each norm gets its own square root and the two roots are multiplied; the kernels must match
  // this order bit for bit.
  return dot / (std::sqrt(left) * std::sqrt(right));
}

// The query's sum of squares and its norm are computed once. Each row scores dot / (row norm *
// query norm), with the product in that order.
std::vector<float> model_batch(const std::vector<float>& query, const Float32Matrix& m) {
  float query_squares = -0.0f;
  for (float x : query) query_squares = query_squares + x * x;
  std::vector<float> scores(m.rows, 0.0f);
  // An empty or zero query gives +0.0 for every row.
  if (query.empty() || query_squares == 0.0f) return scores;
  float query_norm = std::sqrt(query_squares);
  for (size_t r = 0; r < m.rows; ++r) {
    float dot = -0.0f, squares = -0.0f;
    for (size_t c = 0; c < m.cols; ++c) {
      float x = at(m, r, c);
      dot = dot + query[c] * x;
      squares = squares + x * x;
    }
    // A row whose squares sum to zero, a row of -0.0 included, scores 0.
    scores[r] = squares == 0.0f ? 0.0f : dot / (std::sqrt(squares) * query_norm);
  }
  return scores;
}

// Values over a wide range of magnitudes, so that a sum taken in another order, or a term
// dropped or added twice, changes the bits.
float spread_value(std::mt19937& rng) {
  // Mantissas in [1, 2) scaled by 2^-12 to 2^12 give magnitudes from 2^-12 up to just under 2^13,
  // with a random sign.
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  int exponent = std::uniform_int_distribution<int>(-12, 12)(rng);
  float value = std::ldexp(mantissa(rng), exponent);
  return rng() % 2 ? -value : value;
}

std::vector<float> random_vector(std::mt19937& rng, size_t n) {
  std::vector<float> v(n);
  for (float& x : v) x = spread_value(rng);
  return v;
}

TEST(CosineSimilarity, MatchesTheSequentialModel) {
  std::mt19937 rng(11);
  // Lengths on both sides of multiples of 4 and 8 cover full lane groups, remainders and vectors
  // shorter than one group.
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 100, 1000}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<float> a = random_vector(rng, n), b = random_vector(rng, n);
      // Rounds 1 to 5 plant a zero vector, a -0.0 vector, an infinity, a NaN and a value whose
      // square overflows to infinity. All other rounds are plain.
      if (round == 1) std::fill(a.begin(), a.end(), 0.0f);
      if (round == 2) std::fill(b.begin(), b.end(), -0.0f);
      if (round == 3 && n) a[n / 2] = kInf;
      if (round == 4 && n) b[0] = kNaN;
      if (round == 5 && n) a[n - 1] = 1e30f;  // squares overflow
      auto result = mn::vectors::cosine_similarity(view(a), view(b));
      ASSERT_TRUE(result.ok());
      ASSERT_TRUE(same_float(model_cosine(a, b), *result)) << "n " << n << " round " << round;
    }
  }
  std::vector<float> x{3, 4}, y{4, 3};
  // The dot product is 24 and both norms are 5, and 24 / 25 rounds to the same float as the
  // literal 0.96f.
  EXPECT_EQ(mn::vectors::cosine_similarity(view(x), view(y)).value(), 0.96f);
}

TEST(CosineSimilarity, RefusesNonContiguousAndMismatchedVectors) {
  std::vector<float> two{1, 2}, three{1, 2, 3};
  auto strided = mn::vectors::cosine_similarity(view(two, false), view(three));
  ASSERT_FALSE(strided.ok());  // contiguity is checked before the lengths
  EXPECT_EQ(strided.error().kind, ErrorKind::TypeError);
  EXPECT_EQ(strided.error().message, "The given array is not contiguous");
  // The second argument's flag is checked as well.
  auto second = mn::vectors::cosine_similarity(view(two), view(two, false));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, ErrorKind::TypeError);
  auto lengths = mn::vectors::cosine_similarity(view(two), view(three));
  ASSERT_FALSE(lengths.ok());
  EXPECT_EQ(lengths.error().kind, ErrorKind::ValueError);
  EXPECT_EQ(lengths.error().message, "Vectors must have the same length");
}

// A rows x cols matrix laid out in memory one of several ways the boundary may see.
struct Layout {
  // Label used in failure messages.
  const char* name;
  // Owns the floats, and matrix.data points into this buffer. A Layout must therefore be moved,
  // not copied, to keep that pointer valid.
  std::vector<float> storage;
  // Rows, columns and signed byte strides say where each logical element lies in storage.
  Float32Matrix matrix;
};

// Each shape is a different data pointer and pair of byte strides over storage of the same kind.
enum class Shape {
  kRowMajor,
  kColumnMajor,
  kRowsReversed,
  kColumnsReversed,
  kSpacedRows,
  kEveryOtherColumn,
  kBothReversed,
  kOneRowRepeated
};
constexpr Shape kShapes[] = {Shape::kRowMajor,        Shape::kColumnMajor,   Shape::kRowsReversed,
                             Shape::kColumnsReversed, Shape::kSpacedRows,    Shape::kEveryOtherColumn,
                             Shape::kBothReversed,    Shape::kOneRowRepeated};

// Fills the matrix through `set(r, c, value)` for the logical element (r, c).
Layout make_layout(Shape shape, size_t rows, size_t cols) {
  // A 3x2 row-major matrix has a row stride of 8 bytes and a column stride of 4. In the
  // column-major shape, element (1, 1) lies at 1*4 + 1*12 = 16 bytes.
  Layout l;
  const ptrdiff_t f = sizeof(float), R = static_cast<ptrdiff_t>(rows), C = static_cast<ptrdiff_t>(cols);
  auto base = [&](size_t floats) {
    // At least one float is allocated, so data is a real address even with zero rows or columns.
    l.storage.assign(std::max<size_t>(floats, 1), 0.0f);
    return reinterpret_cast<const char*>(l.storage.data());
  };
  switch (shape) {
    case Shape::kRowMajor:
      l.name = "row-major";
      l.matrix = {base(rows * cols), rows, cols, C * f, f};
      break;
    case Shape::kColumnMajor:
      l.name = "column-major";
      l.matrix = {base(rows * cols), rows, cols, f, R * f};
      break;
    case Shape::kRowsReversed:
      l.name = "rows reversed";
      // The data pointer starts at the last row, and the negative row stride walks back to the
      // first.
      l.matrix = {base(rows * cols) + (rows ? (R - 1) * C * f : 0), rows, cols, -C * f, f};
      break;
    case Shape::kColumnsReversed:
      l.name = "columns reversed";
      l.matrix = {base(rows * cols) + (cols ? (C - 1) * f : 0), rows, cols, C * f, -f};
      break;
    case Shape::kSpacedRows:
      l.name = "every other row of a wider matrix";
      // Rows sit 2 * (cols + 3) floats apart, leaving unused gaps between them.
      l.matrix = {base(2 * rows * (cols + 3)), rows, cols, 2 * (C + 3) * f, f};
      break;
    case Shape::kEveryOtherColumn:
      l.name = "every other column";
      l.matrix = {base(rows * cols * 2), rows, cols, 2 * C * f, 2 * f};
      break;
    case Shape::kBothReversed:
      l.name = "column-major, both axes reversed";
      // The data pointer starts at the last float, and element (r, c) lies r + c * rows floats
      // before it. So (0, 0) is last in memory and (rows - 1, cols - 1) is first.
      l.matrix = {base(rows * cols) + (rows && cols ? (R * C - 1) * f : 0), rows, cols, -f, -R * f};
      break;
    case Shape::kOneRowRepeated:
      l.name = "one row repeated (zero row stride)";
      // A row stride of 0 makes every row alias the same cols floats.
      l.matrix = {base(cols), rows, cols, 0, f};
      break;
  }
  return l;
}

void fill(Layout& l, std::mt19937& rng, bool with_specials) {
  const Float32Matrix& m = l.matrix;
  // Writes through the matrix's own strides, the inverse of at(). The const_cast works because
  // data points into the Layout's non-const storage.
  auto set = [&](size_t r, size_t c, float value) {
    char* p =
        const_cast<char*>(m.data) + static_cast<ptrdiff_t>(r) * m.row_stride + static_cast<ptrdiff_t>(c) * m.col_stride;
    std::memcpy(p, &value, sizeof value);
  };
  // With kOneRowRepeated each row overwrites the same floats, so every row reads what the last row
  // wrote; the model reads through at() and sees the same values.
  for (size_t r = 0; r < m.rows; ++r) {
    // Kinds 0 to 2 give zero, -0.0 and single-term rows. With specials, kinds 3 to 6 give an
    // infinity, a NaN, overflowing squares and underflowing products. All other kinds keep the
    // spread values.
    uint32_t kind = rng() % 16;
    for (size_t c = 0; c < m.cols; ++c) {
      float value = spread_value(rng);
      if (kind == 0) value = 0.0f;                     // a zero row
      if (kind == 1) value = -0.0f;                    // a row of negative zeros
      // The single non-zero term sits in column r % cols.
      if (kind == 2 && c != r % m.cols) value = 0.0f;  // one non-zero term
      if (with_specials && kind == 3 && c == 0) value = kInf;
      if (with_specials && kind == 4 && c + 1 == m.cols) value = kNaN;
      // Scaling by 2^100 gives magnitudes up to about 2^113, whose squares overflow float.
      if (with_specials && kind == 5) value = std::ldexp(value, 100);   // squares overflow
      if (with_specials && kind == 6) value = std::ldexp(value, -140);  // subnormal products
      set(r, c, value);
    }
  }
}

void check_batch(const std::vector<float>& query, const Float32Matrix& m, const std::string& what) {
  // The query is checked and prepared once, then used for the whole matrix.
  auto prepared = mn::vectors::prepare_batch_query(view(query), m);
  ASSERT_TRUE(prepared.ok()) << what;
  // Canaries on both sides: a kernel must write exactly `rows` slots.
  const float canary = -12345.0f;
  // out[0] and out[rows + 1] are the canaries, and the results go to out[1] through out[rows].
  std::vector<float> out(m.rows + 2, canary);
  ASSERT_TRUE(mn::vectors::cosine_similarity_batch(*prepared, m, out.data() + 1).ok()) << what;
  ASSERT_EQ(std::bit_cast<uint32_t>(out.front()), std::bit_cast<uint32_t>(canary)) << what;
  ASSERT_EQ(std::bit_cast<uint32_t>(out.back()), std::bit_cast<uint32_t>(canary)) << what;
  std::vector<float> expected = model_batch(query, m);
  for (size_t r = 0; r < m.rows; ++r) ASSERT_TRUE(same_float(expected[r], out[r + 1])) << what << ", row " << r;
}

TEST(CosineSimilarityBatch, MatchesTheSequentialModelInEveryLayout) {
  std::mt19937 rng(5);
  const size_t row_counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 100};
  const size_t col_counts[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64};
  for (Shape shape : kShapes) {
    for (size_t rows : row_counts) {
      for (size_t cols : col_counts) {
        Layout l = make_layout(shape, rows, cols);
        // Special values appear in about a third of the size pairs.
        bool specials = (rows + cols) % 3 == 0;
        fill(l, rng, specials);
        std::vector<float> query = random_vector(rng, cols);
        check_batch(query, l.matrix,
                    std::string(l.name) + " " + std::to_string(rows) + "x" + std::to_string(cols) +
                        (specials ? " with specials" : ""));
      }
    }
  }
}

// Enough rows that the pool cuts them into several ranges.
TEST(CosineSimilarityBatch, MatchesTheModelOnLargeMatrices) {
  std::mt19937 rng(6);
  for (Shape shape : {Shape::kRowMajor, Shape::kColumnMajor, Shape::kRowsReversed, Shape::kEveryOtherColumn}) {
    // Row counts that are not multiples of the lane widths, and 384 columns for long rows.
    for (auto [rows, cols] : {std::pair<size_t, size_t>{5003, 64}, {20011, 7}, {1500, 384}}) {
      Layout l = make_layout(shape, rows, cols);
      fill(l, rng, false);
      check_batch(random_vector(rng, cols), l.matrix,
                  std::string(l.name) + " " + std::to_string(rows) + "x" + std::to_string(cols));
    }
  }
}

TEST(CosineSimilarityBatch, ZeroOrEmptyQueryGivesZeros) {
  std::mt19937 rng(7);
  Layout l = make_layout(Shape::kRowMajor, 40, 9);
  fill(l, rng, false);
  for (float zero : {0.0f, -0.0f}) {
    std::vector<float> query(9, zero);
    auto prepared = mn::vectors::prepare_batch_query(view(query), l.matrix);
    ASSERT_TRUE(prepared.ok());
    EXPECT_TRUE(prepared->zero);
    std::vector<float> out(40, 7.0f);
    ASSERT_TRUE(mn::vectors::cosine_similarity_batch(*prepared, l.matrix, out.data()).ok());
    // Every preset 7.0 must be overwritten with +0.0 exactly, for both the 0.0 and the -0.0 query.
    for (float score : out) EXPECT_EQ(std::bit_cast<uint32_t>(score), 0u);
  }
  // Squares that underflow to zero count as a zero query.
  std::vector<float> tiny(9, 1e-30f);
  EXPECT_TRUE(mn::vectors::prepare_batch_query(view(tiny), l.matrix)->zero);
  // No columns at all.
  Layout empty = make_layout(Shape::kRowMajor, 5, 0);
  std::vector<float> none;
  auto prepared = mn::vectors::prepare_batch_query(view(none), empty.matrix);
  ASSERT_TRUE(prepared.ok());
  std::vector<float> out(5, 7.0f);
  ASSERT_TRUE(mn::vectors::cosine_similarity_batch(*prepared, empty.matrix, out.data()).ok());
  // With no columns every row scores 0. EXPECT_EQ against 0.0f would also accept -0.0 here.
  for (float score : out) EXPECT_EQ(score, 0.0f);
}

TEST(CosineSimilarityBatch, RefusesNonContiguousOrMismatchedQuery) {
  Layout l = make_layout(Shape::kRowMajor, 5, 4);
  std::vector<float> three{1, 2, 3}, four{1, 2, 3, 4};
  auto strided = mn::vectors::prepare_batch_query(view(four, false), l.matrix);
  ASSERT_FALSE(strided.ok());
  EXPECT_EQ(strided.error().kind, ErrorKind::TypeError);
  EXPECT_EQ(strided.error().message, "The given array is not contiguous");
  auto mismatch = mn::vectors::prepare_batch_query(view(three), l.matrix);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind, ErrorKind::ValueError);
  // The message names both lengths, the query's first.
  EXPECT_EQ(mismatch.error().message, "query length 3 does not match document vector size 4");
}

// ---------------------------------------------------------------------------------------
// Rank fusion

using List = mn::vectors::RankedList<std::string>;

// One fused ID and its running sum.
struct ModelEntry {
  std::string id;
  float sum;
};

// Sums in list order then rank order; ranking by sum descending, NaN last, ties (and
// -0.0 with 0.0) in first-seen order.
std::vector<ModelEntry> model_fusion(const std::vector<List>& lists, const std::vector<float>& weights, float k) {
  // slot maps each ID to its entry, so entries keep first-seen order: lists in order, and ranks in
  // order within a list.
  std::vector<ModelEntry> entries;
  std::map<std::string, size_t> slot;
  for (size_t i = 0; i < lists.size(); ++i) {
    for (size_t rank = 0; rank < lists[i].size(); ++rank) {
      // Rank is 0-based: with k 60 and weight 1, rank 0 contributes 1/61 and rank 1 contributes
      // 1/62. With k -1, rank 0 divides by 0, giving +inf for weight 1 and NaN for weight 0.
      float contribution = weights[i] / ((static_cast<float>(rank) + k) + 1.0f);
      auto [it, added] = slot.emplace(lists[i][rank].first, entries.size());
      if (added) entries.push_back({lists[i][rank].first, 0.0f});
      // Every repeat of an ID, in one list or across lists, adds to its sum, which starts at +0.0.
      entries[it->second].sum = contribution + entries[it->second].sum;
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const ModelEntry& a, const ModelEntry& b) {
    // NaN sorts after every number. Equal sums and pairs of NaNs keep their order, and -0.0 equals
    // 0.0, so those two tie.
    return !std::isnan(a.sum) && (std::isnan(b.sum) || a.sum > b.sum);
  });
  return entries;
}

void check_fused(const mn::vectors::Fused<std::string>& fused, const std::vector<ModelEntry>& expected,
                 const std::string& what) {
  ASSERT_EQ(fused.ranking.size(), expected.size()) << what;
  ASSERT_EQ(fused.ids.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    // ranking lists positions in ids and sums from best to worst. Each position is compared with
    // the model entry at the same place.
    uint32_t slot = fused.ranking[i];
    ASSERT_LT(slot, fused.ids.size());
    ASSERT_EQ(fused.ids[slot], expected[i].id) << what << ", place " << i;
    ASSERT_TRUE(same_float(expected[i].sum, fused.sums[slot])) << what << ", place " << i;
  }
}

TEST(RankFusion, MatchesTheModel) {
  std::mt19937 rng(21);
  // The ID's own text serves as its key.
  auto text_of = [](const std::string& id) { return std::string_view(id); };
  // k includes 0, a negative value, NaN and infinity. k = NaN makes every sum NaN, which leaves
  // first-seen order.
  const float ks[] = {60.0f, 0.0f, 1.0f, -1.0f, 0.5f, kNaN, kInf};
  for (int round = 0; round < 400; ++round) {
    size_t list_count = rng() % 6;
    size_t pool = 1 + rng() % 40;  // few IDs: repeats within and across lists
    std::vector<List> lists(list_count);
    std::vector<float> weights(list_count), ones(list_count, 1.0f);
    for (size_t i = 0; i < list_count; ++i) {
      size_t length = rng() % 30;
      for (size_t r = 0; r < length; ++r) {
        std::string id = "doc" + std::to_string(rng() % pool);
        if (rng() % 7 == 0) id += "\xc3\xa9-long-identifier-beyond-sixteen-bytes";
        // The score stored with each entry is random, and the model reads only positions, so
        // fusion must not depend on it.
        lists[i].push_back({id, spread_value(rng)});
      }
      // Every fifth round gives every list weight 0. Sums are then zero, or NaN wherever a
      // denominator is 0 or NaN.
      weights[i] = round % 5 == 0 ? 0.0f : spread_value(rng);
    }
    float k = ks[round % std::size(ks)];
    std::string what = "round " + std::to_string(round) + " k " + std::to_string(k);
    // The unweighted fusion is checked against the model with every weight set to 1.
    check_fused(mn::vectors::reciprocal_rank_fusion<std::string>(std::span<const List>(lists), k, text_of),
                model_fusion(lists, ones, k), what + " (plain)");
    auto weighted = mn::vectors::reciprocal_rank_fusion_weighted<std::string>(
        std::span<const List>(lists), std::span<const float>(weights), k, text_of);
    ASSERT_TRUE(weighted.ok());
    check_fused(*weighted, model_fusion(lists, weights, k), what + " (weighted)");
  }
}

TEST(RankFusion, KnownValuesAndWeightCountMismatch) {
  auto text_of = [](const std::string& id) { return std::string_view(id); };
  std::vector<List> lists{{{"a", 0.9f}, {"b", 0.8f}}, {{"b", 0.7f}, {"c", 0.5f}}};
  auto fused = mn::vectors::reciprocal_rank_fusion<std::string>(std::span<const List>(lists), 60.0f, text_of);
  ASSERT_EQ(fused.ranking.size(), 3u);
  EXPECT_EQ(fused.ids[fused.ranking[0]], "b");
  // b gets 1/62 at rank 1 of the first list and 1/61 at rank 0 of the second. That beats a (1/61)
  // and c (1/62), so the order is b, a, c.
  EXPECT_EQ(fused.sums[fused.ranking[0]], 1.0f / 62.0f + 1.0f / 61.0f);
  EXPECT_EQ(fused.ids[fused.ranking[2]], "c");

  // Two lists with one weight must be refused.
  std::vector<float> one_weight{2.0f};
  auto mismatch = mn::vectors::reciprocal_rank_fusion_weighted<std::string>(
      std::span<const List>(lists), std::span<const float>(one_weight), 60.0f, text_of);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind, ErrorKind::ValueError);
  EXPECT_EQ(mismatch.error().message, "Number of ranked lists must match number of weights");
}

}  // namespace
