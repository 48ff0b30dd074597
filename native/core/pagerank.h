// Single-precision PageRank over an interned edge list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "graph.h"

namespace mn::graph {

// How each node's new rank is summed. Every way gives the same bits; all but Automatic
// exist so that tests can compare each with the plain iteration. Where some share is
// negative, infinite or NaN, every way sums step by step.
enum class Summation : uint8_t {
  Automatic,      // per node, by its number of incoming edges
  StepByStep,     // plain rounded float additions
  EdgesAsFloats,  // edges' shares as floats, runs of dangling shares in units
  AllInUnits,     // edges' shares and dangling runs in units
};

struct RankOptions {
  float damping;
  uint64_t max_iterations;
  float tolerance;
  Summation summation = Summation::Automatic;
};

// Power iteration in single precision, with the result of the plain iteration: new
// ranks start at (1 - damping) / n, then every node in index order adds its share
// (rank * damping / out-degree) to each of its targets, or, when it has no outgoing
// edge, rank * damping / n to every node, each addition rounded on its own; the run
// stops once the sum of absolute changes falls below the tolerance. `interrupted()` is
// asked now and then; when it says yes, the run ends with no result.
std::optional<std::vector<float>> pagerank(const InternedEdges& graph, const RankOptions& options,
                                           const std::function<bool()>& interrupted);

}  // namespace mn::graph
