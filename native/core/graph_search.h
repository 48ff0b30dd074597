// Breadth-first searches and strongly connected components over interned edge lists.
//
// No routine recurses: graphs come from user data and chains of a million files are
// ordinary, so every search keeps its own explicit queue or stack.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "graph.h"

namespace mn::graph {

struct BfsOptions {
  uint64_t max_hops;
  uint64_t max_results;
  bool bidirectional;
};

struct Reached {
  NodeId node;
  uint64_t hop;
};

// Every node reached from the seeds, with its distance, in the order of discovery.
// Seeds that are no node of the graph are interned too: they are reached all the same.
Result<std::vector<Reached>> bfs_expansion(InternedEdges& graph, std::span<const std::string_view> start_nodes,
                                           const BfsOptions& options);

enum class Relation : uint8_t { Seed, Imports, ImportedBy };

struct TraversalStep {
  NodeId node;
  NodeId parent;
  uint64_t hop;
  Relation relation;
};

// The edge by which each node was first reached, in breadth-first order; neighbours are
// taken sorted by name, forward before reverse.
std::vector<TraversalStep> bfs_traversal_edges(const InternedEdges& graph,
                                               std::span<const std::string_view> start_nodes,
                                               const BfsOptions& options);

// Components as consecutive runs of `members`; run c ends at ends[c].
struct Components {
  std::vector<NodeId> members;
  std::vector<size_t> ends;
};

// Kosaraju: post-order over the reversed graph, then pre-order over the graph in reverse
// finish order. Edge lists are walked newest edge first, which fixes the order of the
// components and of the names inside each.
Result<Components> strongly_connected_components(const InternedEdges& graph);

}  // namespace mn::graph
