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
//
// Each node's sum is its own, whichever thread makes it, so the nodes of an iteration are
// gathered in chunks by every thread the pool lends (a Team), and the result does not
// depend on how many there are.

#include "pagerank.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "pool.h"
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

// A run answers Ctrl-C within this many nodes gathered by the calling thread, and after
// every iteration.
constexpr size_t kInterruptInterval = 4096;

// The nodes of an iteration are handed out in chunks of about this much work, counting
// an incoming edge as one and a node as kNodeWork: enough to outweigh the hand-over,
// and still a few chunks per thread on a graph of some thousands of edges.
constexpr size_t kChunkWork = 2048;
constexpr size_t kNodeWork = 4;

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
  std::vector<size_t> chunk_start;  // the first slot of each chunk, and one past the last

  size_t chunk_count() const { return chunk_start.size() - 1; }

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
  layout.chunk_start.push_back(0);
  size_t work = 0;
  for (size_t slot = 0; slot < n; ++slot) {
    work += kNodeWork + (layout.first_in[slot + 1] - layout.first_in[slot]);
    if (work >= kChunkWork && slot + 1 < n) {
      layout.chunk_start.push_back(slot + 1);
      work = 0;
    }
  }
  layout.chunk_start.push_back(n);
  return layout;
}

// What every node passes on in one iteration, made by the calling thread before the
// nodes are gathered, and only read while they are.
struct Shares {
  explicit Shares(const GatherLayout& layout)
      : share(layout.node_count()), deltas(layout.dangling), from_base(layout.dangling + 1) {}

  // share[i] for a node with outgoing edges, deltas[k] for the k-th dangling node, and
  // the start of every sum. Sets in_units: false when the units do not hold for all of
  // them (or for base), and every sum must then be made step by step.
  void prepare(const GatherLayout& layout, std::span<const float> rank, float damping, float node_count, float base) {
    bool units = is_finite_non_negative(base);
    for (NodeId i = 0; i < rank.size(); ++i) {
      float c = rank[i] * damping;
      size_t degree = layout.out_degree(i);
      if (degree == 0) {
        deltas[layout.dangling_before[i]] = c / node_count;
      } else {
        float s = c / static_cast<float>(degree);
        share[i] = s;
        units &= is_finite_non_negative(s);
      }
    }
    units &= std::all_of(deltas.begin(), deltas.end(), is_finite_non_negative);
    // Every sum begins with base and the dangling shares before its first source: one
    // rounded addition after another, the same for all.
    if (units) {
      from_base[0] = base;
      for (size_t j = 0; j < deltas.size(); ++j) from_base[j + 1] = from_base[j] + deltas[j];
    }
    in_units = units;
  }

  std::vector<float> share;      // per node with outgoing edges
  std::vector<float> deltas;     // per dangling node, in index order
  std::vector<float> from_base;  // base + deltas[0] + ... + deltas[j - 1], one by one
  bool in_units = false;
  float* out = nullptr;  // the new ranks, by node
};

// The new ranks of one iteration, node by node, on one thread. begin() takes the shares
// of a new iteration; sum() then gathers one node's new rank. Each thread has its own:
// the tables of dangling runs are built as sums meet their binades.
class Gatherer {
 public:
  Gatherer(const GatherLayout& layout, const Shares& shares, float base, Summation summation)
      : layout_(layout),
        dangling_(layout.dangling),
        base_(base),
        summation_(summation),
        share_(shares.share.data()),
        deltas_(shares.deltas.data()),
        from_base_(shares.from_base.data()),
        shares_(shares) {}

  void begin() { runs_.reset(shares_.deltas); }

  // The new ranks of the nodes in the slots of `chunk`.
  void gather(size_t chunk) {
    const bool in_units = shares_.in_units;
    float* out = shares_.out;
    for (size_t slot = layout_.chunk_start[chunk]; slot < layout_.chunk_start[chunk + 1]; ++slot) {
      out[layout_.gather_order[slot]] = sum(slot, in_units);
    }
  }

 private:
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
    int64_t units = block_units(share_, e, s.acc.level);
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
  const float* share_;      // Shares::share
  const float* deltas_;     // Shares::deltas
  const float* from_base_;  // Shares::from_base
  const Shares& shares_;
  DanglingRuns runs_;
};

// The threads gathering the iterations of one run. The calling thread leads: it prepares
// each iteration's shares and publishes the iteration as a new round; then every thread
// claims chunks until none is left, and the leader goes on once the last chunk is
// finished. A round's number and its next chunk share one word, so that a claim is
// always a claim in the round it reads: a claim made just as the next round is published
// belongs to that round.
class Team {
 public:
  // Rounds are numbered from 1; round 0 is the time before the first.
  static constexpr uint32_t kFinished = 0xFFFFFFFF;
  static uint32_t round_of(uint64_t iteration) { return static_cast<uint32_t>(iteration % (kFinished - 1)) + 1; }

  struct Claim {
    uint32_t round;
    size_t chunk;
  };

  // Starts `round`, whose shares are ready.
  void publish(uint32_t round) {
    finished_chunks_.store(0, std::memory_order_relaxed);
    claims_.store(uint64_t{round} << 32, std::memory_order_release);
  }
  // Tells the helpers that no round follows.
  void finish() { claims_.store(uint64_t{kFinished} << 32, std::memory_order_release); }

  Claim claim() {
    uint64_t c = claims_.fetch_add(1, std::memory_order_acq_rel);
    return {static_cast<uint32_t>(c >> 32), static_cast<size_t>(c & 0xFFFFFFFFu)};
  }
  void chunk_done() { finished_chunks_.fetch_add(1, std::memory_order_release); }

  // A helper's failure, which the leader raises once the round is over.
  void fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_) error_ = error;
    failed_.store(true, std::memory_order_release);
  }
  void raise_failure() {
    if (!failed_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mu_);
    std::rethrow_exception(error_);
  }

  void wait_for_chunks(size_t chunks) const {
    spin_until([&] { return finished_chunks_.load(std::memory_order_acquire) == chunks; });
  }
  void wait_for_round_after(uint32_t round) const {
    spin_until([&] { return claims_.load(std::memory_order_acquire) >> 32 != round; });
  }

 private:
  // Spins, then yields the processor between looks: the waits are a few microseconds
  // long, unless the thread waited for has lost its processor.
  template <class Ready>
  static void spin_until(const Ready& ready) {
    constexpr int kSpins = 1024;
    for (int spins = 0; !ready(); ++spins) {
      if (spins < kSpins) {
        pool::spin_pause();
      } else {
        std::this_thread::yield();
      }
    }
  }

  alignas(64) std::atomic<uint64_t> claims_{0};
  alignas(64) std::atomic<size_t> finished_chunks_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::exception_ptr error_;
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
  const size_t chunks = layout.chunk_count();
  const float d = options.damping;
  const float nf = static_cast<float>(n);
  const float base = (1.0f - d) / nf;
  std::vector<float> rank(n, 1.0f / nf), next(n);
  Shares shares(layout);
  Team team;
  bool completed = false;

  auto lead = [&] {
    struct Finish {
      Team& team;
      ~Finish() { team.finish(); }
    } finish{team};
    Gatherer gatherer(layout, shares, base, options.summation);
    for (uint64_t iteration = 0; iteration < options.max_iterations; ++iteration) {
      shares.prepare(layout, rank, d, nf, base);
      shares.out = next.data();
      gatherer.begin();
      team.publish(Team::round_of(iteration));
      bool stop = false;
      size_t unchecked = 0;
      for (Team::Claim c = team.claim(); c.chunk < chunks; c = team.claim()) {
        if (!stop) {
          gatherer.gather(c.chunk);
          unchecked += layout.chunk_start[c.chunk + 1] - layout.chunk_start[c.chunk];
          if (unchecked >= kInterruptInterval) {
            unchecked = 0;
            stop = interrupted();
          }
        }
        team.chunk_done();
      }
      team.wait_for_chunks(chunks);
      team.raise_failure();
      if (stop) return;
      float diff = l1_change(next, rank);
      rank.swap(next);
      if (options.tolerance > diff) break;
      if (interrupted()) return;
    }
    completed = true;
  };

  auto help = [&] {
    Gatherer gatherer(layout, shares, base, options.summation);
    uint32_t current = 0;
    for (;;) {
      Team::Claim c = team.claim();
      if (c.round == Team::kFinished) return;
      if (c.round != 0 && c.chunk < chunks) {
        try {
          if (c.round != current) {
            current = c.round;
            gatherer.begin();
          }
          gatherer.gather(c.chunk);
        } catch (...) {
          team.fail(std::current_exception());
        }
        team.chunk_done();
        continue;
      }
      team.wait_for_round_after(c.round);
    }
  };

  pool::lead_with_helpers(chunks - 1, lead, help);
  if (!completed) return std::nullopt;
  return rank;
}

}  // namespace mn::graph
