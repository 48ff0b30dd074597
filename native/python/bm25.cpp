// The BM25Engine class: its object layout, constructor and methods.

#include "bm25.h"

#include <Python.h>

#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "binder.h"
#include "entries.h"

namespace mn {
namespace {

struct EngineObject {
  PyObject_HEAD bm25::Engine engine;
  BorrowCounter borrow;
};

using New = Entry<"BM25Engine.__new__", Param<"k1", kind::Single, "1.5">, Param<"b", kind::Single, "0.75">,
                  Param<"delta", kind::Single, "1.0">>;
using Index = Entry<"BM25Engine.index", Param<"documents", kind::Sequence<kind::String>>>;
using Score = Entry<"BM25Engine.score", Param<"query", kind::String>,
                    Param<"top_k", kind::Optional<kind::UInt>, "None">, Param<"score_threshold", kind::Single, "0.0">>;
using GetStats = Entry<"BM25Engine.get_stats">;

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return New::call_new(args, kwargs, [&](float k1, float b, float delta) -> Result<PyResult> {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = (alloc ? alloc : PyType_GenericAlloc)(type, 0);
    if (!self) return python_raised();
    auto* object = reinterpret_cast<EngineObject*>(self);
    new (&object->engine) bm25::Engine(bm25::Params{k1, b, delta});
    new (&object->borrow) BorrowCounter();
    return PyResult{Ref::steal(self)};
  });
}

void engine_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<EngineObject*>(self);
  object->engine.~Engine();
  object->borrow.~BorrowCounter();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

Result<EngineObject*> engine_of(PyObject* self) {
  auto* type = reinterpret_cast<PyTypeObject*>(entries::bm25_engine_type());
  if (!type) return python_raised();
  if (!PyObject_TypeCheck(self, type)) return type_mismatch(self, "BM25Engine");
  return reinterpret_cast<EngineObject*>(self);
}

Result<BorrowGuard> borrow_shared(PyObject* self) {
  EngineObject* object = MN_TRY(engine_of(self));
  return object->borrow.borrow_shared();
}

Result<BorrowGuard> borrow_exclusive(PyObject* self) {
  EngineObject* object = MN_TRY(engine_of(self));
  return object->borrow.borrow_exclusive();
}

bm25::Engine& engine(PyObject* self) { return reinterpret_cast<EngineObject*>(self)->engine; }

PyObject* engine_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Index::call_method(
      args, nargs, kwnames, [&] { return borrow_exclusive(self); },
      [&](BorrowGuard&, const std::vector<std::string_view>& documents) -> Result<None> {
        // The interpreter lock stays held: nothing else may run while the corpus is replaced.
        MN_TRY(engine(self).index(documents));
        return None{};
      });
}

PyObject* engine_score(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Score::call_method(
      args, nargs, kwnames, [&] { return borrow_shared(self); },
      [&](BorrowGuard&, std::string_view query, std::optional<uint64_t> top_k, float threshold) {
        // The shared borrow keeps `index` from replacing the corpus while the lock is released.
        return without_gil([&] { return engine(self).score(query, top_k, threshold); });
      });
}

PyObject* engine_get_stats(PyObject* self, PyObject*) {
  return fault_barrier([&]() -> PyObject* {
    auto guard = borrow_shared(self);
    if (!guard.ok()) {
      raise(guard.error());
      return nullptr;
    }
    const bm25::Engine& e = engine(self);
    bm25::Engine::Stats corpus = e.stats();
    StrMap<float> stats{{
        {"num_docs", static_cast<float>(corpus.num_docs)},
        {"avg_doc_length", corpus.avg_doc_length},
        {"vocab_size", static_cast<float>(corpus.vocab_size)},
        {"k1", e.params().k1},
        {"b", e.params().b},
        {"delta", e.params().delta},
    }};
    return to_python(stats).release();
  });
}

PyObject* create_type() {
  static PyMethodDef methods[] = {
      function_def<Index, engine_index>("Index a corpus of documents\n\nArgs:\n    documents: List of document strings "
                                        "to index"),
      function_def<Score, engine_score>(
          "Score indexed documents against a query using BM25+\n\nArgs:\n    query: Query string\n    top_k: Number "
          "of top results to return (default: None for all)\n    score_threshold: Minimum score threshold for results "
          "(default: 0.0)\n\nReturns:\n    List of (doc_index, score) tuples, sorted by score descending"),
      noargs_method_def<GetStats, engine_get_stats>(
          "Get statistics about the indexed corpus\n\nReturns:\n    Dictionary with corpus statistics"),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(docstring<New>("High-performance BM25 scoring engine with WAND-inspired "
                                                   "optimization"))},
      {Py_tp_new, reinterpret_cast<void*>(engine_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {"builtins.BM25Engine", sizeof(EngineObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                             slots};
  return PyType_FromSpec(&spec);
}

}  // namespace

PyObject* entries::bm25_engine_type() {
  static PyObject* type = nullptr;  // created under the interpreter lock, kept for the process
  if (!type) type = create_type();
  return type;
}

}  // namespace mn
