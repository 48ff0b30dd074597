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

#include "cpu_features.h"
#include "pool.h"

// Lane vectors wider than the baseline are passed only between functions of one copy of
// the kernel, all compiled for the same instruction set, so their argument ABI never
// matters.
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

// Rows between two checks for an interrupt.
constexpr size_t kRowsPerCheck = 1024;

// Rows per tile of the column-major kernel: each column of a tile is one run of 1 KiB.
constexpr size_t kColumnTileRows = 256;

// Rows per block of the kernel with W lanes: the unit in which rows are handed out.
template <int W>
constexpr size_t kBlockRows = 2 * W;

#define MN_KERNEL_FN inline
namespace base_kernel {
#include "vectors_kernel.inc"
}  // namespace base_kernel
#undef MN_KERNEL_FN

#if (defined(__x86_64__) || defined(__i386__)) && !defined(MN_FORCE_SCALAR)
#define MN_KERNEL_FN inline __attribute__((target("avx")))
namespace avx_kernel {
#include "vectors_kernel.inc"
}  // namespace avx_kernel
#undef MN_KERNEL_FN
#endif

using RangeKernel = void (*)(const BatchTask&, size_t, size_t, float*, const Interrupt&);

#if (defined(__x86_64__) || defined(__i386__)) && !defined(MN_FORCE_SCALAR)
__attribute__((target("avx"), flatten)) void score_range_avx(const BatchTask& task, size_t begin, size_t end,
                                                             float* out, const Interrupt& interrupt) {
  avx_kernel::score_range<8>(task, begin, end, out, interrupt);
}
#endif
__attribute__((flatten)) void score_range_base(const BatchTask& task, size_t begin, size_t end, float* out,
                                               const Interrupt& interrupt) {
  base_kernel::score_range<4>(task, begin, end, out, interrupt);
}

struct KernelChoice {
  RangeKernel kernel;
  size_t block_rows;
};

KernelChoice pick_kernel() {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(MN_FORCE_SCALAR)
  if (cpu::x86_features().avx) return {score_range_avx, kBlockRows<8>};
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
