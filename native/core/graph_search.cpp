// Searches over edge lists of file names: breadth-first expansion with hop distances,
// breadth-first traversal edges and strongly connected components (Kosaraju). Every call
// builds its own graph and frees it.
//
// No routine recurses: graphs come from user data and chains of a million files are
// ordinary, so every search keeps its own explicit queue or stack.

#include "graph_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <string_view>
#include <vector>

namespace mn::graph {
namespace {

std::span<const NodeId> list_or_empty(const Grouped<size_t>& lists, NodeId v) {
  if (lists.offsets.empty() || v + size_t{1} >= lists.offsets.size()) return {};
  return lists.of(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Breadth-first searches

// Every node reached from the seeds, with its distance, in the order of discovery.
// Seeds that are no node of the graph are interned too: they are reached all the same.
Result<std::vector<Reached>> bfs_expansion(InternedEdges& graph, std::span<const std::string_view> start_nodes,
                                           const BfsOptions& options) {
  std::vector<Reached> reached;
  if (graph.edges.empty() || start_nodes.empty() || options.max_results == 0) return reached;
  size_t node_count = graph.nodes.size();
  auto forward = group_edges<size_t>(node_count, graph.edges, true, ListOrder::EdgeOrder);
  Grouped<size_t> reverse;
  if (options.bidirectional) reverse = group_edges<size_t>(node_count, graph.edges, false, ListOrder::EdgeOrder);

  std::vector<uint8_t> visited(node_count, 0);
  auto full = [&] { return reached.size() >= options.max_results; };
  for (std::string_view name : start_nodes) {
    if (full()) break;
    NodeId id = graph.nodes.intern(name);
    if (id == NodeInterner::kFull) return too_many_nodes();
    if (id >= visited.size()) visited.resize(id + size_t{1}, 0);
    if (visited[id]) continue;
    visited[id] = 1;
    reached.push_back({id, 0});
  }
  // The result doubles as the queue: nodes enter both at once, in the same order.
  auto step = [&](std::span<const NodeId> neighbours, uint64_t hop) {
    for (NodeId w : neighbours) {
      if (full()) return;
      if (visited[w]) continue;
      visited[w] = 1;
      reached.push_back({w, hop});
    }
  };
  for (size_t head = 0; head < reached.size() && !full(); ++head) {
    auto [v, hop] = reached[head];
    if (hop >= options.max_hops) continue;
    step(list_or_empty(forward, v), hop + 1);
    if (options.bidirectional) step(list_or_empty(reverse, v), hop + 1);
  }
  return reached;
}

namespace {

// Node names are ranked by their first kKeyWords * 8 bytes as big-endian words, held
// beside the node index, before the names themselves are read: file paths share long
// prefixes, and a 32-byte key tells most of them apart with no pointer to follow.
constexpr size_t kKeyWords = 4;

// Per node, its position among all node names in byte-wise order.
std::vector<NodeId> rank_by_name(const NodeInterner& nodes) {
  struct Keyed {
    std::array<uint64_t, kKeyWords> words;  // the name's first bytes, zero-padded
    NodeId id;
  };
  std::vector<Keyed> keyed(nodes.size());
  for (NodeId id = 0; id < keyed.size(); ++id) {
    std::string_view name = nodes.name(id);
    Keyed& k = keyed[id];
    k.id = id;
    for (size_t w = 0; w < kKeyWords; ++w) {
      uint64_t v = 0;
      for (size_t i = 0; i < sizeof(uint64_t); ++i) {
        size_t at = w * sizeof(uint64_t) + i;
        v = (v << 8) | (at < name.size() ? static_cast<unsigned char>(name[at]) : 0u);
      }
      k.words[w] = v;
    }
  }
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    for (size_t w = 0; w < kKeyWords; ++w) {
      if (a.words[w] != b.words[w]) return a.words[w] < b.words[w];
    }
    return nodes.name(a.id) < nodes.name(b.id);  // zero padding leaves prefixes to this
  });
  std::vector<NodeId> rank(keyed.size());
  for (NodeId position = 0; position < keyed.size(); ++position) rank[keyed[position].id] = position;
  return rank;
}

// The lists of `lists`, grouped by one end of the edges, with their entries in name
// order, built from `opposite`, the grouping by the other end: the other ends are taken
// in name order, and each is appended to the lists of the nodes it is linked with.
// Repeated edges leave equal entries side by side.
Grouped<size_t> in_name_order(const Grouped<size_t>& lists, const Grouped<size_t>& opposite,
                              std::span<const NodeId> by_name) {
  Grouped<size_t> out;
  out.offsets = lists.offsets;
  out.items.resize(lists.items.size());
  std::vector<size_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  for (NodeId w : by_name) {
    for (NodeId v : opposite.of(w)) out.items[fill[v]++] = w;
  }
  return out;
}

// A capped search (30 results by default) reads only the start of a list: the first
// chunk put in order is enough for it...
constexpr size_t kFirstChunk = 32;
// ...and each further chunk is this many times longer, so that a list read to its end
// has been selected and sorted a few times only, at a constant factor over one sort.
constexpr size_t kChunkGrowth = 4;
// Once the chunks have cost this many name comparisons per node, ranking every name
// (about one sort of them) is cheaper than comparing names further.
constexpr size_t kNameComparisonsPerNode = 2;
// Once lists holding 1 / kOrderAllFraction of all edges have been worked on, the search
// is going far, and putting every list in order at once, by counting, costs no more
// than the chunks did so far.
constexpr size_t kOrderAllFraction = 4;

// The forward (targets) and, when bidirectional, reverse (sources) lists of a
// breadth-first search, handed out in name order. Each list is read once at most (a
// node is expanded once), and a capped search reads only the start of it, so a list is
// put in order a chunk at a time as the search gets there: the next smallest entries are
// selected, then sorted. Names are compared byte by byte until ranking them all pays,
// and every list is put in order at once when the search goes far enough.
class ListsInNameOrder {
 public:
  ListsInNameOrder(const InternedEdges& graph, bool bidirectional)
      : graph_(graph),
        bidirectional_(bidirectional),
        forward_(group_edges<size_t>(graph.nodes.size(), graph.edges, true, ListOrder::EdgeOrder)) {
    if (bidirectional) reverse_ = group_edges<size_t>(graph.nodes.size(), graph.edges, false, ListOrder::EdgeOrder);
  }

  // To be called before each node is expanded.
  void before_expanding() {
    if (!all_in_order_ && entries_ordered_ > graph_.edges.size() / kOrderAllFraction) put_all_in_order();
  }

  // Hands the entries of v's list to take(w) in name order, until full() says that no
  // more are wanted or take(w) returns false.
  template <class Full, class Take>
  void visit(Relation direction, NodeId v, const Full& full, const Take& take) {
    std::span<NodeId> list = (direction == Relation::Imports ? forward_ : reverse_).of(v);
    if (all_in_order_) {
      for (NodeId w : list) {
        if (!take(w)) return;
      }
      return;
    }
    size_t chunk = kFirstChunk;
    for (size_t begin = 0; begin < list.size(); begin += chunk, chunk *= kChunkGrowth) {
      if (full()) return;
      std::span<NodeId> rest = list.subspan(begin);
      order_chunk(rest, chunk);
      for (NodeId w : rest.first(std::min(chunk, rest.size()))) {
        if (!take(w)) return;
      }
    }
  }

 private:
  // Puts the `chunk` smallest entries of `rest` first, in order.
  void order_chunk(std::span<NodeId> rest, size_t chunk) {
    entries_ordered_ += rest.size();
    if (name_rank_.empty()) {
      name_comparisons_ += rest.size() + chunk * static_cast<size_t>(std::bit_width(chunk));
      if (name_comparisons_ > kNameComparisonsPerNode * graph_.nodes.size()) name_rank_ = rank_by_name(graph_.nodes);
    }
    auto arrange = [&](auto less) {
      if (rest.size() > chunk) std::nth_element(rest.begin(), rest.begin() + chunk, rest.end(), less);
      std::sort(rest.begin(), rest.begin() + std::min(chunk, rest.size()), less);
    };
    if (!name_rank_.empty()) {
      arrange([&](NodeId a, NodeId b) { return name_rank_[a] < name_rank_[b]; });
    } else {
      arrange([&](NodeId a, NodeId b) { return graph_.nodes.name(a) < graph_.nodes.name(b); });
    }
  }

  void put_all_in_order() {
    size_t node_count = graph_.nodes.size();
    if (name_rank_.empty()) name_rank_ = rank_by_name(graph_.nodes);
    std::vector<NodeId> by_name(node_count);
    for (NodeId v = 0; v < node_count; ++v) by_name[name_rank_[v]] = v;
    // Each direction is put in order from the other; without the reverse lists, the
    // forward ones need a grouping by target all the same.
    Grouped<size_t> by_target;
    if (!bidirectional_) by_target = group_edges<size_t>(node_count, graph_.edges, false, ListOrder::EdgeOrder);
    Grouped<size_t> targets_of = in_name_order(forward_, bidirectional_ ? reverse_ : by_target, by_name);
    if (bidirectional_) reverse_ = in_name_order(reverse_, forward_, by_name);
    forward_ = std::move(targets_of);
    all_in_order_ = true;
  }

  const InternedEdges& graph_;
  const bool bidirectional_;
  Grouped<size_t> forward_, reverse_;
  std::vector<NodeId> name_rank_;  // empty until all names are ranked
  size_t name_comparisons_ = 0;    // estimated, until then
  size_t entries_ordered_ = 0;     // entries of the lists that chunks were taken from
  bool all_in_order_ = false;
};

}  // namespace

// The edge by which each node was first reached, in breadth-first order; neighbours are
// taken sorted by name, forward before reverse.
std::vector<TraversalStep> bfs_traversal_edges(const InternedEdges& graph,
                                               std::span<const std::string_view> start_nodes,
                                               const BfsOptions& options) {
  std::vector<TraversalStep> records;
  if (graph.edges.empty() || start_nodes.empty() || options.max_hops == 0 || options.max_results == 0) {
    return records;
  }
  ListsInNameOrder lists(graph, options.bidirectional);
  // A seed that is no node of the graph can reach nothing and is never reached, so it
  // is left out; it would count among the seeds and the visited nodes alike.
  std::vector<uint8_t> visited(graph.nodes.size(), 0);
  std::vector<TraversalStep> queue;
  for (std::string_view name : start_nodes) {
    NodeId id = graph.nodes.find(name);
    if (id == NodeInterner::kFull || visited[id]) continue;
    visited[id] = 1;
    queue.push_back({id, id, 0, Relation::Seed});
  }
  uint64_t found = 0;  // non-seed nodes queued
  auto full = [&] { return found >= options.max_results; };
  for (size_t head = 0; head < queue.size(); ++head) {
    if (records.size() >= options.max_results) break;
    TraversalStep current = queue[head];
    if (current.relation != Relation::Seed) {
      records.push_back(current);
      if (records.size() >= options.max_results) break;
    }
    if (current.hop >= options.max_hops) continue;
    lists.before_expanding();
    for (Relation direction : {Relation::Imports, Relation::ImportedBy}) {
      if (direction == Relation::ImportedBy && !options.bidirectional) break;
      // Queues the unvisited neighbours in turn; stops once the cap is reached.
      lists.visit(direction, current.node, full, [&](NodeId w) {
        if (full()) return false;
        if (!visited[w]) {
          visited[w] = 1;
          ++found;
          queue.push_back({w, current.node, current.hop + 1, direction});
        }
        return true;
      });
    }
  }
  return records;
}

// ---------------------------------------------------------------------------------------
// Strongly connected components

class BitSet {
 public:
  explicit BitSet(size_t bits) : words_((bits + 63) / 64, 0) {}
  bool test(size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void set(size_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }

 private:
  std::vector<uint64_t> words_;
};

// Kosaraju: post-order over the reversed graph, then pre-order over the graph in reverse
// finish order. Edge lists are walked newest edge first, which fixes the order of the
// components and of the names inside each.
Result<Components> strongly_connected_components(const InternedEdges& graph) {
  Components out;
  if (graph.edges.empty()) return out;
  if (!fits_32bit_index(graph.edges.size())) {
    return make_error(ErrorKind::ValueError, "graph too large: more than 4294967295 edges");
  }
  size_t node_count = graph.nodes.size();
  auto outgoing = group_edges<uint32_t>(node_count, graph.edges, true, ListOrder::NewestFirst);
  auto incoming = group_edges<uint32_t>(node_count, graph.edges, false, ListOrder::NewestFirst);

  BitSet discovered(node_count), finished(node_count);
  std::vector<NodeId> stack;
  std::vector<NodeId> finish_order;
  finish_order.reserve(node_count);
  for (NodeId root = 0; root < node_count; ++root) {
    if (discovered.test(root)) continue;
    stack.assign(1, root);
    while (!stack.empty()) {
      NodeId v = stack.back();
      if (!discovered.test(v)) {
        discovered.set(v);
        for (NodeId source : incoming.of(v)) {
          if (!discovered.test(source)) stack.push_back(source);
        }
        continue;
      }
      stack.pop_back();
      if (!finished.test(v)) {
        finished.set(v);
        finish_order.push_back(v);
      }
    }
  }

  discovered.clear();
  stack.clear();
  out.members.reserve(node_count);
  for (size_t i = finish_order.size(); i-- > 0;) {
    NodeId root = finish_order[i];
    if (discovered.test(root)) continue;
    stack.assign(1, root);
    while (!stack.empty()) {
      NodeId x = stack.back();
      stack.pop_back();
      if (discovered.test(x)) continue;
      discovered.set(x);
      for (NodeId target : outgoing.of(x)) {
        if (!discovered.test(target)) stack.push_back(target);
      }
      out.members.push_back(x);
    }
    out.ends.push_back(out.members.size());
  }
  return out;
}

}  // namespace mn::graph
