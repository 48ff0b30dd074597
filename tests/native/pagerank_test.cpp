// Every way of summing PageRank against the plain iteration written out here: new ranks
// start at base, then every node in index order pushes its share, one rounded
// single-precision addition at a time. All must give the same bits, on graphs with many
// dangling nodes, where sums cross binades and meet halfway cases.
#include "pagerank.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pool.h"

namespace {

using mn::graph::InternedEdges;
using mn::graph::NodeId;
using mn::graph::RankOptions;
using mn::graph::Summation;

constexpr Summation kEverySummation[] = {Summation::Automatic, Summation::StepByStep, Summation::EdgesAsFloats,
                                         Summation::AllInUnits};

const char* name_of(Summation summation) {
  switch (summation) {
    case Summation::Automatic:
      return "automatic";
    case Summation::StepByStep:
      return "step by step";
    case Summation::EdgesAsFloats:
      return "edges as floats";
    case Summation::AllInUnits:
      return "all in units";
  }
  return "?";
}

// A graph whose node i is named "i" and interned first, so that node indices are the
// numbers the tests choose.
struct Graph {
  std::vector<std::string> names;  // the interner holds views of these
  InternedEdges graph;

  explicit Graph(size_t n) : names(n) {
    for (size_t i = 0; i < n; ++i) names[i] = std::to_string(i);
    for (const std::string& name : names) graph.nodes.intern(name);
  }
  Graph(const Graph&) = delete;

  size_t size() const { return names.size(); }
  void add(NodeId source, NodeId target) { graph.edges.push_back({source, target}); }
};

// What the plain iteration met: halfway cases (a tie between two floats, settled by the
// last bit) and additions whose result left the binade of the sum.
struct Met {
  size_t halfway = 0;
  size_t binade_crossings = 0;
};

// x + s, rounded, noting what the addition met. The double sum is exact whenever the
// addition can be a tie: then s is at least half a unit of x.
float add(float x, float s, Met& met) {
  float r = x + s;
  if (!std::isfinite(r) || !std::isfinite(x) || !std::isfinite(s)) return r;
  double exact = static_cast<double>(x) + static_cast<double>(s);
  if (exact != static_cast<double>(r)) {
    float other = std::nextafter(r, exact > r ? INFINITY : -INFINITY);
    if (static_cast<double>(r) + static_cast<double>(other) == 2 * exact) ++met.halfway;
  }
  if (x > 0 && (std::bit_cast<uint32_t>(r) >> 23) != (std::bit_cast<uint32_t>(x) >> 23)) ++met.binade_crossings;
  return r;
}

std::vector<float> plain_pagerank(const Graph& g, const RankOptions& options, Met& met) {
  const size_t n = g.size();
  std::vector<std::vector<NodeId>> targets(n);
  for (const auto& e : g.graph.edges) targets[e.source].push_back(e.target);
  const float d = options.damping, nf = static_cast<float>(n);
  std::vector<float> rank(n, 1.0f / nf);
  const float base = (1.0f - d) / nf;
  for (uint64_t iteration = 0; iteration < options.max_iterations; ++iteration) {
    std::vector<float> next(n, base);
    for (size_t i = 0; i < n; ++i) {
      float c = rank[i] * d;
      if (targets[i].empty()) {
        float s = c / nf;
        for (float& x : next) x = add(x, s, met);
      } else {
        float s = c / static_cast<float>(targets[i].size());
        for (NodeId t : targets[i]) next[t] = add(next[t], s, met);
      }
    }
    float diff = 0.0f;
    for (size_t i = 0; i < n; ++i) diff = diff + std::fabs(next[i] - rank[i]);
    rank = std::move(next);
    if (options.tolerance > diff) break;
  }
  return rank;
}

// Compares every summation with the plain iteration, bit for bit.
void expect_every_summation_plain(const Graph& g, RankOptions options, Met& met, const std::string& label) {
  std::vector<float> expected = plain_pagerank(g, options, met);
  for (Summation summation : kEverySummation) {
    options.summation = summation;
    auto ranks = mn::graph::pagerank(g.graph, options, [] { return false; });
    ASSERT_TRUE(ranks.has_value());
    ASSERT_EQ(ranks->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>((*ranks)[i]), std::bit_cast<uint32_t>(expected[i]))
          << label << ", " << name_of(summation) << ": node " << i << " of " << g.size() << " has " << (*ranks)[i]
          << " instead of " << expected[i];
    }
  }
}

// n nodes, the given share of them dangling (at random places in index order), the
// others with one or more outgoing edges to random targets; repeated edges and
// self-loops come with it.
void add_random_edges(Graph& g, std::mt19937& rng, double dangling_share, size_t extra_edges) {
  std::uniform_int_distribution<NodeId> any(0, static_cast<NodeId>(g.size() - 1));
  std::bernoulli_distribution dangling(dangling_share);
  std::vector<NodeId> sources;
  for (NodeId i = 0; i < g.size(); ++i) {
    if (!dangling(rng)) sources.push_back(i);
  }
  if (sources.empty()) sources.push_back(any(rng));
  for (NodeId s : sources) g.add(s, any(rng));
  for (size_t k = 0; k < extra_edges; ++k) g.add(sources[rng() % sources.size()], any(rng));
}

TEST(PageRank, EverySummationMatchesThePlainIterationOnRandomGraphs) {
  std::mt19937 rng(11);
  Met met;
  const float dampings[] = {0.85f, 0.5f, 0.99f, 0.0f, 1.0f, 0.3f, 0.7f};
  const double dangling_shares[] = {0.0, 0.1, 0.5, 0.9, 1.0};
  for (int round = 0; round < 300; ++round) {
    Graph g(std::uniform_int_distribution<size_t>(1, 400)(rng));
    double dangling = dangling_shares[rng() % std::size(dangling_shares)];
    add_random_edges(g, rng, dangling, std::uniform_int_distribution<size_t>(0, g.size() * 6)(rng));
    RankOptions options{dampings[rng() % std::size(dampings)], std::uniform_int_distribution<uint64_t>(0, 25)(rng),
                        rng() % 2 ? 0.0f : 1e-6f};
    expect_every_summation_plain(g, options, met, "round " + std::to_string(round));
  }
  EXPECT_GT(met.binade_crossings, 100000u);
}

// Half the nodes of 2^k import one hub each (a few import two or four), the others are
// dangling. With a damping of few significant bits the first iterations' shares are
// short binary fractions, and the hubs' sums, grown large, meet the small dangling
// shares at exactly half a unit of their last place.
TEST(PageRank, EverySummationMatchesThePlainIterationAtHalfwayCases) {
  std::mt19937 rng(12);
  Met met;
  for (size_t n : {size_t{4096}, size_t{8192}}) {
    for (float damping : {0.75f, 0.375f, 0.5f, 0.625f}) {
      Graph g(n);
      std::uniform_int_distribution<NodeId> any(0, static_cast<NodeId>(n - 1));
      NodeId hubs[] = {any(rng), any(rng), any(rng)};
      for (NodeId i = 0; i < n; ++i) {
        if (rng() % 2) continue;
        size_t degree = rng() % 16 == 0 ? (rng() % 2 ? 2 : 4) : 1;
        for (size_t k = 0; k < degree; ++k) g.add(i, hubs[k % 3]);
      }
      for (int k = 0; k < 50; ++k) g.add(hubs[k % 3], any(rng));
      for (uint64_t iterations : {1, 3}) {
        expect_every_summation_plain(g, {damping, iterations, 0.0f}, met,
                                     "n " + std::to_string(n) + ", damping " + std::to_string(damping));
      }
    }
  }
  EXPECT_GT(met.halfway, 1000u);
  EXPECT_GT(met.binade_crossings, 1000u);
}

// Dampings outside [0, 1] give negative or infinite shares, where units do not hold:
// every summation must fall back to plain steps.
TEST(PageRank, SharesThatAreNotFiniteAndNonNegativeAreSummedStepByStep) {
  std::mt19937 rng(13);
  Met met;
  const float dampings[] = {1.5f, -0.25f, std::numeric_limits<float>::quiet_NaN(), 1e30f, -0.0f, 3e38f};
  for (float damping : dampings) {
    Graph g(300);
    add_random_edges(g, rng, 0.6, 900);
    expect_every_summation_plain(g, {damping, 6, 0.0f}, met, "damping " + std::to_string(damping));
  }
}

// The nodes of an iteration are shared out among threads in chunks, claimed as each
// thread comes free: however many threads take part, every node gets the same bits.
TEST(PageRank, AnyNumberOfThreadsGivesThePlainIteration) {
  std::mt19937 rng(15);
  Met met;
  for (size_t n : {size_t{700}, size_t{6000}}) {
    Graph g(n);
    add_random_edges(g, rng, 0.2, n * 5);
    const RankOptions options{0.85f, 10, 0.0f};
    std::vector<float> expected = plain_pagerank(g, options, met);
    for (size_t threads : {1, 2, 3, 8}) {
      mn::pool::set_thread_count(threads);
      auto ranks = mn::graph::pagerank(g.graph, options, [] { return false; });
      ASSERT_TRUE(ranks.has_value());
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>((*ranks)[i]), std::bit_cast<uint32_t>(expected[i]))
            << threads << " threads, node " << i << " of " << n;
      }
    }
  }
  mn::pool::set_thread_count(0);
}

TEST(PageRank, SmallGraphs) {
  auto ranks_of = [](const Graph& g, uint64_t iterations) {
    return *mn::graph::pagerank(g.graph, {0.85f, iterations, 1e-6f}, [] { return false; });
  };
  Graph empty(0);
  EXPECT_TRUE(ranks_of(empty, 100).empty());
  Graph loop(1);
  loop.add(0, 0);
  EXPECT_EQ(ranks_of(loop, 100), std::vector<float>{1.0f});
  Graph cycle(3);
  cycle.add(0, 1), cycle.add(1, 2), cycle.add(2, 0);
  EXPECT_EQ(ranks_of(cycle, 100), std::vector<float>(3, 1.0f / 3.0f));
  Graph chain(3);
  chain.add(0, 1), chain.add(1, 2);
  EXPECT_EQ(ranks_of(chain, 0), std::vector<float>(3, 1.0f / 3.0f));
}

TEST(PageRank, AnInterruptEndsTheRunWithoutResult) {
  Graph g(10000);
  std::mt19937 rng(14);
  add_random_edges(g, rng, 0.3, 30000);
  size_t asked = 0;
  auto ranks = mn::graph::pagerank(g.graph, {0.85f, uint64_t{1} << 40, 0.0f}, [&] { return ++asked == 5; });
  EXPECT_FALSE(ranks.has_value());
  EXPECT_EQ(asked, 5u);
  // Interrupted with helpers at work, the run ends as well, and the next one is whole.
  mn::pool::set_thread_count(2);
  asked = 0;
  ranks = mn::graph::pagerank(g.graph, {0.85f, uint64_t{1} << 40, 0.0f}, [&] { return ++asked == 3; });
  EXPECT_FALSE(ranks.has_value());
  EXPECT_EQ(asked, 3u);
  Met met;
  EXPECT_EQ(mn::graph::pagerank(g.graph, {0.85f, 4, 0.0f}, [] { return false; }),
            plain_pagerank(g, {0.85f, 4, 0.0f}, met));
  mn::pool::set_thread_count(0);
}

}  // namespace
