// Python entry points of the dependency-graph algorithms, and the conversion of edge lists
// into interned graphs.

#include <Python.h>

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "binder.h"
#include "entries.h"
#include "graph.h"
#include "graph_search.h"
#include "pagerank.h"

namespace mn {

// `edges`: a sequence of (source, target) tuples of str, interned while it is read. The
// first occurrence of each name is kept alive for the call, and the other views are used
// only while their tuple is held. Per node, the caller's str object is remembered when it
// is an exact str, so that results hand it back instead of building an equal one.
struct EdgesArg {
  graph::InternedEdges graph;
  std::vector<PyObject*> objects;  // borrowed, kept by the call; null: build a new str

  PyObject* object_of(graph::NodeId id) const { return id < objects.size() ? objects[id] : nullptr; }
};

// Node indices by the address of the str object a name was read from. Edge lists made by
// a program repeat the same str objects (a file's own name on each of its imports, a
// popular module named by many files), and an address is found without reading the
// object, asking for its bytes or hashing them. Valid only while no Python code can run:
// then no object dies, so no address can come back as another object.
//
// Where names come as new objects again and again (decoded afresh for every edge), the
// table only costs: once it has met more than some thousands of new objects for names
// already known, and more of those than objects it found, it switches itself off and
// frees its memory.
class ObjectIds {
 public:
  static constexpr graph::NodeId kMissing = graph::NodeInterner::kFull;

  // Room for about `expected` objects before the first growth.
  explicit ObjectIds(size_t expected) { resize(std::bit_ceil(std::max<size_t>(expected * 2, 1024))); }

  graph::NodeId find(const void* object) {
    if (slots_.empty()) return kMissing;
    for (size_t pos = slot_of(object);; pos = (pos + 1) & mask_) {
      const Slot& slot = slots_[pos];
      if (slot.object == object) {
        ++hits_;
        return slot.id;
      }
      if (!slot.object) return kMissing;
    }
  }
  void prefetch(const void* object) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(object)]);
  }

  // Records `object`, which find() missed, as naming node `id`; `known_name` says that
  // the name had been seen before in another object. An object met again before it was
  // recorded is recorded once.
  void add(const void* object, graph::NodeId id, bool known_name) {
    if (slots_.empty()) return;
    if (known_name && ++renamed_ > kTrial && renamed_ > hits_) {
      slots_ = std::vector<Slot>();
      return;
    }
    if (++count_ * 2 > slots_.size()) resize(slots_.size() * 2);
    size_t pos = slot_of(object);
    while (slots_[pos].object && slots_[pos].object != object) pos = (pos + 1) & mask_;
    slots_[pos] = {object, id};
  }

 private:
  static constexpr size_t kTrial = 4096;

  struct Slot {
    const void* object;
    graph::NodeId id;
  };

  size_t slot_of(const void* object) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(object) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void resize(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{nullptr, 0});
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    for (const Slot& slot : old) {
      if (!slot.object) continue;
      size_t pos = slot_of(slot.object);
      while (slots_[pos].object) pos = (pos + 1) & mask_;
      slots_[pos] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t count_ = 0;    // objects added
  size_t renamed_ = 0;  // of those, new objects for names already known
  size_t hits_ = 0;
};

struct EdgesKind {
  using native = EdgesArg;
};

template <>
struct Converter<EdgesKind> {
  static Result<EdgesArg> convert(CallScope& scope, PyObject* obj) {
    EdgesArg out;
    if (MN_TRY(convert_plain(scope, obj, out))) return out;
    return convert_general(scope, obj);
  }

 private:
  // The node of a name read from `object`. A new name keeps its object alive for the
  // call and, when it is an exact str, remembers it for the results.
  [[gnu::always_inline]] static Result<graph::NodeId> add_node(CallScope& scope, EdgesArg& out, PyObject* object,
                                                               std::string_view name, uint64_t hash) {
    size_t before = out.graph.nodes.size();
    graph::NodeId id = out.graph.nodes.intern(name, hash);
    if (id == graph::NodeInterner::kFull) return graph::too_many_nodes();
    if (id == before) {
      scope.keep(object);
      out.objects.push_back(PyUnicode_CheckExact(object) ? object : nullptr);
    }
    return id;
  }

  // The same for a name object that `known` did not find, which is then recorded there.
  [[gnu::always_inline]] static Result<graph::NodeId> add_unknown_object(CallScope& scope, EdgesArg& out,
                                                                         ObjectIds& known, PyObject* object,
                                                                         std::string_view name, uint64_t hash) {
    size_t names_before = out.graph.nodes.size();
    graph::NodeId id = MN_TRY(add_node(scope, out, object, name, hash));
    known.add(object, id, id < names_before);
    return id;
  }

  // The UTF-8 bytes of an exact str; false, with nothing reported, for anything else or
  // a string that cannot be encoded (the general conversion then reports it).
  [[gnu::always_inline]] static bool exact_str_text(PyObject* object, std::string_view& text) {
    if (!PyUnicode_CheckExact(object)) return false;
    Py_ssize_t length = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(object, &length);
    if (!bytes) {
      PyErr_Clear();
      return false;
    }
    text = std::string_view(bytes, static_cast<size_t>(length));
    return true;
  }

  // Any sequence of tuples (subclasses included) of str; reports every conversion error.
  static Result<EdgesArg> convert_general(CallScope& scope, PyObject* obj) {
    using graph::NodeId;
    size_t hint = MN_TRY(sequence_size_hint(obj));
    EdgesArg out;
    out.graph.edges.reserve(hint);
    auto intern = [&](PyObject* name_obj) -> Result<NodeId> {
      if (!PyUnicode_Check(name_obj)) return type_mismatch(name_obj, "str");
      Py_ssize_t length = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name_obj, &length);
      if (!text) return python_raised();
      std::string_view name(text, static_cast<size_t>(length));
      return add_node(scope, out, name_obj, name, graph::NodeInterner::hash_name(name));
    };
    Status st = for_each_item(obj, [&](PyObject* item) -> Status {
      MN_TRY(check_pair(item));
      NodeId source_id = MN_TRY(intern(PyTuple_GetItem(item, 0)));
      NodeId target_id = MN_TRY(intern(PyTuple_GetItem(item, 1)));
      out.graph.edges.push_back({source_id, target_id});
      return ok_status();
    });
    if (!st.ok()) return st.take_error();
    return out;
  }

  // Below this many edges everything stays in cache, and the pipeline's bookkeeping
  // costs more than the waiting it saves.
  static constexpr size_t kSmallGraphEdges = 1 << 15;

  // The common shape read in one plain loop; see convert_plain.
  template <class ItemAt>
  static Result<bool> convert_plain_small(CallScope& scope, size_t n, ItemAt& item_at, EdgesArg& out) {
    using graph::NodeId;
    ObjectIds known(n / 4);
    out.graph.edges.resize(n);
    for (size_t i = 0; i < n; ++i) {
      PyObject* pair = item_at(i);
      if (!PyTuple_CheckExact(pair) || PyTuple_Size(pair) != 2) return false;
      NodeId ids[2];
      for (int side = 0; side < 2; ++side) {
        PyObject* name = PyTuple_GetItem(pair, side);
        ids[side] = known.find(name);
        if (ids[side] != ObjectIds::kMissing) continue;
        std::string_view text;
        if (!exact_str_text(name, text)) return false;
        ids[side] = MN_TRY(add_unknown_object(scope, out, known, name, text, graph::NodeInterner::hash_name(text)));
      }
      out.graph.edges[i] = {ids[0], ids[1]};
    }
    return true;
  }

  // The common shape, an exact list or tuple of exact 2-tuples of exact str, in a
  // pipeline that prefetches each stage's memory a batch ahead: the tuples, then their
  // strings and the slots of their addresses, then the slots of the names not known by
  // address. A list of a million edges is mostly waiting for memory otherwise. No Python
  // code can run here, so the container and its items stay as they are throughout. Returns false, with nothing
  // reported, at the first item of another shape or that fails to convert; the general conversion then starts over.
  static Result<bool> convert_plain(CallScope& scope, PyObject* obj, EdgesArg& out) {
    using graph::NodeId;
    const bool is_list = PyList_CheckExact(obj);
    if (!is_list && !PyTuple_CheckExact(obj)) return false;
    const size_t n = static_cast<size_t>(is_list ? PyList_Size(obj) : PyTuple_Size(obj));
    auto item_at = [&](size_t i) {
      auto at = static_cast<Py_ssize_t>(i);
      return is_list ? PyList_GetItem(obj, at) : PyTuple_GetItem(obj, at);
    };
    if (n <= kSmallGraphEdges) return convert_plain_small(scope, n, item_at, out);
    constexpr size_t kBatch = 16, kStages = 4;
    struct Name {
      PyObject* object;
      NodeId id;  // kMissing until known
      std::string_view text;
      uint64_t hash;
    };
    Name staged[kStages][kBatch][2];
    ObjectIds known(n / 8);
    out.graph.edges.reserve(n);
    graph::NodeInterner& nodes = out.graph.nodes;
    const size_t batches = (n + kBatch - 1) / kBatch;
    auto range = [&](size_t batch) { return std::pair(batch * kBatch, std::min(n, (batch + 1) * kBatch)); };
    for (size_t b = 0; b < batches + kStages - 1; ++b) {
      if (b < batches) {  // stage 1: the tuples of batch b
        auto [begin, end] = range(b);
        for (size_t i = begin; i < end; ++i) __builtin_prefetch(item_at(i));
      }
      if (b >= 1 && b - 1 < batches) {  // stage 2: the names of batch b - 1
        auto [begin, end] = range(b - 1);
        Name(*batch)[2] = staged[(b - 1) % kStages];
        for (size_t i = begin; i < end; ++i) {
          PyObject* pair = item_at(i);
          if (!PyTuple_CheckExact(pair) || PyTuple_Size(pair) != 2) return false;
          for (int side = 0; side < 2; ++side) {
            PyObject* name = PyTuple_GetItem(pair, side);
            batch[i - begin][side].object = name;
            known.prefetch(name);
            __builtin_prefetch(name);
            __builtin_prefetch(reinterpret_cast<const char*>(name) + 64);
          }
        }
      }
      if (b >= 2 && b - 2 < batches) {  // stage 3: the bytes and hashes of batch b - 2
        auto [begin, end] = range(b - 2);
        Name(*batch)[2] = staged[(b - 2) % kStages];
        for (size_t i = begin; i < end; ++i) {
          for (Name& name : batch[i - begin]) {
            name.id = known.find(name.object);
            if (name.id != ObjectIds::kMissing) continue;
            if (!exact_str_text(name.object, name.text)) return false;
            name.hash = graph::NodeInterner::hash_name(name.text);
            nodes.prefetch(name.hash);
          }
        }
      }
      if (b >= 3 && b - 3 < batches) {  // stage 4: interning batch b - 3
        auto [begin, end] = range(b - 3);
        Name(*batch)[2] = staged[(b - 3) % kStages];
        for (size_t i = begin; i < end; ++i) {
          NodeId ids[2];
          for (int side = 0; side < 2; ++side) {
            // An object first met in a batch still in flight is interned by its name.
            const Name& name = batch[i - begin][side];
            ids[side] = name.id;
            if (ids[side] != ObjectIds::kMissing) continue;
            ids[side] = MN_TRY(add_unknown_object(scope, out, known, name.object, name.text, name.hash));
          }
          out.graph.edges.push_back({ids[0], ids[1]});
        }
      }
    }
    return true;
  }
};

// Results take a reference to each name's object (and a dict reads its hash), and the
// objects lie all over the heap: a result loop asks for them this many entries ahead.
constexpr size_t kNamesAhead = 16;

inline void prefetch_name(const EdgesArg& edges, graph::NodeId id) { __builtin_prefetch(edges.object_of(id)); }

// The str of node `id`: the caller's own object where there is one.
inline Ref name_object(const EdgesArg& edges, graph::NodeId id) {
  if (PyObject* object = edges.object_of(id)) return Ref::borrow(object);
  return to_python(edges.graph.nodes.name(id));
}

namespace {

using graph::InternedEdges;
using graph::NodeId;

using graph::InternedEdges;
using graph::NodeId;
using Edges = Param<"edges", EdgesKind>;
using StartNodes = Param<"start_nodes", kind::Sequence<kind::String>>;
using MaxHops = Param<"max_hops", kind::UInt, "3">;
using MaxResults = Param<"max_results", kind::UInt, "30">;
using Bidirectional = Param<"bidirectional", kind::Bool, "True">;
using Pagerank = Entry<"pagerank", Edges, Param<"damping", kind::Single, "0.85">,
                       Param<"max_iterations", kind::UInt, "100">, Param<"tolerance", kind::Single, "1e-6">>;
using BfsExpansion = Entry<"bfs_expansion", Edges, StartNodes, MaxHops, MaxResults, Bidirectional>;
using BfsTraversalEdges = Entry<"bfs_traversal_edges", Edges, StartNodes, MaxHops, MaxResults, Bidirectional>;
using StronglyConnectedComponents = Entry<"strongly_connected_components", Edges>;

// A dict from node names, in the order of `entries`.
template <class Entries, class Value>
Result<PyResult> names_dict(const EdgesArg& edges, const Entries& entries, Value value) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python_raised();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (i + kNamesAhead < entries.size()) prefetch_name(edges, entries[i + kNamesAhead].first);
    Ref key = name_object(edges, entry.first);
    Ref item = to_python(value(entry));
    if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return python_raised();
  }
  return PyResult{std::move(dict)};
}

PyObject* pagerank(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Pagerank::call(args, nargs, kwnames,
                        [](EdgesArg& edges, float damping, uint64_t iterations, float tolerance) -> Result<PyResult> {
                          auto ranks = graph::pagerank(edges.graph, {damping, iterations, tolerance},
                                                       [] { return PyErr_CheckSignals() < 0; });
                          if (!ranks) return python_raised();
                          std::vector<std::pair<NodeId, float>> entries;
                          entries.reserve(ranks->size());
                          for (NodeId i = 0; i < ranks->size(); ++i) entries.emplace_back(i, (*ranks)[i]);
                          return names_dict(edges, entries, [](const auto& entry) { return entry.second; });
                        });
}

PyObject* bfs_expansion(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return BfsExpansion::call(
      args, nargs, kwnames,
      [](EdgesArg& edges, std::vector<std::string_view>& start_nodes, uint64_t max_hops, uint64_t max_results,
         bool bidirectional) -> Result<PyResult> {
        auto reached = MN_TRY(graph::bfs_expansion(edges.graph, start_nodes, {max_hops, max_results, bidirectional}));
        std::vector<std::pair<NodeId, uint64_t>> entries;
        entries.reserve(reached.size());
        for (const auto& r : reached) entries.emplace_back(r.node, r.hop);
        return names_dict(edges, entries, [](const auto& entry) { return entry.second; });
      });
}

PyObject* bfs_traversal_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return BfsTraversalEdges::call(
      args, nargs, kwnames,
      [](EdgesArg& edges, std::vector<std::string_view>& start_nodes, uint64_t max_hops, uint64_t max_results,
         bool bidirectional) -> Result<PyResult> {
        auto steps = graph::bfs_traversal_edges(edges.graph, start_nodes, {max_hops, max_results, bidirectional});
        Ref imports = to_python(std::string_view("imports"));
        Ref imported_by = to_python(std::string_view("imported_by"));
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(steps.size())));
        if (!list || !imports || !imported_by) return python_raised();
        for (size_t i = 0; i < steps.size(); ++i) {
          const auto& step = steps[i];
          if (i + kNamesAhead < steps.size()) {
            prefetch_name(edges, steps[i + kNamesAhead].parent);
            prefetch_name(edges, steps[i + kNamesAhead].node);
          }
          Ref parent = name_object(edges, step.parent);
          Ref node = name_object(edges, step.node);
          Ref hop = to_python(step.hop);
          if (!parent || !node || !hop) return python_raised();
          PyObject* relation = (step.relation == graph::Relation::Imports ? imports : imported_by).get();
          PyObject* record = PyTuple_Pack(4, parent.get(), node.get(), relation, hop.get());
          if (!record) return python_raised();
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), record);
        }
        return PyResult{std::move(list)};
      });
}

PyObject* strongly_connected_components(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return StronglyConnectedComponents::call(args, nargs, kwnames, [](EdgesArg& edges) -> Result<PyResult> {
    auto components = MN_TRY(graph::strongly_connected_components(edges.graph));
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(components.ends.size())));
    if (!list) return python_raised();
    size_t begin = 0;
    for (size_t c = 0; c < components.ends.size(); ++c) {
      Ref names = Ref::steal(PyList_New(static_cast<Py_ssize_t>(components.ends[c] - begin)));
      if (!names) return python_raised();
      for (Py_ssize_t j = 0; begin < components.ends[c]; ++begin, ++j) {
        if (begin + kNamesAhead < components.members.size()) {
          prefetch_name(edges, components.members[begin + kNamesAhead]);
        }
        Ref name = name_object(edges, components.members[begin]);
        if (!name) return python_raised();
        PyList_SetItem(names.get(), j, name.release());
      }
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(c), names.release());
    }
    return PyResult{std::move(list)};
  });
}

}  // namespace

std::span<PyMethodDef> entries::graph_functions() {
  static PyMethodDef defs[] = {
      function_def<Pagerank, pagerank>("Compute PageRank scores for a directed graph\n"
                                       "\n"
                                       "Args:\n"
                                       "    edges: List of (source, target) tuples representing directed edges\n"
                                       "    damping: Damping factor (default: 0.85)\n"
                                       "    max_iterations: Maximum number of iterations (default: 100)\n"
                                       "    tolerance: Convergence tolerance (default: 1e-6)\n"
                                       "\n"
                                       "Returns:\n"
                                       "    Dictionary mapping node names to PageRank scores"),
      function_def<BfsExpansion, bfs_expansion>(
          "Multi-hop BFS graph expansion with bidirectional traversal\n"
          "\n"
          "Args:\n"
          "    edges: List of (source, target) tuples representing directed edges\n"
          "    start_nodes: List of starting node names\n"
          "    max_hops: Maximum number of hops to traverse (default: 3)\n"
          "    max_results: Maximum number of nodes to return (default: 30)\n"
          "    bidirectional: Whether to traverse both forward and backward (default: true)\n"
          "\n"
          "Returns:\n"
          "    Dictionary mapping node names to their hop distance from start nodes"),
      function_def<BfsTraversalEdges, bfs_traversal_edges>(
          "Multi-hop BFS traversal that returns predecessor edges in BFS tree order.\n"
          "\n"
          "This is designed for graph expansion in Python where we want concrete edges:\n"
          "(source_file, target_file, relation_type, hop_distance).\n"
          "\n"
          "relation_type is:\n"
          "- \"imports\" when traversing a forward edge (source -> target)\n"
          "- \"imported_by\" when traversing a reverse edge (target <- source)"),
      function_def<StronglyConnectedComponents, strongly_connected_components>(
          "Detect strongly connected components using Kosaraju's algorithm\n"
          "\n"
          "Args:\n"
          "    edges: List of (source, target) tuples representing directed edges\n"
          "\n"
          "Returns:\n"
          "    List of lists, where each inner list contains nodes in a strongly connected component"),
  };
  return defs;
}

}  // namespace mn
