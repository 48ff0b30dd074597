// Python entry points of the dependency-graph algorithms, and the conversion of edge lists
// into interned graphs.

#include <Python.h>

#include <algorithm>
#include <bit>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "binder.h"
#include "entries.h"
#include "flat_table.h"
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

  // Room for about `expected` objects before the first growth; a table that is not
  // `enabled` finds and records nothing.
  ObjectIds(bool enabled, size_t expected) : enabled_(enabled) {
    if (enabled) table_ = FlatTable<Policy>(expected);
  }

  // The node of `object`, or kMissing. `side` (0: source, 1: target) keeps the last
  // object found on that side of the edges: a program's edge list names one source
  // object on many consecutive edges (a file and its imports), then found without a hash.
  graph::NodeId find(const void* object, int side) {
    if (object == last_[side].object) {
      ++hits_;
      return last_[side].id;
    }
    const Slot* slot = table_.find(object, hash_of(object));
    if (!slot) return kMissing;
    ++hits_;
    last_[side] = *slot;
    return slot->id;
  }
  void prefetch(const void* object) const { table_.prefetch(hash_of(object)); }

  // Records `object`, which find() missed, as naming node `id`; `known_name` says that
  // the name had been seen before in another object. An object looked up again before it
  // was recorded (EdgePipeline looks a batch up before it interns the one before) is
  // recorded once.
  [[gnu::always_inline]] void add(const void* object, graph::NodeId id, bool known_name) {
    if (!enabled_) return;
    if (known_name && ++renamed_ > kTrial && renamed_ > hits_) {
      enabled_ = false;
      table_.release();
      last_[0] = last_[1] = Policy::kFree;
      return;
    }
    auto [slot, found] = table_.locate(object, hash_of(object));
    if (!found) table_.occupy(slot, {object, id});
  }

 private:
  // New objects for known names tolerated before the table may switch itself off: enough
  // that a list whose repeats start late (new objects first) is not given up on too soon.
  static constexpr size_t kTrial = 4096;

  struct Slot {
    const void* object;
    graph::NodeId id;
  };

  struct Policy {
    using Slot = ObjectIds::Slot;
    using Store = NoStore;
    static constexpr Slot kFree{nullptr, 0};
    static constexpr size_t kMinCapacity = 1024;
    static bool is_free(const Slot& slot) { return slot.object == nullptr; }
    static bool matches(const NoStore&, const Slot& slot, const void* object, uint64_t) {
      return slot.object == object;
    }
    static uint64_t hash_of(const NoStore&, const Slot& slot) { return ObjectIds::hash_of(slot.object); }
  };

  static uint64_t hash_of(const void* object) { return hash_pointer(object); }

  FlatTable<Policy> table_;
  Slot last_[2] = {Policy::kFree, Policy::kFree};  // by side: the last object found
  bool enabled_;
  size_t renamed_ = 0;  // new objects for names already known
  size_t hits_ = 0;
};

struct EdgesKind {
  using native = EdgesArg;
};

// Reads edges into an interned graph, checking each as it comes; the first item that is
// not a (str, str) tuple (subclasses of either included) ends the reading with its error.
// Names are looked up by object address first (ObjectIds) when `stable_objects` says
// that no Python code can run while the list is read, so that no object can die and its
// address come back as another one: true for an exact list or tuple, read by index.
class EdgeReader {
 public:
  // A name on its way to a node: its node when found by address, else its bytes and
  // their hash.
  struct Name {
    PyObject* object;
    graph::NodeId id;
    std::string_view text;
    uint64_t hash;
  };

  EdgeReader(CallScope& scope, size_t expected_edges, bool stable_objects)
      : scope_(scope), known_(stable_objects, expected_edges / kEdgesPerObject) {
    out_.graph.edges.reserve(expected_edges);
  }

  Status add(PyObject* item) {
    // An exact pair passes without the general check, which asks for the type's flags.
    if (!PyTuple_CheckExact(item) || PyTuple_Size(item) != 2) MN_TRY(check_pair(item));
    graph::NodeId ids[2];
    for (int side = 0; side < 2; ++side) {
      PyObject* object = PyTuple_GetItem(item, side);
      Name name;
      if (!look_up(object, side, name)) {
        return PyUnicode_Check(object) ? python_raised() : type_mismatch(object, "str");
      }
      ids[side] = node_of(name);
      if (ids[side] == graph::NodeInterner::kFull) return graph::too_many_nodes();
    }
    out_.graph.edges.push_back({ids[0], ids[1]});
    return ok_status();
  }

  // The first half of add: the node of a name object found by address, else the name's
  // bytes and their hash, and a hint that its node slot will be read. False, with the
  // interpreter's error set when there is one, for an object that is not a str or whose
  // text cannot be encoded.
  [[gnu::always_inline]] bool look_up(PyObject* object, int side, Name& name) {
    name.object = object;
    name.id = known_.find(object, side);
    return name.id != ObjectIds::kMissing || read_text(object, name);
  }

  // The second half: the node of a name looked up, or kFull once every 32-bit index is
  // taken. A new name keeps its object alive for the call and, when it is an exact str,
  // remembers it for the results.
  [[gnu::always_inline]] graph::NodeId node_of(const Name& name) {
    if (name.id != ObjectIds::kMissing) [[likely]]
      return name.id;
    graph::NodeInterner& nodes = out_.graph.nodes;
    size_t names_before = nodes.size();
    graph::NodeId id = nodes.intern(name.text, name.hash);
    if (id == graph::NodeInterner::kFull) return id;
    if (id == names_before) {
      scope_.keep(name.object);
      out_.objects.push_back(PyUnicode_CheckExact(name.object) ? name.object : nullptr);
    }
    known_.add(name.object, id, id < names_before);
    return id;
  }

  // The edge between two names looked up; false, with nothing added, once every 32-bit
  // index is taken.
  [[gnu::always_inline]] bool add_edge(const Name (&names)[2]) {
    graph::NodeId source = node_of(names[0]);
    graph::NodeId target = node_of(names[1]);
    if (source == graph::NodeInterner::kFull || target == graph::NodeInterner::kFull) return false;
    out_.graph.edges.push_back({source, target});
    return true;
  }

  // Hints that `object` will be looked up soon: its address slot, and the object's first
  // two cache lines (the header and, in a compact str, the start of its bytes, which the
  // lookup of a new object reads).
  void prefetch_lookup(PyObject* object) const {
    known_.prefetch(object);
    __builtin_prefetch(object);
    __builtin_prefetch(reinterpret_cast<const char*>(object) + kCacheLine);
  }

  EdgesArg take() { return std::move(out_); }

 private:
  [[gnu::noinline]] bool read_text(PyObject* object, Name& name) const {
    if (!PyUnicode_CheckExact(object) && !PyUnicode_Check(object)) return false;  // the first test is inline
    Py_ssize_t length = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(object, &length);
    if (!bytes) return false;
    name.text = std::string_view(bytes, static_cast<size_t>(length));
    name.hash = graph::NodeInterner::hash_name(name.text);
    out_.graph.nodes.prefetch(name.hash);
    return true;
  }

  static constexpr size_t kCacheLine = 64;

  // Edges per distinct name object to size the address table for at the start: a
  // program's edge list names each file on several edges (its imports, and where it is
  // imported).
  static constexpr size_t kEdgesPerObject = 8;

  CallScope& scope_;
  ObjectIds known_;
  EdgesArg out_;
};

// Feeds a long exact list or tuple to an EdgeReader in batches, each going through four
// stages one batch apart, so that every stage finds in cache what the stage before it
// asked for:
//   1. ask for the tuples;
//   2. read each tuple's two names; ask for the name objects and their address slots;
//   3. look the names up by address; hash the others and ask for their node slots;
//   4. intern the names and add the edges.
// Otherwise a list of a million edges is mostly waiting for memory, its tuples and
// strings scattered over the heap: with the stages, reading the benchmark's 1M-edge
// graph takes about a third of the time of reading it one edge after another.
//
// The stages take the edges the reader accepts without an error and nothing else; at
// the first item they cannot take, they finish the items before it and stop, and the
// reader reads on from there one by one (and reports the error).
template <class ItemAt>
class EdgePipeline {
 public:
  // Below this many edges everything stays in cache, and the stages' bookkeeping costs
  // more than the waiting it saves.
  static constexpr size_t kMinEdges = size_t{1} << 15;

  EdgePipeline(EdgeReader& reader, const ItemAt& item_at, size_t n) : reader_(reader), item_at_(item_at), stop_(n) {}

  // The number of edges read: the first item that the stages could not take, or all.
  Result<size_t> run() {
    for (size_t b = 0; b < kStages - 1 || (b - (kStages - 1)) * kBatch < stop_; ++b) {
      ask_for_tuples(b);
      if (b >= 1) read_names(b - 1);
      if (b >= 2) look_up(b - 2);
      if (b >= 3) MN_TRY(add_edges(b - 3));
    }
    return stop_;
  }

 private:
  static constexpr size_t kBatch = 16, kStages = 4;

  using StagedEdge = EdgeReader::Name[2];

  // The items of `batch` before the stop.
  std::pair<size_t, size_t> items(size_t batch) const {
    return {std::min(batch * kBatch, stop_), std::min((batch + 1) * kBatch, stop_)};
  }
  // Where the edges of `batch` are staged: item i at staged(batch)[i % kBatch].
  StagedEdge* staged(size_t batch) { return staged_[batch % kStages]; }

  void ask_for_tuples(size_t batch) {
    auto [begin, end] = items(batch);
    for (size_t i = begin; i < end; ++i) __builtin_prefetch(item_at_(i));
  }

  void read_names(size_t batch) {
    auto [begin, end] = items(batch);
    StagedEdge* edges = staged(batch);
    for (size_t i = begin; i < end; ++i) {
      PyObject* item = item_at_(i);
      if ((!PyTuple_CheckExact(item) && !PyTuple_Check(item)) || PyTuple_Size(item) != 2) {
        stop_ = i;
        return;
      }
      for (int side = 0; side < 2; ++side) {
        PyObject* object = PyTuple_GetItem(item, side);
        edges[i % kBatch][side].object = object;
        reader_.prefetch_lookup(object);
      }
    }
  }

  void look_up(size_t batch) {
    auto [begin, end] = items(batch);
    StagedEdge* edges = staged(batch);
    for (size_t i = begin; i < end; ++i) {
      for (int side = 0; side < 2; ++side) {
        EdgeReader::Name& name = edges[i % kBatch][side];
        if (!reader_.look_up(name.object, side, name)) {
          PyErr_Clear();  // the reader meets it again and reports it
          stop_ = i;
          return;
        }
      }
    }
  }

  [[gnu::always_inline]] Status add_edges(size_t batch) {
    auto [begin, end] = items(batch);
    StagedEdge* edges = staged(batch);
    for (size_t i = begin; i < end; ++i) {
      if (!reader_.add_edge(edges[i % kBatch])) return graph::too_many_nodes();
    }
    return ok_status();
  }

  EdgeReader& reader_;
  const ItemAt& item_at_;
  size_t stop_;  // the first item the stages do not take
  StagedEdge staged_[kStages][kBatch];
};

template <>
struct Converter<EdgesKind> {
  static Result<EdgesArg> convert(CallScope& scope, PyObject* obj) {
    size_t hint = MN_TRY(sequence_size_hint(obj));
    bool is_list = PyList_CheckExact(obj);
    if (!is_list && !PyTuple_CheckExact(obj)) {
      EdgeReader reader(scope, hint, false);
      MN_TRY(for_each_item(obj, [&](PyObject* item) { return reader.add(item); }));
      return reader.take();
    }
    // No Python code runs from here on, so the container and its items stay as they are.
    auto item_at = [&](size_t i) {
      auto at = static_cast<Py_ssize_t>(i);
      return is_list ? PyList_GetItem(obj, at) : PyTuple_GetItem(obj, at);
    };
    size_t n = static_cast<size_t>(is_list ? PyList_Size(obj) : PyTuple_Size(obj));
    EdgeReader reader(scope, n, true);
    size_t read = 0;
    if (n >= EdgePipeline<decltype(item_at)>::kMinEdges) {
      read = MN_TRY(EdgePipeline<decltype(item_at)>(reader, item_at, n).run());
    }
    for (; read < n; ++read) MN_TRY(reader.add(item_at(read)));
    return reader.take();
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
                          auto ranks = graph::pagerank(edges.graph, {damping, iterations, tolerance}, signal_raised);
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
    GcPause pause;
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
