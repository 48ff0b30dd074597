// Dependency-graph algorithms over edge lists of file names: breadth-first expansion
// with hop distances, breadth-first traversal edges, strongly connected components
// (Kosaraju) and single-precision PageRank. Every call builds its own graph and frees it.
//
// No routine recurses: graphs come from user data and chains of a million files are
// ordinary, so every search keeps its own explicit queue or stack.

#include "graph_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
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

// Per node, its position among all node names in byte-wise order. The sort compares the
// first 32 bytes of two names as big-endian words (file paths share long prefixes) and
// reads the names only when those are equal.
std::vector<NodeId> rank_by_name(const NodeInterner& nodes) {
  constexpr size_t kWords = 4;
  struct Keyed {
    std::array<uint64_t, kWords> words;  // bytes 0-31, zero-padded
    NodeId id;
  };
  std::vector<Keyed> keyed(nodes.size());
  for (NodeId id = 0; id < keyed.size(); ++id) {
    std::string_view name = nodes.name(id);
    Keyed& k = keyed[id];
    k.id = id;
    for (size_t w = 0; w < kWords; ++w) {
      uint64_t v = 0;
      for (size_t i = 0; i < 8; ++i) {
        size_t at = w * 8 + i;
        v = (v << 8) | (at < name.size() ? static_cast<unsigned char>(name[at]) : 0u);
      }
      k.words[w] = v;
    }
  }
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    for (size_t w = 0; w < kWords; ++w) {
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

// The edge by which each node was first reached, in breadth-first order; neighbours are
// taken sorted by name, forward before reverse.
std::vector<TraversalStep> bfs_traversal_edges(const InternedEdges& graph,
                                               std::span<const std::string_view> start_nodes,
                                               const BfsOptions& options) {
  std::vector<TraversalStep> records;
  if (graph.edges.empty() || start_nodes.empty() || options.max_hops == 0 || options.max_results == 0) {
    return records;
  }
  size_t node_count = graph.nodes.size();
  auto forward = group_edges<size_t>(node_count, graph.edges, true, ListOrder::EdgeOrder);
  Grouped<size_t> reverse;
  if (options.bidirectional) reverse = group_edges<size_t>(node_count, graph.edges, false, ListOrder::EdgeOrder);
  // Each list is read once at most (a node is expanded once), and a capped search reads
  // only the start of it, so a list is put in name order a chunk at a time as the search
  // gets there: the next smallest entries are selected, then sorted. Once that has cost
  // about twice as many comparisons of names as there are nodes, all names are ranked
  // once, and from then on entries compare by rank, which reads no bytes. Once lists
  // holding a quarter of all the edges have been worked on, the search is going far, and
  // every list is put in order at once by counting, which costs no more than that did.
  std::vector<NodeId> name_rank;
  size_t name_comparisons = 0, entries_ordered = 0;
  bool all_in_order = false;
  auto order_chunk = [&](std::span<NodeId> rest, size_t chunk) {
    entries_ordered += rest.size();
    if (name_rank.empty()) {
      name_comparisons += rest.size() + chunk * static_cast<size_t>(std::bit_width(chunk));
      if (name_comparisons > 2 * node_count) name_rank = rank_by_name(graph.nodes);
    }
    auto arrange = [&](auto less) {
      if (rest.size() > chunk) std::nth_element(rest.begin(), rest.begin() + chunk, rest.end(), less);
      std::sort(rest.begin(), rest.begin() + std::min(chunk, rest.size()), less);
    };
    if (!name_rank.empty()) {
      arrange([&](NodeId a, NodeId b) { return name_rank[a] < name_rank[b]; });
    } else {
      arrange([&](NodeId a, NodeId b) { return graph.nodes.name(a) < graph.nodes.name(b); });
    }
  };
  auto put_all_in_order = [&] {
    if (name_rank.empty()) name_rank = rank_by_name(graph.nodes);
    std::vector<NodeId> by_name(node_count);
    for (NodeId v = 0; v < node_count; ++v) by_name[name_rank[v]] = v;
    // Each direction is put in order from the other; without the reverse lists, the
    // forward ones need a grouping by target all the same.
    Grouped<size_t> by_target;
    if (!options.bidirectional) by_target = group_edges<size_t>(node_count, graph.edges, false, ListOrder::EdgeOrder);
    Grouped<size_t> targets_of = in_name_order(forward, options.bidirectional ? reverse : by_target, by_name);
    if (options.bidirectional) reverse = in_name_order(reverse, forward, by_name);
    forward = std::move(targets_of);
    all_in_order = true;
  };

  // A seed that is no node of the graph can reach nothing and is never reached, so it
  // is left out; it would count among the seeds and the visited nodes alike.
  std::vector<uint8_t> visited(node_count, 0);
  std::vector<TraversalStep> queue;
  for (std::string_view name : start_nodes) {
    NodeId id = graph.nodes.find(name);
    if (id == NodeInterner::kFull || visited[id]) continue;
    visited[id] = 1;
    queue.push_back({id, id, 0, Relation::Seed});
  }
  uint64_t found = 0;  // non-seed nodes queued
  // Queues the unvisited nodes of `ordered` in turn; false once the cap is reached.
  auto visit = [&](std::span<const NodeId> ordered, NodeId v, uint64_t hop, Relation relation) {
    for (NodeId w : ordered) {
      if (found >= options.max_results) return false;
      if (visited[w]) continue;
      visited[w] = 1;
      ++found;
      queue.push_back({w, v, hop, relation});
    }
    return true;
  };
  auto step = [&](std::span<NodeId> neighbours, NodeId v, uint64_t hop, Relation relation) {
    if (all_in_order) {
      visit(neighbours, v, hop, relation);
      return;
    }
    size_t chunk = 32;
    for (size_t begin = 0; begin < neighbours.size(); begin += chunk, chunk *= 4) {
      if (found >= options.max_results) return;
      std::span<NodeId> rest = neighbours.subspan(begin);
      order_chunk(rest, chunk);
      if (!visit(rest.first(std::min(chunk, rest.size())), v, hop, relation)) return;
    }
  };
  for (size_t head = 0; head < queue.size(); ++head) {
    if (records.size() >= options.max_results) break;
    TraversalStep current = queue[head];
    if (current.relation != Relation::Seed) {
      records.push_back(current);
      if (records.size() >= options.max_results) break;
    }
    if (current.hop >= options.max_hops) continue;
    if (!all_in_order && entries_ordered > graph.edges.size() / 4) put_all_in_order();
    step(forward.of(current.node), current.node, current.hop + 1, Relation::Imports);
    if (options.bidirectional) step(reverse.of(current.node), current.node, current.hop + 1, Relation::ImportedBy);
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
