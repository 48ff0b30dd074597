// The BM25Engine and CorpusStats classes: object layouts, constructors and methods.
//
// Pickling: the class BM25Engine is named "builtins.BM25Engine", a name pickle cannot look
// up, so an engine pickles as a call of the module function `_engine_from_state` with its
// state (the bytes of its index file) and, for a subclass, the class. CorpusStats is named
// "morvane_native.CorpusStats" and pickles through __getstate__/__setstate__.

#include "bm25.h"

#include <Python.h>

#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binder.h"
#include "entries.h"

namespace mn {
namespace {

// Layout of a BM25Engine instance: the Python header followed by the engine and its borrow
// counter. Both fields are built in place by new_engine and destroyed by dealloc<EngineObject>.
// Score, save, get_stats, corpus_stats, __getstate__ and __reduce__ take shared borrows of the
// counter. Index, use_corpus_stats and __setstate__ take exclusive ones.
struct EngineObject {
  PyObject_HEAD bm25::Engine engine;
  BorrowCounter borrow;
};

// Shared, so that a conversion can hold on to the statistics while the interpreter lock
// is released, whatever __setstate__ does to the object meanwhile.
struct StatsObject {
  // __setstate__ and stats_add only replace or copy this pointer. The statistics it points to are
  // const, so a CorpusStatistics reached through it never changes in place.
  PyObject_HEAD std::shared_ptr<const bm25::CorpusStatistics> stats;
};

// Both return the cached type object, which is null if its creation failed. Every caller checks
// for null and returns python_raised(), leaving the Python error from PyType_FromSpec in place.
PyTypeObject* engine_type() { return reinterpret_cast<PyTypeObject*>(entries::bm25_engine_type()); }
PyTypeObject* stats_type() { return reinterpret_cast<PyTypeObject*>(entries::corpus_stats_type()); }

// ---------------------------------------------------------------------------------------
// Conversion kinds of this family

// A file system path: str, bytes or os.PathLike, as the file system encodes it.
struct PathKind {
  using native = std::string;
};
// A bytes object, read in place for the call.
struct BytesKind {
  using native = std::span<const uint8_t>;
};
// A CorpusStats object.
struct StatsKind {
  using native = std::shared_ptr<const bm25::CorpusStatistics>;
};
// BM25Engine or a subclass of it.
struct EngineClassKind {
  using native = PyTypeObject*;
};

}  // namespace

// Turns str, bytes or an os.PathLike into the file system's byte form.
template <>
struct Converter<PathKind> {
  static Result<std::string> convert(CallScope&, PyObject* obj) {
    // PyOS_FSPath returns either str or bytes, calling __fspath__ on path-like objects and raising
    // TypeError for anything else.
    Ref path = Ref::steal(PyOS_FSPath(obj));
    if (!path) return python_raised();
    if (PyUnicode_Check(path.get())) {
      // A str is encoded with the file system encoding, so from here on `path` is always a bytes
      // object.
      path = Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
      if (!path) return python_raised();
    }
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(path.get(), &data, &size) < 0) return python_raised();
    // The bytes are copied out with their length, so the string stays valid once the interpreter
    // lock is released and the Python object may be gone.
    return std::string(data, static_cast<size_t>(size));
  }
};

template <>
struct Converter<BytesKind> {
  static Result<std::span<const uint8_t>> convert(CallScope& scope, PyObject* obj) {
    if (!PyBytes_Check(obj)) return type_mismatch(obj, "bytes");
    // The span points into the bytes object's own buffer, so the scope keeps the object for the
    // call instead of copying the data.
    scope.keep(obj);
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(PyBytes_AsString(obj)),
                                    static_cast<size_t>(PyBytes_Size(obj)));
  }
};

template <>
struct Converter<StatsKind> {
  static Result<std::shared_ptr<const bm25::CorpusStatistics>> convert(CallScope&, PyObject* obj) {
    PyTypeObject* type = stats_type();
    if (!type) return python_raised();
    if (!PyObject_TypeCheck(obj, type)) return type_mismatch(obj, "CorpusStats");
    // A copy of the shared pointer is returned. The call keeps these statistics alive even if
    // __setstate__ gives the object new ones while the lock is released.
    return reinterpret_cast<StatsObject*>(obj)->stats;
  }
};

namespace {
// Accepts only a type object that is BM25Engine or a subclass of it. Instances and unrelated
// classes fail with a type mismatch. Both load's class argument and the `cls` of
// _engine_from_state go through this check.
Result<PyTypeObject*> engine_class(PyObject* obj) {
  PyTypeObject* type = engine_type();
  if (!type) return python_raised();
  if (!PyType_Check(obj) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(obj), type)) {
    return type_mismatch(obj, "type[BM25Engine]");
  }
  return reinterpret_cast<PyTypeObject*>(obj);
}
}  // namespace

template <>
struct Converter<EngineClassKind> {
  static Result<PyTypeObject*> convert(CallScope&, PyObject* obj) { return engine_class(obj); }
};

namespace {

// ---------------------------------------------------------------------------------------
// Objects

Result<PyObject*> allocate(PyTypeObject* type) {
  // The type's own tp_alloc slot is used when it has one, otherwise PyType_GenericAlloc. That
  // function zero-fills the memory and takes a reference to a heap type, which dealloc later
  // releases.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = (alloc ? alloc : PyType_GenericAlloc)(type, 0);
  if (!self) return python_raised();
  return self;
}

// A new engine of class `type` (BM25Engine or a subclass).
Result<Ref> new_engine(PyTypeObject* type, const bm25::Params& params) {
  PyObject* self = MN_TRY(allocate(type));
  auto* object = reinterpret_cast<EngineObject*>(self);
  // The allocator only provides raw memory, so each C++ member is constructed in place; dealloc
  // runs the matching destructors.
  new (&object->engine) bm25::Engine(params);
  new (&object->borrow) BorrowCounter();
  // The new object is owned by the returned Ref, so any later error path releases it.
  return Ref::steal(self);
}

Result<Ref> new_stats(std::shared_ptr<const bm25::CorpusStatistics> stats) {
  PyTypeObject* type = stats_type();
  if (!type) return python_raised();
  PyObject* self = MN_TRY(allocate(type));
  // The shared pointer is moved in, so the new object and the caller's other holders share one
  // statistics value.
  new (&reinterpret_cast<StatsObject*>(self)->stats) std::shared_ptr<const bm25::CorpusStatistics>(std::move(stats));
  return Ref::steal(self);
}

template <class Object>
void dealloc(PyObject* self) {
  // The type is read before the object's memory is freed. The final Py_DECREF releases the
  // reference the heap type gained at allocation, so the type object may outlive the instance only
  // as long as others hold it.
  PyTypeObject* type = Py_TYPE(self);
  // This explicit destructor call pairs with the placement news above and releases the engine, the
  // borrow counter or the shared statistics.
  reinterpret_cast<Object*>(self)->~Object();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Checks that `self` is a BM25Engine or subclass instance before any cast to EngineObject. The
// borrow helpers below depend on this check.
Result<EngineObject*> engine_of(PyObject* self) {
  PyTypeObject* type = engine_type();
  if (!type) return python_raised();
  if (!PyObject_TypeCheck(self, type)) return type_mismatch(self, "BM25Engine");
  return reinterpret_cast<EngineObject*>(self);
}

// The guard is handed on to the method body, so the borrow covers the whole body, including any
// work done without the interpreter lock.
Result<BorrowGuard> borrow_shared(PyObject* self) {
  EngineObject* object = MN_TRY(engine_of(self));
  return object->borrow.borrow_shared();
}

Result<BorrowGuard> borrow_exclusive(PyObject* self) {
  EngineObject* object = MN_TRY(engine_of(self));
  return object->borrow.borrow_exclusive();
}

// It does no type check, so it may only be called on an object already checked by engine_of,
// through a borrow, or on one made by new_engine.
bm25::Engine& engine(PyObject* self) { return reinterpret_cast<EngineObject*>(self)->engine; }

// The engine's state as a new bytes object: the bytes of its index file.
Result<PyResult> state_of(const bm25::Engine& e) {
  // The size is taken first so that the bytes object is allocated once at its final length and
  // filled in place.
  size_t size = e.serialized_size();
  Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!bytes) return python_raised();
  auto* out = reinterpret_cast<uint8_t*>(PyBytes_AsString(bytes.get()));
  // The new bytes object is not yet visible to Python code, and the caller's shared borrow keeps
  // the engine from changing, so serialization can run without the lock.
  without_gil([&] { e.serialize(out); });
  return PyResult{std::move(bytes)};
}

// An engine of class `type` restored from its state.
Result<PyResult> engine_from_state(PyTypeObject* type, std::span<const uint8_t> state, std::string_view source) {
  // The engine starts with default parameters, and restore then replaces its whole content with
  // what the state holds.
  Ref self = MN_TRY(new_engine(type, bm25::Params{}));
  // Nothing else can see the new object while the lock is released.
  MN_TRY(without_gil([&] { return engine(self.get()).restore(state, source); }));
  return PyResult{std::move(self)};
}

// ---------------------------------------------------------------------------------------
// BM25Engine

using New = Entry<"BM25Engine.__new__", Param<"k1", kind::Single, "1.5">, Param<"b", kind::Single, "0.75">,
                  Param<"delta", kind::Single, "1.0">>;
using Index = Entry<"BM25Engine.index", Param<"documents", kind::Sequence<kind::String>>>;
using Score = Entry<"BM25Engine.score", Param<"query", kind::String>,
                    Param<"top_k", kind::Optional<kind::UInt>, "None">, Param<"score_threshold", kind::Single, "0.0">>;
using GetStats = Entry<"BM25Engine.get_stats">;
using CorpusStatsMethod = Entry<"BM25Engine.corpus_stats">;
using UseCorpusStats = Entry<"BM25Engine.use_corpus_stats", Param<"stats", StatsKind>>;
using Save = Entry<"BM25Engine.save", Param<"path", PathKind>>;
using Load = Entry<"BM25Engine.load", Param<"path", PathKind>>;
using GetState = Entry<"BM25Engine.__getstate__">;
using SetState = Entry<"BM25Engine.__setstate__", Param<"state", BytesKind>>;
using Reduce = Entry<"BM25Engine.__reduce__">;
using EngineFromState =
    Entry<"_engine_from_state", Param<"state", BytesKind>, Param<"cls", kind::Optional<EngineClassKind>, "None">>;

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // `type` is the class actually called, so a subclass of BM25Engine gets an instance of that
  // subclass. Omitted arguments take the defaults 1.5, 0.75 and 1.0.
  return New::call_new(args, kwargs, [&](float k1, float b, float delta) -> Result<PyResult> {
    return PyResult{MN_TRY(new_engine(type, bm25::Params{k1, b, delta}))};
  });
}

PyObject* engine_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Indexing replaces the corpus, so it takes an exclusive borrow, which keeps every other method
  // off the engine until it ends.
  return Index::call_method(
      args, nargs, kwnames, [&] { return borrow_exclusive(self); },
      [&](BorrowGuard&, const std::vector<std::string_view>& documents) -> Result<None> {
        // The interpreter lock stays held: nothing else may run while the corpus is replaced.
        SignalInterrupt interrupt(SignalInterrupt::Held);
        MN_TRY(engine(self).index(documents, interrupt));
        return None{};
      });
}

PyObject* engine_score(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Scoring only reads the engine, so several calls may hold shared borrows and run at once, each
  // without the lock. As the method's docstring says, a top_k of None asks for every result.
  return Score::call_method(
      args, nargs, kwnames, [&] { return borrow_shared(self); },
      [&](BorrowGuard&, std::string_view query, std::optional<uint64_t> top_k, float threshold) {
        // The shared borrow keeps `index` from replacing the corpus while the lock is released.
        return without_gil([&] { return engine(self).score(query, top_k, threshold); });
      });
}

// A method without arguments whose body runs under a shared borrow of the engine.
template <class Body>
PyObject* with_shared_borrow(PyObject* self, Body&& body) {
  // The borrow is taken before the body runs. If it fails, its error is raised and null returned
  // without touching the engine. Otherwise the guard lives until the body's result has been
  // converted to Python.
  return fault_barrier([&]() -> PyObject* {
    auto guard = borrow_shared(self);
    if (!guard.ok()) {
      raise(guard.error());
      return nullptr;
    }
    return internal::finish(body(engine(self)));
  });
}

PyObject* engine_get_stats(PyObject* self, PyObject*) {
  return with_shared_borrow(self, [](const bm25::Engine& e) {
    // The counts are converted to float, so all six values fit one StrMap<float>. Counts above
    // 2^24 (16,777,216) cannot all be held exactly by a float and come out rounded.
    bm25::Engine::Stats in_use = e.stats();
    return StrMap<float>{{
        {"num_docs", static_cast<float>(in_use.num_docs)},
        {"avg_doc_length", in_use.avg_doc_length},
        {"vocab_size", static_cast<float>(in_use.vocab_size)},
        {"k1", e.params().k1},
        {"b", e.params().b},
        {"delta", e.params().delta},
    }};
  });
}

PyObject* engine_corpus_stats(PyObject* self, PyObject*) {
  return with_shared_borrow(self, [](const bm25::Engine& e) -> Result<PyResult> {
    // The statistics are computed without the lock under the shared borrow. They are then wrapped
    // in a new shared pointer that the returned CorpusStats alone owns, so later index calls do
    // not change it.
    auto stats = without_gil([&] { return std::make_shared<const bm25::CorpusStatistics>(e.corpus_statistics()); });
    return PyResult{MN_TRY(new_stats(std::move(stats)))};
  });
}

// `stats` is a copy of the CorpusStats object's pointer taken by the converter, so dereferencing
// it after the lock is released stays valid even if that object is given new statistics. As the
// docstring says, a ValueError leaves the engine unchanged.
PyObject* engine_use_corpus_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return UseCorpusStats::call_method(
      args, nargs, kwnames, [&] { return borrow_exclusive(self); },
      [&](BorrowGuard&, const std::shared_ptr<const bm25::CorpusStatistics>& stats) -> Result<None> {
        // The exclusive borrow keeps every other call off the engine meanwhile.
        MN_TRY(without_gil([&] { return engine(self).use_statistics(*stats); }));
        return None{};
      });
}

// Saving only reads the engine, so a shared borrow is enough. The path has already been copied
// into a std::string, so no Python object is touched without the lock.
PyObject* engine_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Save::call_method(
      args, nargs, kwnames, [&] { return borrow_shared(self); },
      [&](BorrowGuard&, const std::string& path) -> Result<None> {
        MN_TRY(without_gil([&] { return engine(self).save(path); }));
        return None{};
      });
}

// This is called as a class method, so the first argument is the class. It is checked by
// engine_class, and the loaded engine is of that class.
PyObject* engine_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Load::call_method(
      args, nargs, kwnames, [&] { return engine_class(cls); },
      [&](PyTypeObject* type, const std::string& path) -> Result<PyResult> {
        // The fresh engine is reachable only through `self` until it is returned, so loading into
        // it without the lock needs no borrow.
        Ref self = MN_TRY(new_engine(type, bm25::Params{}));
        MN_TRY(without_gil([&] { return engine(self.get()).load(path); }));
        return PyResult{std::move(self)};
      });
}

PyObject* engine_getstate(PyObject* self, PyObject*) {
  return with_shared_borrow(self, [](const bm25::Engine& e) { return state_of(e); });
}

// Restoring replaces the whole engine, so it takes an exclusive borrow. Any failure is reported by
// restore and returned by MN_TRY before None.
PyObject* engine_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return SetState::call_method(
      args, nargs, kwnames, [&] { return borrow_exclusive(self); },
      [&](BorrowGuard&, std::span<const uint8_t> state) -> Result<None> {
        MN_TRY(without_gil([&] { return engine(self).restore(state); }));
        return None{};
      });
}

PyObject* engine_reduce(PyObject* self, PyObject*) {
  return with_shared_borrow(self, [&](const bm25::Engine& e) -> Result<PyResult> {
    // The state bytes are produced first, under the shared borrow, so they match the engine at the
    // time of the call.
    PyResult state = MN_TRY(state_of(e));
    // The restore function is looked up from the module by name on each call. The callable placed
    // in the pickle is therefore the module attribute pickle can find by that name.
    Ref module = Ref::steal(PyImport_ImportModule("morvane_native"));
    if (!module) return python_raised();
    Ref restore = Ref::steal(PyObject_GetAttrString(module.get(), "_engine_from_state"));
    if (!restore) return python_raised();
    PyTypeObject* type = Py_TYPE(self);
    // For exactly BM25Engine the arguments are (state,), and _engine_from_state then falls back to
    // BM25Engine. For a subclass they are (state, cls), so unpickling rebuilds an instance of that
    // subclass.
    Ref args = Ref::steal(type == engine_type() ? PyTuple_Pack(1, state.object.get())
                                                : PyTuple_Pack(2, state.object.get(), type));
    if (!args) return python_raised();
    // The result is the (callable, args) pair that the pickle protocol calls to rebuild the
    // object. PyTuple_Pack takes its own references to both items.
    return PyResult{Ref::steal(PyTuple_Pack(2, restore.get(), args.get()))};
  });
}

PyObject* engine_from_state_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return EngineFromState::call(args, nargs, kwnames,
                               [](std::span<const uint8_t> state, std::optional<PyTypeObject*> cls) {
                                 // With no `cls` the base class BM25Engine is used. Any class
                                 // given has already passed engine_class.
                                 return engine_from_state(cls ? *cls : engine_type(), state, {});
                               });
}

PyObject* create_engine_type() {
  // The tables are static because the type object keeps pointers into them for as long as it
  // exists.
  static PyMethodDef methods[] = {
      function_def<Index, engine_index>("Index a corpus of documents\n\nArgs:\n    documents: List of document strings "
                                        "to index"),
      function_def<Score, engine_score>(
          "Score indexed documents against a query using BM25+\n\nArgs:\n    query: Query string\n    top_k: Number "
          "of top results to return (default: None for all)\n    score_threshold: Minimum score threshold for results "
          "(default: 0.0)\n\nReturns:\n    List of (doc_index, score) tuples, sorted by score descending"),
      noargs_method_def<GetStats, engine_get_stats>(
          "Get statistics about the indexed corpus\n\nReturns:\n    Dictionary with corpus statistics"),
      noargs_method_def<CorpusStatsMethod, engine_corpus_stats>(
          "Statistics of the indexed corpus itself: document count, token count and per-term document "
          "frequencies\n\nStatistics of several engines add up (`a + b`, `sum(...)`) to those of their corpora "
          "together; see use_corpus_stats.\n\nReturns:\n    CorpusStats"),
      function_def<UseCorpusStats, engine_use_corpus_stats>(
          "Score with the statistics of a larger corpus this one is part of\n\nidf and the average document length "
          "then come from `stats`, computed as from an own corpus, so shards of one corpus that all use the sum of "
          "their corpus_stats() score every document exactly as one engine over the whole corpus would. Kept until "
          "the next index(), and saved and pickled with the engine.\n\nArgs:\n    stats: CorpusStats that include "
          "this engine's own\n\nRaises:\n    ValueError: the statistics cannot include this corpus (fewer "
          "documents or tokens, a term missing or in fewer documents); the engine is unchanged"),
      function_def<Save, engine_save>(
          "Write the engine to one file\n\nThe file is written beside the target and renamed over it once "
          "complete, so the path never holds a partial file.\n\nArgs:\n    path: File path (str or os.PathLike)"),
      [] {
        PyMethodDef def = function_def<Load, engine_load>(
            "Read an engine written by save()\n\nThe whole file is checked (format, version, length, checksum, "
            "content) before the engine is built.\n\nArgs:\n    path: File path (str or os.PathLike)\n\nRaises:\n    "
            "FileNotFoundError: no such file\n    ValueError: the file is empty, truncated, damaged, of another "
            "kind or of a newer format version");
        // METH_CLASS makes Python pass the class rather than an instance as the first argument.
        // This is why engine_load receives `cls` and builds its engine from it.
        def.ml_flags |= METH_CLASS;
        return def;
      }(),
      noargs_method_def<GetState, engine_getstate>("The engine as bytes: the content of its file"),
      function_def<SetState, engine_setstate>("Replace the engine with the one held by `state` (from __getstate__)"),
      noargs_method_def<Reduce, engine_reduce>("Pickle support: the engine is rebuilt from its state"),
      {nullptr, nullptr, 0, nullptr},
  };
  // Py_TPFLAGS_BASETYPE below permits subclasses. new_engine, load and __reduce__ all carry the
  // actual class through so that subclasses survive these paths.
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(docstring<New>("High-performance BM25 scoring engine with WAND-inspired "
                                                   "optimization"))},
      {Py_tp_new, reinterpret_cast<void*>(engine_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<EngineObject>)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  // The basic size reserves room after the header for the engine and its borrow counter, which
  // tp_alloc then provides.
  static PyType_Spec spec = {"builtins.BM25Engine", sizeof(EngineObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                             slots};
  // It returns a new heap type, or null with a Python error set.
  return PyType_FromSpec(&spec);
}

// ---------------------------------------------------------------------------------------
// CorpusStats

using StatsNew = Entry<"CorpusStats.__new__">;
using DocFreqs = Entry<"CorpusStats.doc_freqs">;
using StatsGetState = Entry<"CorpusStats.__getstate__">;
using StatsSetState = Entry<"CorpusStats.__setstate__", Param<"state", BytesKind>>;

// Like engine(), it does no type check and relies on being called only with CorpusStats instances.
const bm25::CorpusStatistics& stats(PyObject* self) { return *reinterpret_cast<StatsObject*>(self)->stats; }

// The class argument is ignored because CorpusStats cannot be subclassed: its spec lacks
// Py_TPFLAGS_BASETYPE. A default-constructed CorpusStatistics is the empty corpus the docstring
// describes.
PyObject* stats_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return StatsNew::call_new(args, kwargs, []() -> Result<PyResult> {
    return PyResult{MN_TRY(new_stats(std::make_shared<const bm25::CorpusStatistics>()))};
  });
}

// It walks term ids from 0 to the vocabulary size, pairing each term's text with the document
// frequency at the same id. The dict is built under the lock, so the statistics cannot be swapped
// out during the loop.
PyObject* stats_doc_freqs(PyObject* self, PyObject*) {
  return fault_barrier([&]() -> PyObject* {
    const bm25::CorpusStatistics& s = stats(self);
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (uint32_t id = 0; id < s.terms.size(); ++id) {
      Ref key = to_python(s.terms.term(id));
      Ref value = to_python(static_cast<unsigned long long>(s.doc_freqs[id]));
      // A failed conversion or insertion returns null with the Python error set. The partly built
      // dict is then released by its Ref.
      if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

PyObject* stats_getstate(PyObject* self, PyObject*) {
  return fault_barrier([&]() -> PyObject* {
    const bm25::CorpusStatistics& s = stats(self);
    // Unlike the engine's state_of, serialization here runs with the lock held, so the size and
    // the written bytes come from the same statistics.
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(s.serialized_size())));
    if (!bytes) return nullptr;
    s.serialize(reinterpret_cast<uint8_t*>(PyBytes_AsString(bytes.get())));
    return bytes.release();
  });
}

PyObject* stats_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return StatsSetState::call_method(
      args, nargs, kwnames, [&]() -> Result<PyObject*> { return self; },
      [&](PyObject*, std::span<const uint8_t> state) -> Result<None> {
        // The state is fully parsed before the object changes, so a parse failure leaves the old
        // statistics in place.
        bm25::CorpusStatistics parsed = MN_TRY(bm25::CorpusStatistics::parse(state));
        // Calls holding a copy of the old pointer keep using the old statistics until they finish.
        reinterpret_cast<StatsObject*>(self)->stats = std::make_shared<const bm25::CorpusStatistics>(std::move(parsed));
        return None{};
      });
}

// Only an exact int equal to zero qualifies. False is excluded, since bool is a subclass of int,
// and so are zero floats.
bool is_int_zero(PyObject* obj) {
  if (!PyLong_CheckExact(obj)) return false;
  int overflow = 0;
  // Huge ints set `overflow` instead of returning 0. PyErr_Occurred guards against an error value
  // of -1 being mistaken for a result.
  return PyLong_AsLongAndOverflow(obj, &overflow) == 0 && overflow == 0 && !PyErr_Occurred();
}

// a + b; 0 + a and a + 0 give a, so that sum() of statistics needs no start value.
PyObject* stats_add(PyObject* a, PyObject* b) {
  // nb_add is called with CorpusStats on either side, so each operand's type is checked rather
  // than assuming `a` is one. For example, sum([x, y]) first computes 0 + x, which gives x, then x
  // + y, which merges.
  return fault_barrier([&]() -> PyObject* {
    PyTypeObject* type = stats_type();
    if (!type) return nullptr;
    bool a_stats = PyObject_TypeCheck(a, type), b_stats = PyObject_TypeCheck(b, type);
    if (a_stats && b_stats) {
      // Copies of both pointers keep the inputs alive while the merge runs without the lock, even
      // if __setstate__ replaces either object's statistics meanwhile.
      std::shared_ptr<const bm25::CorpusStatistics> left = reinterpret_cast<StatsObject*>(a)->stats;
      std::shared_ptr<const bm25::CorpusStatistics> right = reinterpret_cast<StatsObject*>(b)->stats;
      auto merged = without_gil([&] { return bm25::CorpusStatistics::merge(*left, *right); });
      // Merge failures are raised as Python exceptions, and no new object is made.
      if (!merged.ok()) {
        raise(merged.error());
        return nullptr;
      }
      auto object = new_stats(std::make_shared<const bm25::CorpusStatistics>(std::move(merged).value()));
      if (!object.ok()) {
        raise(object.error());
        return nullptr;
      }
      return std::move(object).value().release();
    }
    // The same object is returned rather than a copy, since its statistics are never modified in
    // place.
    if (a_stats && is_int_zero(b)) return Py_NewRef(a);
    if (b_stats && is_int_zero(a)) return Py_NewRef(b);
    // NotImplemented lets Python try the other operand's method and raise TypeError if nothing
    // handles the sum.
    return Py_NewRef(Py_NotImplemented);
  });
}

PyObject* stats_richcompare(PyObject* a, PyObject* b, int op) {
  return fault_barrier([&]() -> PyObject* {
    PyTypeObject* type = stats_type();
    if (!type) return nullptr;
    // Only == and != compare contents, and only between two CorpusStats. Ordering and other types
    // give NotImplemented, so Python falls back to its default handling.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(a, type) || !PyObject_TypeCheck(b, type)) {
      return Py_NewRef(Py_NotImplemented);
    }
    bool equal = stats(a) == stats(b);
    // For example, with equal contents, == gives True and != gives False.
    return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
  });
}

PyObject* stats_repr(PyObject* self) {
  return fault_barrier([&]() -> PyObject* {
    const bm25::CorpusStatistics& s = stats(self);
    // It shows the three counts also exposed as properties. The per-term frequencies are left to
    // doc_freqs().
    std::string text = "CorpusStats(num_docs=" + std::to_string(s.num_docs) +
                       ", total_tokens=" + std::to_string(s.total_tokens) +
                       ", vocab_size=" + std::to_string(s.terms.size()) + ")";
    return to_python(text).release();
  });
}

// The field accessor is a template argument, so one getter body serves all three properties. The
// getset closure pointer is unused.
template <uint64_t (*Field)(const bm25::CorpusStatistics&)>
PyObject* stats_count(PyObject* self, void*) {
  return fault_barrier(
      [&]() -> PyObject* { return to_python(static_cast<unsigned long long>(Field(stats(self)))).release(); });
}
uint64_t num_docs_of(const bm25::CorpusStatistics& s) { return s.num_docs; }
uint64_t total_tokens_of(const bm25::CorpusStatistics& s) { return s.total_tokens; }
// The vocabulary size is the number of terms in the statistics' term table.
uint64_t vocab_size_of(const bm25::CorpusStatistics& s) { return s.terms.size(); }

PyObject* create_stats_type() {
  static PyMethodDef methods[] = {
      noargs_method_def<DocFreqs, stats_doc_freqs>("Document frequency of every term, as a new dict"),
      noargs_method_def<StatsGetState, stats_getstate>("The statistics as bytes, for pickling"),
      function_def<StatsSetState, stats_setstate>("Replace the statistics with those `state` holds"),
      {nullptr, nullptr, 0, nullptr},
  };
  // The setters are null, so the three properties are read-only; the only way to change the
  // statistics is __setstate__.
  static PyGetSetDef getset[] = {
      {"num_docs", stats_count<num_docs_of>, nullptr, "Number of documents", nullptr},
      {"total_tokens", stats_count<total_tokens_of>, nullptr, "Number of tokens of all documents", nullptr},
      {"vocab_size", stats_count<vocab_size_of>, nullptr, "Number of distinct terms", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(docstring<StatsNew>(
                      "Corpus statistics for BM25Engine: document count, token count and per-term document "
                      "frequencies\n\nObtained from BM25Engine.corpus_stats(); statistics of disjoint corpora add "
                      "up with `+` and sum(). CorpusStats() is the statistics of an empty corpus."))},
      {Py_tp_new, reinterpret_cast<void*>(stats_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<StatsObject>)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_nb_add, reinterpret_cast<void*>(stats_add)},
      {Py_tp_richcompare, reinterpret_cast<void*>(stats_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
      {Py_tp_repr, reinterpret_cast<void*>(stats_repr)},
      {0, nullptr},
  };
  // Without Py_TPFLAGS_BASETYPE, Python refuses to subclass CorpusStats, which lets stats_new
  // ignore its class argument.
  static PyType_Spec spec = {"morvane_native.CorpusStats", sizeof(StatsObject), 0, Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&spec);
}

}  // namespace

PyObject* entries::bm25_engine_type() {
  static PyObject* type = nullptr;  // created under the interpreter lock, kept for the process
  // The type is made on first use. If making it fails, null is returned and the next call tries
  // again.
  if (!type) type = create_engine_type();
  return type;
}

PyObject* entries::corpus_stats_type() {
  static PyObject* type = nullptr;  // created under the interpreter lock, kept for the process
  if (!type) type = create_stats_type();
  return type;
}

std::span<PyMethodDef> entries::bm25_private_functions() {
  // The span covers this one-entry array, which has no sentinel entry, so its users must rely on
  // the span's size.
  static PyMethodDef functions[] = {
      function_def<EngineFromState, engine_from_state_entry>("Rebuild a pickled BM25Engine from its state"),
  };
  return functions;
}

}  // namespace mn
