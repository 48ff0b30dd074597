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

// Keeps a running sum in a vector register from one block of columns to the next. Left
// to itself, GCC 12 keeps the sum of products on the stack between blocks, so that each
// block's first addition waits for a store to come back as a load: a fifth of the
// kernel's time on rows in cache, where the chains of additions set its pace. The empty
// statement takes and gives the value in a vector register and emits no instruction.
template <class V>
inline void keep_in_register(V& value) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  asm("" : "+x"(value));
#else
  (void)value;
#endif
}

// Adds every column of the rows into the sums: rows[g][l] feeds lane l of group g. The G
// groups are interleaved so that their chains of dependent additions overlap. Rows whose
// elements are dense are read W columns at a time and transposed in registers; with
// `next` set, the rows `next` bytes further on are fetched into cache as these pass the
// same columns. Rows of a column-major matrix (`adjacent_lanes`: lane l's row follows
// lane l - 1's) are read one column of W rows at a time.
template <int W, int G>
inline void accumulate_rows(const BatchTask& task, const char* const (&rows)[G][W], Lanes<W> (&dot)[G],
                            Lanes<W> (&squares)[G], ptrdiff_t next, bool adjacent_lanes) {
  using V = Lanes<W>;
  const Float32Matrix& m = task.documents;
  for (int g = 0; g < G; ++g) dot[g] = squares[g] = splat<W>(-0.0f);
  auto add_term = [&](int g, V x, float q) {
    dot[g] = dot[g] + splat<W>(q) * x;
    squares[g] = squares[g] + x * x;
  };
  size_t j = 0;
  if (m.col_stride == sizeof(float)) {
    for (; j + W <= m.cols; j += W) {
      if (next != 0 && (j * sizeof(float)) % 64 < W * sizeof(float)) {
        for (int g = 0; g < G; ++g) {
          for (int l = 0; l < W; ++l) {
            __builtin_prefetch(
                reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(rows[g][l]) + next + j * sizeof(float)));
          }
        }
      }
      for (int g = 0; g < G; ++g) {
        V tile[W];
        for (int l = 0; l < W; ++l) tile[l] = load_lanes<W>(rows[g][l] + j * sizeof(float));
        transpose<W>(tile);
        for (int k = 0; k < W; ++k) add_term(g, tile[k], task.query[j + k]);
        keep_in_register(dot[g]);
        keep_in_register(squares[g]);
      }
    }
  } else if (adjacent_lanes) {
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
}

// Scores rows [first, first + count), count <= W * G, into out[0 .. count): lanes over
// neighbouring rows.
template <int W, int G>
inline void score_group(const BatchTask& task, size_t first, size_t count, float* out) {
  const Float32Matrix& m = task.documents;
  const char* rows[G][W];
  for (int g = 0; g < G; ++g) {
    for (int l = 0; l < W; ++l) {
      size_t r = first + std::min<size_t>(g * W + l, count - 1);  // a short block repeats its last row
      rows[g][l] = m.data + static_cast<ptrdiff_t>(r) * m.row_stride;
    }
  }
  Lanes<W> dot[G], squares[G];
  // The rows of the next block, line by line as this block passes the same columns, so
  // that they are in cache when it starts: W * G short runs are more than the hardware
  // prefetcher follows.
  accumulate_rows<W, G>(task, rows, dot, squares, static_cast<ptrdiff_t>(W * G) * m.row_stride,
                        m.row_stride == sizeof(float) && count == W * G);
  for (size_t i = 0; i < count; ++i) out[i] = finish_score(dot[i / W][i % W], squares[i / W][i % W], task.query_norm);
}

// Rows between two checks for an interrupt.
constexpr size_t kRowsPerCheck = 1024;

// Scores rows [first, end) of a matrix whose rows are packed back to back, into out[first .. end),
// as W streams: lane l takes the l-th of W equal runs of consecutive rows and walks it row
// after row, so each lane reads one ascending sweep of memory, which the hardware
// prefetcher follows at full speed. (Lanes over neighbouring rows read W * G short runs
// per block instead, and reached about 0.6 of the machine's read bandwidth.) The rows
// after the W equal runs go through score_group. Returns false when interrupted.
template <int W>
inline bool score_streams(const BatchTask& task, size_t first, size_t end, float* out, const Interrupt& interrupt) {
  const Float32Matrix& m = task.documents;
  const size_t run = (end - first) / W;
  const char* rows[1][W];
  for (int l = 0; l < W; ++l) rows[0][l] = m.data + static_cast<ptrdiff_t>(first + l * run) * m.row_stride;
  for (size_t i = 0; i < run; ++i) {
    if (i % kRowsPerCheck == 0 && interrupt.stopped()) return false;
    Lanes<W> dot[1], squares[1];
    accumulate_rows<W, 1>(task, rows, dot, squares, 0, false);
    for (int l = 0; l < W; ++l) {
      out[first + l * run + i] = finish_score(dot[0][l], squares[0][l], task.query_norm);
      rows[0][l] += m.row_stride;
    }
  }
  for (size_t r = first + W * run; r < end; r += W) score_group<W, 1>(task, r, std::min<size_t>(W, end - r), out + r);
  return true;
}

// Rows per tile of the column-major kernel: each column of a tile is one run of 1 KiB.
constexpr size_t kColumnTileRows = 256;

// Scores rows [first, end) of a column-major matrix (consecutive rows are neighbours in
// memory) into out[first .. end), a tile of rows at a time: column after column, each
// lane adds one term to each of W neighbouring rows. Lanes over a block of 16 rows (as in
// score_group) take one cache line from each column, a different page for each: a tile
// reads 16 lines in a row from each page it visits. Each row still adds its terms in
// column order. Rows after the last full lane group go through score_group. Returns
// false when interrupted.
template <int W>
inline bool score_columns(const BatchTask& task, size_t first, size_t end, float* out, const Interrupt& interrupt) {
  using V = Lanes<W>;
  constexpr size_t kGroups = kColumnTileRows / W;
  const Float32Matrix& m = task.documents;
  V dot[kGroups], squares[kGroups];
  size_t tile = first;
  for (; tile + W <= end; tile += kColumnTileRows) {
    if (interrupt.stopped()) return false;
    const size_t groups = std::min(kColumnTileRows, end - tile) / W;
    for (size_t g = 0; g < groups; ++g) dot[g] = squares[g] = splat<W>(-0.0f);
    const char* rows = m.data + static_cast<ptrdiff_t>(tile) * m.row_stride;
    for (size_t j = 0; j < m.cols; ++j) {
      const char* column = rows + static_cast<ptrdiff_t>(j) * m.col_stride;
      const V q = splat<W>(task.query[j]);
      for (size_t g = 0; g < groups; ++g) {
        V x = load_lanes<W>(column + g * W * sizeof(float));
        dot[g] = dot[g] + q * x;
        squares[g] = squares[g] + x * x;
      }
    }
    for (size_t i = 0; i < groups * W; ++i) {
      out[tile + i] = finish_score(dot[i / W][i % W], squares[i / W][i % W], task.query_norm);
    }
    if (groups < kGroups) {
      tile += groups * W;
      break;
    }
  }
  for (; tile < end; tile += W) score_group<W, 1>(task, tile, std::min<size_t>(W, end - tile), out + tile);
  return true;
}

// Rows per block of the kernel with W lanes: the unit in which rows are handed out.
template <int W>
constexpr size_t kBlockRows = 2 * W;

template <int W>
inline void score_range(const BatchTask& task, size_t block_begin, size_t block_end, float* out,
                        const Interrupt& interrupt) {
  constexpr size_t kRows = kBlockRows<W>;
  const size_t rows = task.documents.rows;
  const size_t first = block_begin * kRows, end = std::min(rows, block_end * kRows);
  // Streams pay off where each lane's sweep is one run of memory: rows packed back to back.
  // Over rows with gaps between them (every other row of a larger matrix, say), the block
  // kernel's prefetches keep up better.
  const Float32Matrix& m = task.documents;
  const bool packed = m.col_stride == sizeof(float) && m.row_stride == static_cast<ptrdiff_t>(m.cols * sizeof(float));
  if (packed && end - first >= 2 * W) {
    score_streams<W>(task, first, end, out, interrupt);
    return;
  }
  if (m.row_stride == sizeof(float) && m.col_stride != sizeof(float)) {
    score_columns<W>(task, first, end, out, interrupt);
    return;
  }
  for (size_t b = block_begin; b < block_end; ++b) {
    if ((b - block_begin) % (kRowsPerCheck / kRows) == 0 && interrupt.stopped()) return;
    size_t at = b * kRows;
    score_group<W, kRows / W>(task, at, std::min<size_t>(kRows, rows - at), out + at);
  }
}

using RangeKernel = void (*)(const BatchTask&, size_t, size_t, float*, const Interrupt&);

#if (defined(__x86_64__) || defined(__i386__)) && !defined(MN_FORCE_SCALAR)
__attribute__((target("avx"), flatten)) void score_range_avx(const BatchTask& task, size_t begin, size_t end,
                                                             float* out, const Interrupt& interrupt) {
  score_range<8>(task, begin, end, out, interrupt);
}
#endif
__attribute__((flatten)) void score_range_base(const BatchTask& task, size_t begin, size_t end, float* out,
                                               const Interrupt& interrupt) {
  score_range<4>(task, begin, end, out, interrupt);
}

struct KernelChoice {
  RangeKernel kernel;
  size_t block_rows;
};

KernelChoice pick_kernel() {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(MN_FORCE_SCALAR)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) return {score_range_avx, kBlockRows<8>};
#endif
  return {score_range_base, kBlockRows<4>};
}

void score_rows(const BatchTask& task, float* out, Interrupt& interrupt) {
  static const KernelChoice choice = pick_kernel();
  size_t blocks = (task.documents.rows + choice.block_rows - 1) / choice.block_rows;
  // Enough elements per range that handing it to another thread pays off.
  size_t elements_per_block = choice.block_rows * std::max<size_t>(task.documents.cols, 1);
  size_t min_blocks = std::max<size_t>(1, (size_t{1} << 16) / elements_per_block);
  pool::parallel_for(
      blocks, min_blocks, [&](size_t begin, size_t end) { choice.kernel(task, begin, end, out, interrupt); },
      interrupt);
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

Status cosine_similarity_batch(const BatchQuery& query, const Float32Matrix& documents, float* out,
                               Interrupt& interrupt) {
  if (query.zero) {
    std::fill_n(out, documents.rows, 0.0f);
    return ok_status();
  }
  score_rows(BatchTask{query.values.data(), query.norm, documents}, out, interrupt);
  if (interrupt.stopped()) return interrupted();
  return ok_status();
}

}  // namespace mn::vectors
