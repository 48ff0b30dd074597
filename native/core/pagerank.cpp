// Single-precision PageRank by power iteration over an interned edge list.
//
// Design note. The result must be, bit for bit, that of the plain iteration: the new
// ranks start at base, then every node in index order pushes its share to its targets
// (or, when it is dangling, c / n to every node), each addition rounded on its own.
// Pushing costs n additions per dangling node, so a graph with many dangling nodes
// costs n x dangling additions per iteration.
//
// Here each node gathers its new rank instead, in exactly the order the pushes would add
// to it: base, the shares of the dangling nodes below its first source, that source's
// share, the dangling shares between its first and second source, and so on. Incoming
// edges are listed by source index, each with the number of dangling nodes before its
// source (`dangling_before`), which marks where it falls among the dangling shares.
//
// The dangling shares are the same for every node. While a sum stays in one binade and
// meets no halfway case, each addition of a finite, non-negative share adds a whole
// number of units in the binade's last place, fixed by the share and the binade alone
// (rank_units.h). So a run of dangling shares is one integer addition: the difference of
// two prefix sums of those units, built once per iteration for each binade met.
//
// Worked example. A node's sum has reached 0.5, binade [0.5, 1) whose unit is 2^-24, so
// it holds 2^23 units. The dangling shares of its next run are 1.25, 4 and 1.5 units
// (1.25 * 2^-24 and so on). Added as floats, 1.25 rounds to 1 and 4 is exact; 1.5 is a
// halfway case, whose rounding hangs on the sum's last bit. The binade's prefix sums read
// 0, 1, 5, 5 + 2^24: a halfway case counts a whole binade, so that no run holding one
// passes as a single addition. A run over the first two shares adds 5 - 0 = 5 units,
// less than the 2^23 units of room left in the binade: the sum is 2^23 + 5 units, the
// same as two rounded float additions. The run over all three adds 5 + 2^24, which does
// not fit: the units before the run's first halfway case (5) are added, then the
// halfway share as a float: 2^23 + 5 + 1.5 units is a tie, which goes to the even
// 2^23 + 6 units. The sum goes on from there, in its new binade if it left its own.
//
// Three summation paths give the same bits and are chosen per iteration and per node:
// - step by step, plain float additions: when some share is negative, infinite or NaN
//   (damping outside [0, 1], overflow), where units do not hold;
// - edges as floats: each edge's share is added as a float and only the dangling runs
//   between them in units, for nodes with few incoming edges;
// - all in units: edges' shares are counted in units as well, four at a time with SSE2.
// RankOptions::summation forces one of them, so that tests can compare each with the
// plain iteration.

#include "pagerank.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "rank_units.h"

namespace mn::graph {
namespace {

// Below this many incoming edges a node adds its edges' shares as floats: setting up a
// sum in units costs more than it saves on so few, and a share that makes the sum leave
// its binade needs no other path.
constexpr size_t kFewIncoming = 8;

// Nodes are gathered grouped by in-degree, so that consecutive nodes take the same way
// through the summation and its branches are foreseen. Degrees from this value up share
// the last group: past it, one node's loops are long enough to train the predictor.
constexpr size_t kDegreeClasses = 64;

// A run answers Ctrl-C within this many gathered nodes (a power of two, so that the test
// is a mask), and after every iteration.
constexpr size_t kInterruptInterval = 4096;
static_assert(std::has_single_bit(kInterruptInterval));

// An incoming edge, listed by its source, and where the source falls among the dangling
// nodes.
struct Incoming {
  NodeId source;
  uint32_t dangling_before;  // dangling nodes of lower index than the source
};

// The graph in the form the gathering reads, built once per call. Nodes are gathered in
// slots (the order of `gather_order`); the incoming edges of the node in slot s are
// incoming[first_in[s] .. first_in[s + 1]), by source index, read in sequence.
struct GatherLayout {
  Grouped<size_t> outgoing;
  std::vector<uint32_t> dangling_before;  // per node
  size_t dangling = 0;                    // dangling nodes in all
  std::vector<NodeId> gather_order;       // the node of each slot
  std::vector<size_t> first_in;           // per slot, and one past the last
  std::vector<Incoming> incoming;

  size_t node_count() const { return gather_order.size(); }
  size_t out_degree(NodeId i) const { return outgoing.offsets[i + 1] - outgoing.offsets[i]; }
};

// The nodes in order of in-degree (capped at kDegreeClasses - 1), by index within a
// degree; each node writes only its own new rank, so this order changes no result.
std::vector<NodeId> order_by_in_degree(std::span<const size_t> in_degree) {
  auto degree_class = [&](NodeId v) { return std::min(in_degree[v], kDegreeClasses - 1); };
  std::vector<size_t> start(kDegreeClasses + 1, 0);
  for (NodeId v = 0; v < in_degree.size(); ++v) ++start[degree_class(v) + 1];
  for (size_t c = 0; c < kDegreeClasses; ++c) start[c + 1] += start[c];
  std::vector<NodeId> order(in_degree.size());
  for (NodeId v = 0; v < in_degree.size(); ++v) order[start[degree_class(v)]++] = v;
  return order;
}

GatherLayout build_layout(const InternedEdges& graph) {
  const size_t n = graph.nodes.size();
  GatherLayout layout;
  layout.outgoing = group_edges<size_t>(n, graph.edges, true, ListOrder::EdgeOrder);
  layout.dangling_before.resize(n);
  for (NodeId i = 0; i < n; ++i) {
    layout.dangling_before[i] = static_cast<uint32_t>(layout.dangling);
    if (layout.out_degree(i) == 0) ++layout.dangling;
  }
  std::vector<size_t> in_degree(n, 0);
  for (const Edge& e : graph.edges) ++in_degree[e.target];
  layout.gather_order = order_by_in_degree(in_degree);
  std::vector<NodeId> slot_of(n);
  for (size_t slot = 0; slot < n; ++slot) slot_of[layout.gather_order[slot]] = static_cast<NodeId>(slot);
  // A counting sort of the outgoing lists by target slot; sources are visited in index
  // order, so each slot's list comes out by source.
  layout.first_in.assign(n + 1, 0);
  for (size_t slot = 0; slot < n; ++slot) {
    layout.first_in[slot + 1] = layout.first_in[slot] + in_degree[layout.gather_order[slot]];
  }
  layout.incoming.resize(graph.edges.size());
  std::vector<size_t> fill(layout.first_in.begin(), layout.first_in.end() - 1);
  for (NodeId i = 0; i < n; ++i) {
    for (NodeId t : layout.outgoing.of(i)) layout.incoming[fill[slot_of[t]]++] = {i, layout.dangling_before[i]};
  }
  return layout;
}

// The new ranks of one iteration, node by node. prepare() takes the ranks and computes
// what every node passes on; sum() then gathers one node's new rank.
class Gatherer {
 public:
  Gatherer(const GatherLayout& layout, float base, Summation summation)
      : layout_(layout),
        dangling_(layout.dangling),
        base_(base),
        summation_(summation),
        share_(layout.node_count()),
        deltas_(layout.dangling),
        from_base_(layout.dangling + 1) {}

  // The shares of this iteration: share_[i] for a node with outgoing edges, deltas_[k]
  // for the k-th dangling node. False when the units do not hold for all of them (or for
  // base), and every sum must then be made step by step.
  bool prepare(std::span<const float> rank, float damping, float node_count) {
    bool in_units = is_finite_non_negative(base_);
    for (NodeId i = 0; i < rank.size(); ++i) {
      float c = rank[i] * damping;
      size_t degree = layout_.out_degree(i);
      if (degree == 0) {
        deltas_[layout_.dangling_before[i]] = c / node_count;
      } else {
        float s = c / static_cast<float>(degree);
        share_[i] = s;
        in_units &= is_finite_non_negative(s);
      }
    }
    in_units &= runs_.reset(deltas_);
    // Every sum begins with base and the dangling shares before its first source: one
    // rounded addition after another, the same for all.
    if (in_units) {
      from_base_[0] = base_;
      for (size_t j = 0; j < dangling_; ++j) from_base_[j + 1] = from_base_[j] + deltas_[j];
    }
    return in_units;
  }

  // The new rank of the node in `slot`.
  [[gnu::always_inline]] float sum(size_t slot, bool in_units) {
    const Incoming* first = layout_.incoming.data() + layout_.first_in[slot];
    const Incoming* last = layout_.incoming.data() + layout_.first_in[slot + 1];
    if (!in_units) return in_steps(first, last);
    if (summation_ == Summation::Automatic) [[likely]] {
      return static_cast<size_t>(last - first) < kFewIncoming ? edges_as_floats(first, last)
                                                              : all_in_units(first, last);
    }
    return forced_sum(first, last);
  }

 private:
  [[gnu::noinline]] float forced_sum(const Incoming* first, const Incoming* last) {
    switch (summation_) {
      case Summation::StepByStep:
        return in_steps(first, last);
      case Summation::EdgesAsFloats:
        return edges_as_floats(first, last);
      default:
        return all_in_units(first, last);
    }
  }

  // One rounded addition at a time.
  float in_steps(const Incoming* first, const Incoming* last) const {
    float x = base_;
    size_t done = 0;
    for (const Incoming* e = first; e < last; ++e) {
      for (; done < e->dangling_before; ++done) x = x + deltas_[done];
      x = x + share_[e->source];
    }
    for (; done < dangling_; ++done) x = x + deltas_[done];
    return x;
  }

  // x + deltas_[j] + ... + deltas_[end - 1], as one integer addition when the run fits.
  float dangling_run(float x, size_t j, size_t end) {
    Binade acc;
    if (!Binade::of(x, acc)) return x;  // overflowed to infinity, where it stays
    const int64_t* guarded = runs_.guarded(acc.level);
    int64_t sum = acc.units + (guarded[end] - guarded[j]);
    if (sum < Binade::kUnits) [[likely]]
      return Binade{acc.level, sum}.value();
    return runs_.run(acc, j, end);
  }

  float edges_as_floats(const Incoming* first, const Incoming* last) {
    if (first == last) return from_base_[dangling_];
    float x = from_base_[first->dangling_before] + share_[first->source];
    for (const Incoming* e = first + 1; e < last; ++e) {
      x = dangling_run(x, e[-1].dangling_before, e->dangling_before) + share_[e->source];
    }
    return dangling_run(x, last[-1].dangling_before, dangling_);
  }

  // A sum held in units of its binade, with the dangling shares up to those of the last
  // edge added in it; `guarded` are the runs' prefix sums at its level.
  struct UnitSum {
    Binade acc;
    const int64_t* guarded;
    int64_t guarded_done;  // guarded[] at the last added edge's dangling_before
  };

  // Adds edge e's run of dangling shares and then its share. When the sum would leave
  // its binade or meet a halfway case, the step that does so is made as a float and the
  // sum goes on in its new binade. False once the sum has overflowed, into `overflowed`.
  [[gnu::always_inline]] bool add_edge(UnitSum& s, const Incoming* e, float& overflowed) {
    int64_t guarded_end = s.guarded[e->dangling_before];
    int64_t run_units = s.acc.units + (guarded_end - s.guarded_done);
    int64_t sum = run_units + share_units(s.acc.level, share_[e->source]);
    if (sum < Binade::kUnits) [[likely]] {
      s.acc.units = sum;
      s.guarded_done = guarded_end;
      return true;
    }
    float y = run_units < Binade::kUnits ? Binade{s.acc.level, run_units}.value()
                                         : runs_.run(s.acc, e[-1].dangling_before, e->dangling_before);
    y = y + share_[e->source];
    if (!Binade::of(y, s.acc)) {
      overflowed = y;
      return false;
    }
    s.guarded = runs_.guarded(s.acc.level);
    s.guarded_done = s.guarded[e->dangling_before];
    return true;
  }

#if defined(__SSE2__) && !defined(MN_FORCE_SCALAR)
  // Adds the next kBlockEdges edges as one integer addition when none of their shares
  // and runs leaves the binade or meets a halfway case (the usual case); false, with
  // nothing added, otherwise.
  [[gnu::always_inline]] bool add_block(UnitSum& s, const Incoming* e) {
    int64_t units = block_units(share_.data(), e, s.acc.level);
    if (units < 0) return false;
    int64_t guarded_end = s.guarded[e[kBlockEdges - 1].dangling_before];
    int64_t sum = s.acc.units + (guarded_end - s.guarded_done) + units;
    if (sum >= Binade::kUnits) return false;
    s.acc.units = sum;
    s.guarded_done = guarded_end;
    return true;
  }
#endif

  [[gnu::always_inline]] float all_in_units(const Incoming* first, const Incoming* last) {
    if (first == last) return from_base_[dangling_];
    float x = from_base_[first->dangling_before] + share_[first->source];
    UnitSum s;
    if (!Binade::of(x, s.acc)) return x;  // overflowed to infinity, where it stays
    s.guarded = runs_.guarded(s.acc.level);
    s.guarded_done = s.guarded[first->dangling_before];
    for (const Incoming* e = first + 1; e < last;) {
#if defined(__SSE2__) && !defined(MN_FORCE_SCALAR)
      if (static_cast<size_t>(last - e) >= kBlockEdges && s.acc.level >= kScaledLevel) {
        if (add_block(s, e)) {
          e += kBlockEdges;
          continue;
        }
        for (const Incoming* end = e + kBlockEdges; e < end; ++e) {
          if (!add_edge(s, e, x)) return x;
        }
        continue;
      }
#endif
      if (!add_edge(s, e, x)) return x;
      ++e;
    }
    int64_t sum = s.acc.units + (s.guarded[dangling_] - s.guarded_done);
    if (sum < Binade::kUnits) return Binade{s.acc.level, sum}.value();
    return runs_.run(s.acc, last[-1].dangling_before, dangling_);
  }

  const GatherLayout& layout_;
  const size_t dangling_;  // dangling nodes in all
  const float base_;
  const Summation summation_;
  std::vector<float> share_;      // per node with outgoing edges
  std::vector<float> deltas_;     // per dangling node, in index order
  std::vector<float> from_base_;  // base + deltas_[0] + ... + deltas_[j - 1], one by one
  DanglingRuns runs_;
};

// The sum of |next[i] - rank[i]| in index order.
float l1_change(std::span<const float> next, std::span<const float> rank) {
  float diff = 0.0f;
  for (size_t i = 0; i < next.size(); ++i) diff = diff + std::fabs(next[i] - rank[i]);
  return diff;
}

}  // namespace

std::optional<std::vector<float>> pagerank(const InternedEdges& graph, const RankOptions& options,
                                           const std::function<bool()>& interrupted) {
  if (graph.edges.empty()) return std::vector<float>();
  const GatherLayout layout = build_layout(graph);
  const size_t n = layout.node_count();
  const float d = options.damping;
  const float nf = static_cast<float>(n);
  std::vector<float> rank(n, 1.0f / nf), next(n);
  Gatherer gatherer(layout, (1.0f - d) / nf, options.summation);
  for (uint64_t iteration = 0; iteration < options.max_iterations; ++iteration) {
    bool in_units = gatherer.prepare(rank, d, nf);
    for (size_t slot = 0; slot < n; ++slot) {
      next[layout.gather_order[slot]] = gatherer.sum(slot, in_units);
      if (slot % kInterruptInterval == kInterruptInterval - 1 && interrupted()) return std::nullopt;
    }
    float diff = l1_change(next, rank);
    rank.swap(next);
    if (options.tolerance > diff) break;
    if (interrupted()) return std::nullopt;
  }
  return rank;
}

}  // namespace mn::graph
