// Python entry points of vector similarity and rank fusion.

#include "vectors.h"

#include <Python.h>

#include <span>
#include <string_view>
#include <vector>

#include "binder.h"
#include "entries.h"
#include "fusion.h"
#include "numpy_api.h"

namespace mn {

// Document IDs keep the caller's str objects, so the result hands them back unchanged.
using RankedIds = vectors::RankedList<StrArg>;

namespace kind {
// Ranked lists: a sequence of sequences of (str, single float) pairs.
struct RankedLists {
  using native = std::vector<RankedIds>;
};
}  // namespace kind

// The common shape (exact lists or tuples of exact tuples of an exact str and an exact
// float or int) is read directly, without the general conversion's per-item protocol
// calls; anything else, including every input that fails, goes the general way, which
// then reports the error. Both keep every ID's str alive for the call: converting a later
// argument may run Python code that drops the caller's references.
template <>
struct Converter<kind::RankedLists> {
  using General = kind::Sequence<kind::Sequence<kind::Pair<kind::StringObject, kind::Single>>>;

  static Result<std::vector<RankedIds>> convert(CallScope& scope, PyObject* obj) {
    std::vector<RankedIds> lists;
    if (convert_plain(scope, obj, lists)) return lists;
    auto general = MN_TRY(Converter<General>::convert(scope, obj));
    lists.assign(general.size(), {});
    for (size_t i = 0; i < general.size(); ++i) lists[i].assign(general[i].begin(), general[i].end());
    return lists;
  }

 private:
  static bool exact_sequence(PyObject* obj) { return PyList_CheckExact(obj) || PyTuple_CheckExact(obj); }
  static Py_ssize_t size_of(PyObject* obj) { return PyList_CheckExact(obj) ? PyList_Size(obj) : PyTuple_Size(obj); }
  static PyObject* item_of(PyObject* obj, Py_ssize_t i) {
    return PyList_CheckExact(obj) ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i);
  }

  static bool convert_plain(CallScope& scope, PyObject* obj, std::vector<RankedIds>& lists) {
    if (!exact_sequence(obj)) return false;
    Py_ssize_t count = size_of(obj);
    lists.resize(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* list = item_of(obj, i);
      if (!exact_sequence(list)) return false;
      Py_ssize_t size = size_of(list);
      RankedIds& out = lists[static_cast<size_t>(i)];
      out.reserve(static_cast<size_t>(size));
      for (Py_ssize_t j = 0; j < size; ++j) {
        PyObject* pair = item_of(list, j);
        if (!PyTuple_CheckExact(pair) || PyTuple_Size(pair) != 2) return false;
        PyObject* id = PyTuple_GetItem(pair, 0);
        PyObject* score = PyTuple_GetItem(pair, 1);
        if (!PyUnicode_CheckExact(id) || !(PyFloat_CheckExact(score) || PyLong_CheckExact(score))) return false;
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(id, &length);
        // The fusion reads ranks, never scores: a score is only checked to be a number,
        // which an exact float is. An int may not fit one.
        if (!text || (PyLong_CheckExact(score) && PyFloat_AsDouble(score) == -1.0 && PyErr_Occurred())) {
          PyErr_Clear();
          return false;
        }
        out.emplace_back(StrArg{std::string_view(text, static_cast<size_t>(length)), id}, 0.0f);
      }
    }
    scope.lend(obj, keep_ids);
    return true;
  }

  // Takes a reference to every ID of ranked lists that convert_plain read, unchanged since.
  static void keep_ids(CallScope& scope, PyObject* obj) {
    for (Py_ssize_t i = 0, count = size_of(obj); i < count; ++i) {
      PyObject* list = item_of(obj, i);
      for (Py_ssize_t j = 0, size = size_of(list); j < size; ++j) scope.keep(PyTuple_GetItem(item_of(list, j), 0));
    }
  }
};

namespace {

using Fused = vectors::Fused<StrArg>;
inline std::string_view text_of(const StrArg& id) { return id.text; }

// When every ID is an exact str, fusion hashes it with the hash the interpreter caches in
// the object (computed once, then read), and an object equals itself without a look at
// its bytes: the IDs of ranked lists are mostly the same objects, or strings that have
// been dict keys already. A str subclass may hash differently, so any one of them sends
// the whole call through the IDs' bytes.
struct ExactStrKeys {
  using is_id_keys = void;
  uint64_t hash(const StrArg& id) const { return static_cast<uint64_t>(PyObject_Hash(id.object)); }
  bool equal(const StrArg& a, const StrArg& b) const { return a.object == b.object || same_bytes(a.text, b.text); }
};

bool all_exact_str(const std::vector<RankedIds>& lists) {
  for (const RankedIds& list : lists) {
    for (const auto& entry : list) {
      if (!PyUnicode_CheckExact(entry.first.object)) return false;
    }
  }
  return true;
}

// Runs `fuse(keys)` with the keys that fit the IDs.
template <class Fuse>
auto fuse_ids(const std::vector<RankedIds>& lists, Fuse&& fuse) {
  if (all_exact_str(lists)) return fuse(ExactStrKeys{});
  return fuse(vectors::TextKeys<decltype(&text_of)>{text_of});
}

PyResult fused_to_python(const Fused& fused) {
  // The call keeps the IDs' str objects alive until the result is built.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(fused.ranking.size())));
  if (!list) return {};
  for (size_t i = 0; i < fused.ranking.size(); ++i) {
    uint32_t index = fused.ranking[i];
    Ref id = to_python(fused.ids[index]);
    Ref score = Ref::steal(PyFloat_FromDouble(static_cast<double>(fused.sums[index])));
    if (!id || !score) return {};
    PyObject* entry = PyTuple_Pack(2, id.get(), score.get());
    if (!entry) return {};
    // A pair of an exact str and a float can be part of no reference cycle: the collector
    // would untrack it at its next pass, after traversing it (with a result of thousands
    // of pairs, several passes). A str subclass may hold anything and stays tracked.
    if (PyUnicode_CheckExact(id.get())) PyObject_GC_UnTrack(entry);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), entry);
  }
  return {std::move(list)};
}

using CosineSimilarity =
    Entry<"cosine_similarity", Param<"vec1", kind::Float32Vector>, Param<"vec2", kind::Float32Vector>>;
using CosineSimilarityBatch =
    Entry<"cosine_similarity_batch", Param<"query", kind::Float32Vector>, Param<"documents", kind::Float32Matrix>>;
using ReciprocalRankFusion =
    Entry<"reciprocal_rank_fusion", Param<"ranked_lists", kind::RankedLists>, Param<"k", kind::Single, "60.0">>;
using ReciprocalRankFusionWeighted =
    Entry<"reciprocal_rank_fusion_weighted", Param<"ranked_lists", kind::RankedLists>,
          Param<"weights", kind::Sequence<kind::Single>>, Param<"k", kind::Single, "60.0">>;

PyObject* cosine_similarity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return CosineSimilarity::call(args, nargs, kwnames, vectors::cosine_similarity);
}

PyObject* cosine_similarity_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return CosineSimilarityBatch::call(
      args, nargs, kwnames,
      [](const numpy::Float32Vector& query, const numpy::Float32Matrix& documents) -> Result<PyResult> {
        vectors::BatchQuery prepared = MN_TRY(vectors::prepare_batch_query(query, documents));
        if (prepared.zero) return numpy::array_from_buffer(numpy::Float32Buffer(documents.rows, /*zeroed=*/true));
        numpy::Float32Buffer scores(documents.rows);
        SignalInterrupt interrupt(SignalInterrupt::Released);
        MN_TRY(without_gil(
            [&] { return vectors::cosine_similarity_batch(prepared, documents, scores.data(), interrupt); }));
        return numpy::array_from_buffer(std::move(scores));
      });
}

PyObject* reciprocal_rank_fusion(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ReciprocalRankFusion::call(args, nargs, kwnames, [](const std::vector<RankedIds>& lists, float k) {
    Fused fused =
        fuse_ids(lists, [&](const auto& keys) { return vectors::reciprocal_rank_fusion<StrArg>(lists, k, keys); });
    return fused_to_python(fused);
  });
}

PyObject* reciprocal_rank_fusion_weighted(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ReciprocalRankFusionWeighted::call(
      args, nargs, kwnames,
      [](const std::vector<RankedIds>& lists, const std::vector<float>& weights, float k) -> Result<PyResult> {
        Fused fused = MN_TRY(fuse_ids(lists, [&](const auto& keys) {
          return vectors::reciprocal_rank_fusion_weighted<StrArg>(lists, weights, k, keys);
        }));
        return fused_to_python(fused);
      });
}

}  // namespace

std::span<PyMethodDef> entries::vector_functions() {
  static PyMethodDef defs[] = {
      function_def<CosineSimilarity, cosine_similarity>("Compute cosine similarity between two vectors\n"
                                                        "\n"
                                                        "Args:\n"
                                                        "    vec1: First vector (1D numpy array)\n"
                                                        "    vec2: Second vector (1D numpy array)\n"
                                                        "\n"
                                                        "Returns:\n"
                                                        "    Cosine similarity score (float)"),
      function_def<CosineSimilarityBatch, cosine_similarity_batch>(
          "Compute cosine similarity between a query vector and multiple document vectors\n"
          "Uses parallel processing for better performance\n"
          "\n"
          "Args:\n"
          "    query: Query vector (1D numpy array)\n"
          "    documents: Document vectors (2D numpy array, each row is a document)\n"
          "\n"
          "Returns:\n"
          "    Array of cosine similarity scores"),
      function_def<ReciprocalRankFusion, reciprocal_rank_fusion>(
          "Reciprocal Rank Fusion (RRF) - combines multiple ranked lists\n"
          "\n"
          "Args:\n"
          "    ranked_lists: List of lists, where each inner list contains (doc_id, score) tuples\n"
          "    k: RRF constant (default: 60)\n"
          "\n"
          "Returns:\n"
          "    List of (doc_id, fused_score) tuples, sorted by fused score descending"),
      function_def<ReciprocalRankFusionWeighted, reciprocal_rank_fusion_weighted>(
          "Weighted Reciprocal Rank Fusion - combines multiple ranked lists with custom weights\n"
          "\n"
          "Args:\n"
          "    ranked_lists: List of lists, where each inner list contains (doc_id, score) tuples\n"
          "    weights: List of weights for each ranked list (must match length of ranked_lists)\n"
          "    k: RRF constant (default: 60)\n"
          "\n"
          "Returns:\n"
          "    List of (doc_id, fused_score) tuples, sorted by fused score descending"),
  };
  return defs;
}

}  // namespace mn
