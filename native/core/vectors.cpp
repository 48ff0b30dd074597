// Cosine similarity of float32 vectors: one pair, or one query against every row of a
// matrix.
//
// Every single-precision sum starts at -0.0 and adds its terms one at a time in index
// order, so results are reproducible bit for bit against a plain sequential loop. The
// batch kernel gets its speed without changing that order: each SIMD lane carries one
// row, so a vector addition advances the sums of several rows by one term each.

#include "vectors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pool.h"

// Lane vectors wider than the baseline are passed only between functions that end up
// inlined into one target-specific kernel, so their argument ABI never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace mn::vectors {

namespace {

inline float load_float(const char* p) {
  float value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The score of one row once its sums are known; shared by every kernel so that all of
// them finish with the same operations.
inline float finish_score(float dot, float row_squares, float query_norm) {
  if (row_squares == 0.0f) return 0.0f;
  return dot / (std::sqrt(row_squares) * query_norm);
}

// ---------------------------------------------------------------------------------------
// Batch kernel: one lane per row

struct BatchTask {
  const float* query;  // dense, aligned copy
  float query_norm;
  Float32Matrix documents;
};

template <int W>
struct LaneType {
  typedef float type __attribute__((vector_size(W * sizeof(float))));
};
template <int W>
using Lanes = typename LaneType<W>::type;

template <int W>
inline Lanes<W> splat(float x) {
  Lanes<W> v;
  for (int l = 0; l < W; ++l) v[l] = x;
  return v;
}

template <int W>
inline Lanes<W> load_lanes(const char* p) {
  Lanes<W> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Exchanges bit H of the row index with bit H of the lane index for rows a and b = a + H.
template <int W, int H, size_t... L>
inline void butterfly(Lanes<W>& a, Lanes<W>& b, std::index_sequence<L...>) {
  Lanes<W> low = __builtin_shufflevector(a, b, ((L & H) ? W + L - H : L)...);
  Lanes<W> high = __builtin_shufflevector(a, b, ((L & H) ? W + L : L + H)...);
  a = low;
  b = high;
}

// In-register transpose of a W x W tile: afterwards tile[k] holds column k of the rows.
template <int W, int H = W / 2>
inline void transpose(Lanes<W> (&tile)[W]) {
  for (int i = 0; i < W; ++i) {
    if (!(i & H)) butterfly<W, H>(tile[i], tile[i + H], std::make_index_sequence<W>{});
  }
  if constexpr (H > 1) transpose<W, H / 2>(tile);
}

// Scores rows [first, first + count), count <= W * G, into out[0 .. count). The G groups
// of W rows are interleaved so that their chains of dependent additions overlap.
template <int W, int G>
inline void score_group(const BatchTask& task, size_t first, size_t count, float* out) {
  using V = Lanes<W>;
  const Float32Matrix& m = task.documents;
  const char* rows[G][W];
  for (int g = 0; g < G; ++g) {
    for (int l = 0; l < W; ++l) {
      size_t r = first + std::min<size_t>(g * W + l, count - 1);  // a short block repeats its last row
      rows[g][l] = m.data + static_cast<ptrdiff_t>(r) * m.row_stride;
    }
  }
  V dot[G], squares[G];
  for (int g = 0; g < G; ++g) dot[g] = squares[g] = splat<W>(-0.0f);
  auto add_term = [&](int g, V x, float q) {
    dot[g] = dot[g] + splat<W>(q) * x;
    squares[g] = squares[g] + x * x;
  };
  size_t j = 0;
  if (m.col_stride == sizeof(float)) {
    // The rows of the next block, line by line as this block passes the same columns, so
    // that they are in cache when it starts: W * G streams are more than the hardware
    // prefetcher follows.
    const uintptr_t next_block = static_cast<uintptr_t>(static_cast<ptrdiff_t>(W * G) * m.row_stride);
    for (; j + W <= m.cols; j += W) {
      if ((j * sizeof(float)) % 64 < W * sizeof(float)) {
        for (int g = 0; g < G; ++g) {
          for (int l = 0; l < W; ++l) {
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(rows[g][l]) + next_block +
                                                             j * sizeof(float)));
          }
        }
      }
      for (int g = 0; g < G; ++g) {
        V tile[W];
        for (int l = 0; l < W; ++l) tile[l] = load_lanes<W>(rows[g][l] + j * sizeof(float));
        transpose<W>(tile);
        for (int k = 0; k < W; ++k) add_term(g, tile[k], task.query[j + k]);
      }
    }
  } else if (m.row_stride == sizeof(float) && count == W * G) {
    for (; j < m.cols; ++j) {
      for (int g = 0; g < G; ++g) {
        add_term(g, load_lanes<W>(rows[g][0] + static_cast<ptrdiff_t>(j) * m.col_stride), task.query[j]);
      }
    }
  }
  for (; j < m.cols; ++j) {
    for (int g = 0; g < G; ++g) {
      V x;
      for (int l = 0; l < W; ++l) x[l] = load_float(rows[g][l] + static_cast<ptrdiff_t>(j) * m.col_stride);
      add_term(g, x, task.query[j]);
    }
  }
  for (size_t i = 0; i < count; ++i) out[i] = finish_score(dot[i / W][i % W], squares[i / W][i % W], task.query_norm);
}

// Rows per block of the kernel with W lanes.
template <int W>
constexpr size_t kBlockRows = 2 * W;

template <int W>
inline void score_range(const BatchTask& task, size_t block_begin, size_t block_end, float* out) {
  constexpr size_t kRows = kBlockRows<W>;
  size_t rows = task.documents.rows;
  for (size_t b = block_begin; b < block_end; ++b) {
    size_t first = b * kRows;
    score_group<W, kRows / W>(task, first, std::min<size_t>(kRows, rows - first), out + first);
  }
}

using RangeKernel = void (*)(const BatchTask&, size_t, size_t, float*);

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx"), flatten)) void score_range_avx(const BatchTask& task, size_t begin, size_t end,
                                                             float* out) {
  score_range<8>(task, begin, end, out);
}
#endif
__attribute__((flatten)) void score_range_base(const BatchTask& task, size_t begin, size_t end, float* out) {
  score_range<4>(task, begin, end, out);
}

struct KernelChoice {
  RangeKernel kernel;
  size_t block_rows;
};

KernelChoice pick_kernel() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) return {score_range_avx, kBlockRows<8>};
#endif
  return {score_range_base, kBlockRows<4>};
}

void score_rows(const BatchTask& task, float* out) {
  static const KernelChoice choice = pick_kernel();
  size_t blocks = (task.documents.rows + choice.block_rows - 1) / choice.block_rows;
  // Enough elements per range that handing it to another thread pays off.
  size_t elements_per_block = choice.block_rows * std::max<size_t>(task.documents.cols, 1);
  size_t min_blocks = std::max<size_t>(1, (size_t{1} << 16) / elements_per_block);
  pool::parallel_for(blocks, min_blocks, [&](size_t begin, size_t end) { choice.kernel(task, begin, end, out); });
}

}  // namespace

Result<float> cosine_similarity(const Float32Vector& a, const Float32Vector& b) {
  if (!a.contiguous || !b.contiguous) return make_error(ErrorKind::TypeError, "The given array is not contiguous");
  if (a.size != b.size) return make_error(ErrorKind::ValueError, "Vectors must have the same length");
  if (a.size == 0) return 0.0f;
  float dot = -0.0f, left = -0.0f, right = -0.0f;
  for (size_t i = 0; i < a.size; ++i) {
    float x = load_float(a.data + i * sizeof(float));
    float y = load_float(b.data + i * sizeof(float));
    dot = dot + x * y;
    left = left + x * x;
    right = right + y * y;
  }
  if (left == 0.0f || right == 0.0f) return 0.0f;
  return dot / (std::sqrt(left) * std::sqrt(right));
}

Result<BatchQuery> prepare_batch_query(const Float32Vector& query, const Float32Matrix& documents) {
  if (!query.contiguous) return make_error(ErrorKind::TypeError, "The given array is not contiguous");
  if (query.size != documents.cols) {
    return make_error(ErrorKind::ValueError, "query length " + std::to_string(query.size) +
                                                 " does not match document vector size " +
                                                 std::to_string(documents.cols));
  }
  BatchQuery prepared;
  prepared.values.resize(query.size);
  if (query.size) std::memcpy(prepared.values.data(), query.data, query.size * sizeof(float));
  float query_squares = -0.0f;
  for (float x : prepared.values) query_squares = query_squares + x * x;
  prepared.zero = prepared.values.empty() || query_squares == 0.0f;
  prepared.norm = std::sqrt(query_squares);
  return prepared;
}

void cosine_similarity_batch(const BatchQuery& query, const Float32Matrix& documents, float* out) {
  if (query.zero) {
    std::fill_n(out, documents.rows, 0.0f);
    return;
  }
  score_rows(BatchTask{query.values.data(), query.norm, documents}, out);
}

}  // namespace mn::vectors
