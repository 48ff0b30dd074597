// Single-precision PageRank by power iteration over an interned edge list.

#include "pagerank.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rank_units.h"

namespace mn::graph {

std::optional<std::vector<float>> pagerank(const InternedEdges& graph, const RankOptions& options,
                                           const std::function<bool()>& interrupted) {
  size_t n = graph.nodes.size();
  std::vector<float> rank;
  if (graph.edges.empty()) return rank;
  auto outgoing = group_edges<size_t>(n, graph.edges, true, ListOrder::EdgeOrder);
  std::vector<uint32_t> dangling_before(n);
  size_t dangling = 0;
  for (NodeId i = 0; i < n; ++i) {
    dangling_before[i] = static_cast<uint32_t>(dangling);
    if (outgoing.offsets[i + 1] == outgoing.offsets[i]) ++dangling;
  }
  // Nodes are gathered in order of in-degree (up to a cap), so that consecutive nodes
  // take the same way through the loops below and their branches are foreseen. Each
  // node writes only its own new rank, so the order changes no result.
  std::vector<size_t> in_degree(n, 0);
  for (const Edge& e : graph.edges) ++in_degree[e.target];
  std::vector<NodeId> gather_order(n), slot_of(n);
  {
    constexpr size_t kDegreeClasses = 64;
    auto degree_class = [&](NodeId v) { return std::min(in_degree[v], kDegreeClasses - 1); };
    std::vector<size_t> start(kDegreeClasses + 1, 0);
    for (NodeId v = 0; v < n; ++v) ++start[degree_class(v) + 1];
    for (size_t c = 0; c < kDegreeClasses; ++c) start[c + 1] += start[c];
    for (NodeId v = 0; v < n; ++v) {
      size_t slot = start[degree_class(v)]++;
      gather_order[slot] = v;
      slot_of[v] = static_cast<NodeId>(slot);
    }
  }
  // Per incoming edge, in gather order (by target's slot, then source), its source and
  // the source's dangling position: a counting sort over the outgoing lists. Read in
  // sequence at every iteration.
  struct Incoming {
    NodeId source;
    uint32_t dangling_before;
  };
  std::vector<size_t> first_in(n + 1, 0);
  for (size_t slot = 0; slot < n; ++slot) first_in[slot + 1] = first_in[slot] + in_degree[gather_order[slot]];
  std::vector<Incoming> incoming(graph.edges.size());
  {
    std::vector<size_t> fill(first_in.begin(), first_in.end() - 1);
    for (NodeId i = 0; i < n; ++i) {
      for (NodeId t : outgoing.of(i)) incoming[fill[slot_of[t]]++] = {i, dangling_before[i]};
    }
  }

  const float d = options.damping;
  const float nf = static_cast<float>(n);
  rank.assign(n, 1.0f / nf);
  const float base = (1.0f - d) / nf;
  std::vector<float> next(n), share(n), deltas(dangling), from_base(dangling + 1);
  DanglingRuns runs;

  // The sum of the node in `slot` one rounded addition at a time, for shares that are
  // not all finite and non-negative.
  auto gather_in_steps = [&](size_t slot) {
    float x = base;
    size_t done = 0;
    for (size_t e = first_in[slot]; e < first_in[slot + 1]; ++e) {
      const Incoming& in = incoming[e];
      for (; done < in.dangling_before; ++done) x = x + deltas[done];
      x = x + share[in.source];
    }
    for (; done < dangling; ++done) x = x + deltas[done];
    return x;
  };

  // The same in units: while the sum stays in one binade and meets no halfway case, a run
  // of dangling shares and an edge's share are one integer addition. A step that fails
  // the test is made as floats, and the sum goes on from its new binade. Every sum starts
  // with base and the dangling shares before its first source, read from `from_base`.
  auto gather_in_units = [&](size_t slot) {
    const Incoming* in = incoming.data() + first_in[slot];
    const Incoming* last = incoming.data() + first_in[slot + 1];
    if (in == last) return from_base[dangling];
    Binade acc;
    float x = from_base[in->dangling_before] + share[in->source];
    if (!Binade::of(x, acc)) return x;  // overflowed to infinity, where it stays
    const int64_t* guarded = runs.guarded(acc.level);
    int64_t guarded_done = guarded[in->dangling_before];
    // One edge after the first; false once the sum has overflowed (into x).
    auto step = [&](const Incoming* e) {
      int64_t guarded_end = guarded[e->dangling_before];
      int64_t run_units = acc.units + (guarded_end - guarded_done);
      int64_t sum = run_units + share_units(acc.level, share[e->source]);
      if (sum < Binade::kUnits) [[likely]] {
        acc.units = sum;
        guarded_done = guarded_end;
        return true;
      }
      float y = run_units < Binade::kUnits ? Binade{acc.level, run_units}.value()
                                           : runs.run(acc, e[-1].dangling_before, e->dangling_before);
      y = y + share[e->source];
      if (!Binade::of(y, acc)) {
        x = y;
        return false;
      }
      guarded = runs.guarded(acc.level);
      guarded_done = guarded[e->dangling_before];
      return true;
    };
    for (++in; in < last;) {
#if defined(__SSE2__)
      // Four edges at once, when their runs and shares all fit (the usual case).
      if (last - in >= 4 && acc.level >= kScaledLevel) {
        int64_t units = block_units(share.data(), in, acc.level);
        if (units >= 0) {
          int64_t guarded_end = guarded[in[3].dangling_before];
          int64_t sum = acc.units + (guarded_end - guarded_done) + units;
          if (sum < Binade::kUnits) {
            acc.units = sum;
            guarded_done = guarded_end;
            in += 4;
            continue;
          }
        }
        for (const Incoming* end = in + 4; in < end; ++in) {
          if (!step(in)) return x;
        }
        continue;
      }
#endif
      if (!step(in)) return x;
      ++in;
    }
    int64_t sum = acc.units + (guarded[dangling] - guarded_done);
    if (sum < Binade::kUnits) return Binade{acc.level, sum}.value();
    return runs.run(acc, last[-1].dangling_before, dangling);
  };

  // For a node with few incoming edges: each share is added as a float, so that a sum
  // that leaves its binade there needs no other path, and only the dangling shares
  // between two edges are taken in units.
  auto dangling_run = [&](float x, size_t j, size_t end) {
    Binade acc;
    if (!Binade::of(x, acc)) return x;  // overflowed to infinity, where it stays
    const int64_t* guarded = runs.guarded(acc.level);
    int64_t sum = acc.units + (guarded[end] - guarded[j]);
    if (sum < Binade::kUnits) [[likely]]
      return Binade{acc.level, sum}.value();
    return runs.run(acc, j, end);
  };
  constexpr size_t kFew = 8;
  auto gather_few = [&](size_t slot) {
    const Incoming* in = incoming.data() + first_in[slot];
    const Incoming* last = incoming.data() + first_in[slot + 1];
    if (in == last) return from_base[dangling];
    float x = from_base[in->dangling_before] + share[in->source];
    for (const Incoming* e = in + 1; e < last; ++e) {
      x = dangling_run(x, e[-1].dangling_before, e->dangling_before) + share[e->source];
    }
    return dangling_run(x, last[-1].dangling_before, dangling);
  };

  Binade unused;
  const bool base_in_units = Binade::of(base, unused);
  for (uint64_t iteration = 0; iteration < options.max_iterations; ++iteration) {
    bool in_units = base_in_units;
    for (NodeId i = 0; i < n; ++i) {
      float c = rank[i] * d;
      size_t degree = outgoing.offsets[i + 1] - outgoing.offsets[i];
      if (degree == 0) {
        deltas[dangling_before[i]] = c / nf;
      } else {
        float s = c / static_cast<float>(degree);
        share[i] = s;
        in_units &= (std::bit_cast<uint32_t>(s) >> 23) < 255;
      }
    }
    in_units &= runs.reset(deltas);
    if (in_units) {
      from_base[0] = base;
      for (size_t j = 0; j < dangling; ++j) from_base[j + 1] = from_base[j] + deltas[j];
    }
    for (size_t slot = 0; slot < n; ++slot) {
      next[gather_order[slot]] = !in_units                                    ? gather_in_steps(slot)
                                 : first_in[slot + 1] - first_in[slot] < kFew ? gather_few(slot)
                                                                              : gather_in_units(slot);
      if ((slot & 4095) == 4095 && interrupted()) return std::nullopt;
    }
    float diff = 0.0f;
    for (size_t i = 0; i < n; ++i) diff = diff + std::fabs(next[i] - rank[i]);
    rank.swap(next);
    if (options.tolerance > diff) break;
    if (interrupted()) return std::nullopt;
  }
  return rank;
}

}  // namespace mn::graph
