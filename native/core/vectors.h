// Cosine similarity of float32 vectors: one pair, or one query against every row of a
// matrix. Every single-precision sum starts at -0.0 and adds its terms one at a time in
// index order, so results match a plain sequential loop bit for bit.
#pragma once

#include <cstddef>
#include <vector>

#include "error.h"

namespace mn::vectors {

// A read-only one-dimensional float32 view with a byte stride.
struct Float32Vector {
  const char* data;
  size_t size;
  ptrdiff_t stride;  // in bytes
  bool contiguous;   // the elements form one dense run starting at `data`
};

// A read-only two-dimensional float32 view with arbitrary (possibly negative) byte strides.
struct Float32Matrix {
  const char* data;
  size_t rows;
  size_t cols;
  ptrdiff_t row_stride;  // in bytes
  ptrdiff_t col_stride;  // in bytes
};

Result<float> cosine_similarity(const Float32Vector& a, const Float32Vector& b);

// A query checked against the matrix it is scored with: a dense copy and its norm. With
// `zero` set (empty, or all zero) every score is 0.
struct BatchQuery {
  std::vector<float> values;
  float norm = 0.0f;
  bool zero = true;
};
Result<BatchQuery> prepare_batch_query(const Float32Vector& query, const Float32Matrix& documents);
// Writes the cosine of the query with each row to out[0 .. documents.rows), on the
// worker pool.
void cosine_similarity_batch(const BatchQuery& query, const Float32Matrix& documents, float* out);

}  // namespace mn::vectors
