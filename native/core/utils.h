// Retrieval utilities: a truncated SHA-256 content hash, word-level Jaccard similarity,
// maximal-marginal-relevance selection, and line ranges read from files confined to a
// repository directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace mn::utils {

// The first 16 hex digits of the SHA-256 of `content`.
std::string compute_file_hash(std::string_view content);

// |A ∩ B| / |A ∪ B| over the sets of white-space separated words, in double precision.
double jaccard_similarity(std::string_view text1, std::string_view text2);
std::vector<double> jaccard_similarity_batch(std::string_view query, const std::vector<std::string_view>& texts);

// Indices of up to `target_count` items chosen greedily by relevance against similarity
// to the items already chosen, in selection order. Runs without touching shared state,
// so the caller may release the interpreter lock around it.
Result<std::vector<uint64_t>> mmr_select_indices(const std::vector<float>& scores,
                                                 const std::vector<std::string_view>& contents, uint64_t target_count,
                                                 float lambda);

struct LineRange {
  std::string code;
  uint64_t line_start;
  uint64_t line_end;  // the last line taken, line_start - 1 when none
  uint64_t file_line_count;
  bool truncated;
};

// Lines [line_start, line_end] of `filename`, which must lie inside `repo_path` after
// every symbolic link is resolved, cut to `max_code_chars` characters.
Result<LineRange> extract_code_by_line_range(std::string_view repo_path, std::string_view filename, uint64_t line_start,
                                             uint64_t line_end, std::optional<uint64_t> max_code_chars);

}  // namespace mn::utils
