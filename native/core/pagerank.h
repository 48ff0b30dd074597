// Single-precision PageRank over an interned edge list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "graph.h"

namespace mn::graph {

struct RankOptions {
  float damping;
  uint64_t max_iterations;
  float tolerance;
};

// Power iteration in single precision. Each node's new rank is gathered from its
// incoming edges in source order, with the dangling shares of the nodes in between,
// which is exactly the order in which pushing every node's share in index order adds
// them. `interrupted()` is asked now and then; when it says yes, the run ends with no
// result.
std::optional<std::vector<float>> pagerank(const InternedEdges& graph, const RankOptions& options,
                                           const std::function<bool()>& interrupted);

}  // namespace mn::graph
