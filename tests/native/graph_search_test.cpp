// Breadth-first expansion, traversal edges and strongly connected components on small
// graphs checked by hand, and the traversal on graphs with hubs against a plain
// breadth-first search over fully sorted lists: hub lists are put in name order a chunk
// at a time, through a ranking of all names, or all at once, and each must give the
// same records.
#include "graph_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using mn::graph::BfsOptions;
using mn::graph::InternedEdges;
using mn::graph::NodeId;
using mn::graph::Relation;

using EdgeList = std::vector<std::pair<std::string, std::string>>;

// The interned graph of `edges`, names interned in order of first appearance. The names
// are held by the caller's EdgeList, which must outlive the graph.
InternedEdges intern(const EdgeList& edges) {
  InternedEdges graph;
  for (const auto& [source, target] : edges) {
    NodeId s = graph.nodes.intern(source);
    NodeId t = graph.nodes.intern(target);
    // Every edge is pushed even when it repeats an earlier one, so tests with duplicate edges hand
    // the duplicates to the search.
    graph.edges.push_back({s, t});
  }
  return graph;
}

// The fields are read in this order by plain_traversal: at most 3 hops, at most 30 results, and
// reverse edges followed.
const BfsOptions kDefaults{3, 30, true};

std::vector<std::pair<std::string, uint64_t>> expansion(const EdgeList& edges, std::vector<std::string_view> starts,
                                                        BfsOptions options = kDefaults) {
  InternedEdges graph = intern(edges);
  // The loop below keeps the order in which bfs_expansion reports nodes and turns each id back
  // into its name beside its hop.
  auto reached = mn::graph::bfs_expansion(graph, starts, options);
  EXPECT_TRUE(reached.ok());
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& r : *reached) out.emplace_back(graph.nodes.name(r.node), r.hop);
  return out;
}

using Record = std::tuple<std::string, std::string, std::string, uint64_t>;

// Any relation other than Imports reads as "imported_by". These are the strings plain_traversal
// writes, so its records compare directly with these.
const char* relation_name(Relation relation) { return relation == Relation::Imports ? "imports" : "imported_by"; }

std::vector<Record> traversal(const EdgeList& edges, std::vector<std::string_view> starts,
                              BfsOptions options = kDefaults) {
  InternedEdges graph = intern(edges);
  std::vector<Record> out;
  for (const auto& step : mn::graph::bfs_traversal_edges(graph, starts, options)) {
    out.emplace_back(graph.nodes.name(step.parent), graph.nodes.name(step.node), relation_name(step.relation),
                     step.hop);
  }
  return out;
}

std::vector<std::vector<std::string>> components(const EdgeList& edges) {
  InternedEdges graph = intern(edges);
  auto found = mn::graph::strongly_connected_components(graph);
  EXPECT_TRUE(found.ok());
  std::vector<std::vector<std::string>> out;
  size_t begin = 0;
  // Components are stored flat, and each entry of ends is the exclusive end offset of one
  // component. For example, members {b, a} with ends {1, 2} give {{b}, {a}}; begin carries over
  // from one component to the next.
  for (size_t end : found->ends) {
    out.emplace_back();
    for (; begin < end; ++begin) out.back().emplace_back(graph.nodes.name(found->members[begin]));
  }
  return out;
}

const EdgeList kChain = {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "e"}};

TEST(BfsExpansion, HandCheckedGraphs) {
  using Hops = std::vector<std::pair<std::string, uint64_t>>;
  // With 3 hops the chain stops at d, and e would be hop 4.
  EXPECT_EQ(expansion(kChain, {"a"}), (Hops{{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}}));
  // b has no forward edges, so a is reached only through the reverse edge.
  EXPECT_EQ(expansion({{"a", "b"}}, {"b"}), (Hops{{"b", 0}, {"a", 1}}));
  EXPECT_EQ(expansion({{"a", "b"}}, {"b"}, {3, 30, false}), (Hops{{"b", 0}}));
  // A seed that is no node is reached all the same.
  EXPECT_EQ(expansion({{"a", "b"}}, {"zzz"}), (Hops{{"zzz", 0}}));
  EXPECT_EQ(expansion({{"a", "b"}}, {}), Hops{});
  // With no edges even the seed is dropped, unlike the unknown seed above.
  EXPECT_EQ(expansion({}, {"a"}), Hops{});
  EXPECT_EQ(expansion({{"a", "b"}}, {"a"}, {3, 0, true}), Hops{});
  // A cap of 1 result keeps the first seed and nothing after it.
  EXPECT_EQ(expansion({{"a", "b"}}, {"a", "b"}, {3, 1, true}), (Hops{{"a", 0}}));
  // The repeated seed counts once, and 0 hops leaves only the seeds.
  EXPECT_EQ(expansion({{"a", "b"}}, {"a", "b", "a"}, {0, 30, true}), (Hops{{"a", 0}, {"b", 0}}));
  // Neighbours in edge order, forward before reverse.
  EXPECT_EQ(expansion({{"a", "c"}, {"a", "b"}}, {"a"}, {3, 2, true}), (Hops{{"a", 0}, {"c", 1}}));
  EXPECT_EQ(expansion({{"x", "a"}, {"a", "y"}}, {"a"}), (Hops{{"a", 0}, {"y", 1}, {"x", 1}}));
  EXPECT_EQ(expansion({{"a", "b"}, {"a", "b"}}, {"a"}), (Hops{{"a", 0}, {"b", 1}}));
  // Names are compared byte for byte, so "A" is not "a".
  EXPECT_EQ(expansion({{"A", "b"}}, {"a"}), (Hops{{"a", 0}}));
}

TEST(BfsTraversalEdges, HandCheckedGraphs) {
  using Records = std::vector<Record>;
  // Same-hop children come out by name, b before c, although the edge to c comes first.
  EXPECT_EQ(traversal({{"a", "c"}, {"a", "b"}}, {"a"}), (Records{{"a", "b", "imports", 1}, {"a", "c", "imports", 1}}));
  EXPECT_EQ(traversal({{"a", "c"}, {"a", "b"}}, {"a"}, {3, 1, true}), (Records{{"a", "b", "imports", 1}}));
  EXPECT_EQ(traversal(kChain, {"a"}),
            (Records{{"a", "b", "imports", 1}, {"b", "c", "imports", 2}, {"c", "d", "imports", 3}}));
  // A reverse edge gives an imported_by record whose parent is the seed.
  EXPECT_EQ(traversal({{"x", "a"}}, {"a"}), (Records{{"a", "x", "imported_by", 1}}));
  EXPECT_EQ(traversal({{"x", "a"}}, {"a"}, {3, 30, false}), Records{});
  EXPECT_EQ(traversal({{"a", "b"}, {"c", "a"}}, {"a"}),
            (Records{{"a", "b", "imports", 1}, {"a", "c", "imported_by", 1}}));
  // The back edge b to a finds a already visited and adds no record.
  EXPECT_EQ(traversal({{"a", "b"}, {"b", "a"}}, {"a"}), (Records{{"a", "b", "imports", 1}}));
  // Seeds are never recorded themselves, and b is visited as a seed before a's edge is seen.
  EXPECT_EQ(traversal({{"a", "b"}}, {"a", "b"}), Records{});
  EXPECT_EQ(traversal({{"a", "b"}}, {"a"}, {0, 30, true}), Records{});
  EXPECT_EQ(traversal({{"a", "a"}}, {"a"}), Records{});
  EXPECT_EQ(traversal({{"a", "b"}, {"a", "b"}}, {"a"}), (Records{{"a", "b", "imports", 1}}));
  // Byte order: upper case before lower case, a prefix before its extensions, and bytes
  // above 0x7F after all of ASCII.
  EXPECT_EQ(traversal({{"x", "\xC3\xA9"}, {"x", "ab"}, {"x", "a"}, {"x", "B"}}, {"x"}),
            (Records{{"x", "B", "imports", 1},
                     {"x", "a", "imports", 1},
                     {"x", "ab", "imports", 1},
                     {"x", "\xC3\xA9", "imports", 1}}));
  // The traversal records no seeds, so a seed outside the graph yields nothing, unlike the
  // expansion case.
  EXPECT_EQ(traversal({{"A", "b"}}, {"a"}), Records{});
}

TEST(StronglyConnectedComponents, HandCheckedGraphs) {
  using Components = std::vector<std::vector<std::string>>;
  EXPECT_EQ(components({}), Components{});
  // A component comes out after every component it has edges into, so the sink b precedes a.
  EXPECT_EQ(components({{"a", "b"}}), (Components{{"b"}, {"a"}}));
  EXPECT_EQ(components({{"a", "b"}, {"b", "c"}}), (Components{{"c"}, {"b"}, {"a"}}));
  EXPECT_EQ(components({{"a", "b"}, {"b", "a"}}), (Components{{"a", "b"}}));
  EXPECT_EQ(components({{"a", "b"}, {"b", "c"}, {"c", "a"}, {"a", "c"}}), (Components{{"a", "b", "c"}}));
  EXPECT_EQ(components({{"a", "a"}}), (Components{{"a"}}));
  EXPECT_EQ(components({{"a", "b"}, {"b", "c"}, {"c", "b"}, {"c", "d"}}), (Components{{"d"}, {"b", "c"}, {"a"}}));
  // The edge b to c puts the cycle {c, d} ahead of {a, b}.
  EXPECT_EQ(components({{"a", "b"}, {"b", "a"}, {"c", "d"}, {"d", "c"}, {"b", "c"}}),
            (Components{{"c", "d"}, {"a", "b"}}));
  // x's three sinks are expected in the order a, b, z, and x comes last.
  EXPECT_EQ(components({{"x", "z"}, {"x", "b"}, {"x", "a"}}), (Components{{"a"}, {"b"}, {"z"}, {"x"}}));
  EXPECT_EQ(components({{"a", "b"}, {"a", "b"}}), components({{"a", "b"}}));
}

std::string chain_name(size_t i) {
  std::string name = "m";
  return name.append(std::to_string(i));
}

// Chains far deeper than any call stack would allow recursion for.
TEST(GraphSearch, DeepChainsNeedNoCallStack) {
  constexpr size_t kLength = 300000;
  EdgeList chain;
  // The edges m0 to m1 through m(kLength-1) to m(kLength) give kLength + 1 singleton components,
  // with the sink m(kLength) first.
  for (size_t i = 0; i < kLength; ++i) chain.emplace_back(chain_name(i), chain_name(i + 1));
  auto chain_components = components(chain);
  ASSERT_EQ(chain_components.size(), kLength + 1);
  EXPECT_EQ(chain_components.front(), std::vector<std::string>{chain_name(kLength)});
  // Closing the ring back to m0 merges every node into one component.
  chain.emplace_back(chain_name(kLength), "m0");
  EXPECT_EQ(components(chain).size(), 1u);
  // With unbounded hops and results and forward edges only, each chain edge gives one record. The
  // closing edge finds m0 already visited, leaving kLength records, the last at hop kLength.
  auto steps = traversal(chain, {"m0"}, {UINT64_MAX, UINT64_MAX, false});
  ASSERT_EQ(steps.size(), kLength);
  EXPECT_EQ(steps.back(), (Record{chain_name(kLength - 1), chain_name(kLength), "imports", kLength}));
}

// The traversal written plainly: every list sorted in full before the search.
std::vector<Record> plain_traversal(const EdgeList& edges, const std::vector<std::string_view>& starts,
                                    const BfsOptions& options) {
  std::vector<Record> records;
  // These early returns match the cases where the hand-checked tests expect no records.
  if (edges.empty() || starts.empty() || options.max_hops == 0 || options.max_results == 0) return records;
  // Maps keyed by name; each list is sorted with std::string ordering before the search starts.
  std::map<std::string, std::vector<std::string>> forward, reverse;
  for (const auto& [s, t] : edges) {
    forward[s].push_back(t);
    // The reverse lists are filled only when bidirectional is set, so otherwise the reverse pass
    // finds nothing.
    if (options.bidirectional) reverse[t].push_back(s);
  }
  for (auto* lists : {&forward, &reverse}) {
    for (auto& [name, list] : *lists) std::sort(list.begin(), list.end());
  }
  std::set<std::string> nodes, visited;
  // Seeds that appear in no edge are skipped. visited also drops a seed given twice.
  for (const auto& [s, t] : edges) nodes.insert({s, t});
  std::deque<Record> queue;  // (parent, node, relation, hop); seeds have no relation
  for (std::string_view start : starts) {
    std::string name(start);
    if (nodes.count(name) && visited.insert(name).second) queue.emplace_back("", name, "", 0);
  }
  // found counts the non-seed nodes queued so far. Once it reaches max_results, nothing more is
  // queued, so the queue never holds more children than can be recorded.
  uint64_t found = 0;
  while (!queue.empty() && records.size() < options.max_results) {
    Record current = queue.front();
    queue.pop_front();
    const auto& [parent, node, relation, hop] = current;
    // Seeds carry an empty relation and are expanded without being recorded.
    if (!relation.empty()) {
      records.push_back(current);
      if (records.size() >= options.max_results) break;
    }
    // A node at the hop limit is recorded but not expanded.
    if (hop >= options.max_hops) continue;
    // Forward lists come before reverse ones, each in name order. For example, a with forward {b}
    // and reverse {c} gives imports b and then imported_by c.
    for (auto [lists, name] : {std::pair{&forward, "imports"}, std::pair{&reverse, "imported_by"}}) {
      auto it = lists->find(node);
      if (it == lists->end()) continue;
      for (const std::string& w : it->second) {
        if (found >= options.max_results) break;
        // Nodes are marked when queued, not when popped, so a node reachable from two parents
        // keeps the parent whose list is scanned first.
        if (visited.insert(w).second) {
          ++found;
          queue.emplace_back(node, w, name, hop + 1);
        }
      }
    }
  }
  return records;
}

TEST(BfsTraversalEdges, HubListsInNameOrderMatchFullySortedLists) {
  // The fixed seed makes every round repeat exactly.
  std::mt19937 rng(21);
  for (int round = 0; round < 60; ++round) {
    // Names with long shared prefixes, some longer than the 32 bytes of the sort key.
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
      std::string name = "src/package/";
      name.append(rng() % 2 ? "alpha" : "alpha/beta/gamma/delta").append("/module_");
      name.append(std::to_string(rng() % 1000)).append(rng() % 3 ? "" : "x").append(".py");
      names.push_back(std::move(name));
    }
    // Each name is drawn at random, so the same name can come up more than once in the list.
    std::uniform_int_distribution<size_t> any(0, names.size() - 1);
    EdgeList edges;
    const size_t hubs = 3;
    // Reducing an index modulo hubs picks one of the first three names. Each of these then has
    // hundreds of incoming edges here and hundreds of outgoing edges below, giving them long lists
    // to order.
    for (int k = 0; k < 900; ++k) edges.emplace_back(names[any(rng)], names[any(rng) % hubs]);
    for (int k = 0; k < 900; ++k) edges.emplace_back(names[any(rng) % hubs], names[any(rng)]);
    for (int k = 0; k < 300; ++k) edges.emplace_back(names[any(rng)], names[any(rng)]);
    std::vector<std::string_view> starts = {names[any(rng)]};
    if (rng() % 2) starts.push_back(names[any(rng)]);
    const uint64_t hops[] = {1, 2, 5}, caps[] = {1, 5, 40, 150, 1000000};
    // The drawn options range from 1 to 5 hops, caps from 1 to 1000000, and reverse edges are
    // followed in about seven rounds out of ten.
    BfsOptions options{hops[rng() % 3], caps[rng() % 5], rng() % 10 < 7};
    // The records must match one for one, including their order, their parents and their hops.
    ASSERT_EQ(traversal(edges, starts, options), plain_traversal(edges, starts, options)) << "round " << round;
  }
}

}  // namespace
