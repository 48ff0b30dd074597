// Python entry points of the retrieval utilities.

#include "utils.h"

#include <Python.h>

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "binder.h"
#include "entries.h"

namespace mn {
namespace {

// A dict with mixed value types, keys in this order.
PyResult line_range_to_python(const utils::LineRange& range) {
  // An empty PyResult here and in the loop below means failure; on failure the dict reference is
  // released with the Ref, so no partly filled dict escapes.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  // Every value is converted before the first insertion, and a failed conversion leaves a null Ref
  // in its slot. Insertion follows this array, so the dict's key order is code, start, end, line
  // count, truncated.
  const std::pair<const char*, Ref> items[] = {
      {"code", to_python(range.code)},
      {"extracted_line_start", to_python(range.line_start)},
      {"extracted_line_end", to_python(range.line_end)},
      {"file_line_count", to_python(range.file_line_count)},
      {"truncated", to_python(range.truncated)},
  };
  // Stops at the first null value or failed insertion and returns no dict, even if earlier keys
  // were already set.
  for (const auto& [key, value] : items) {
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return {};
  }
  return {std::move(dict)};
}

using Texts = kind::Sequence<kind::String>;
using ComputeFileHash = Entry<"compute_file_hash", Param<"content", kind::String>>;
using JaccardSimilarity = Entry<"jaccard_similarity", Param<"text1", kind::String>, Param<"text2", kind::String>>;
using JaccardSimilarityBatch = Entry<"jaccard_similarity_batch", Param<"query", kind::String>, Param<"texts", Texts>>;
using MmrSelectIndices =
    Entry<"mmr_select_indices", Param<"scores", kind::Sequence<kind::Single>>, Param<"contents", Texts>,
          Param<"target_count", kind::UInt>, Param<"lambda_param", kind::Single, "0.7">>;
using ExtractCodeByLineRange =
    Entry<"extract_code_by_line_range", Param<"repo_path", kind::String>, Param<"filename", kind::String>,
          Param<"line_start", kind::UInt>, Param<"line_end", kind::UInt>,
          Param<"max_code_chars", kind::Optional<kind::UInt>, "None">>;

// The library function is handed over as it is; the binder converts "content" to the string_view
// it takes and the result back to Python.
PyObject* compute_file_hash(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ComputeFileHash::call(args, nargs, kwnames, utils::compute_file_hash);
}

// Unlike mmr_select_indices, both Jaccard entries run with the interpreter lock held for the whole
// computation.
PyObject* jaccard_similarity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return JaccardSimilarity::call(args, nargs, kwnames, utils::jaccard_similarity);
}

PyObject* jaccard_similarity_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return JaccardSimilarityBatch::call(args, nargs, kwnames, utils::jaccard_similarity_batch);
}

// The arguments are converted with the lock held; only the selection itself runs without it.
PyObject* mmr_select_indices(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return MmrSelectIndices::call(
      args, nargs, kwnames,
      [](const std::vector<float>& scores, const std::vector<std::string_view>& contents, uint64_t target_count,
         float lambda) {
        // The lambda captures the converted arguments by reference. They remain valid because
        // without_gil returns only after the lambda finishes.
        return without_gil([&] { return utils::mmr_select_indices(scores, contents, target_count, lambda); });
      });
}

// The file is read with the interpreter lock held. An omitted max_code_chars arrives as an empty
// optional, because its default is None.
PyObject* extract_code_by_line_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ExtractCodeByLineRange::call(
      args, nargs, kwnames,
      [](std::string_view repo_path, std::string_view filename, uint64_t line_start, uint64_t line_end,
         std::optional<uint64_t> max_code_chars) -> Result<PyResult> {
        // MN_TRY returns the extraction's error at once, so no dict is built for a failed read.
        utils::LineRange range =
            MN_TRY(utils::extract_code_by_line_range(repo_path, filename, line_start, line_end, max_code_chars));
        return line_range_to_python(range);
      });
}

}  // namespace

// The array is static, so the PyMethodDef entries the returned span points to stay valid for the
// life of the process.
std::span<PyMethodDef> entries::utility_functions() {
  static PyMethodDef defs[] = {
      function_def<ComputeFileHash, compute_file_hash>("Compute truncated SHA256 hash of content (16 hex chars)."),
      function_def<JaccardSimilarity, jaccard_similarity>(
          "Compute Jaccard similarity between two strings (word-level)."),
      function_def<JaccardSimilarityBatch, jaccard_similarity_batch>(
          "Batch compute Jaccard similarity of one text against many.\n"
          "Returns vec of similarities in same order as texts."),
      function_def<MmrSelectIndices, mmr_select_indices>(
          "Select item indices using Maximal Marginal Relevance (MMR).\n"
          "\n"
          "This is used to reduce near-duplicate results in hybrid retrieval.\n"
          "\n"
          "Args:\n"
          "    scores: Relevance scores for each item\n"
          "    contents: Text content for each item (preferably already lowercased)\n"
          "    target_count: Number of items to select\n"
          "    lambda_param: Tradeoff between relevance and diversity (0..1)\n"
          "\n"
          "Returns:\n"
          "    List of selected indices in selection order"),
      function_def<ExtractCodeByLineRange, extract_code_by_line_range>("Extract a line range from a file on disk.\n"
                                                                       "\n"
                                                                       "Returns a dict with:\n"
                                                                       "- code\n"
                                                                       "- extracted_line_start / extracted_line_end\n"
                                                                       "- file_line_count\n"
                                                                       "- truncated"),
  };
  // The span covers all five entries; its size comes from the array.
  return defs;
}

}  // namespace mn
