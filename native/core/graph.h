// Graph forms shared by the dependency-graph algorithms: dense node indices handed out in
// order of first appearance, interned edges, and edge groupings by source or by target.
// Nothing here knows Python; names are views whose bytes the caller keeps alive.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "flat_table.h"

namespace mn::graph {

using NodeId = uint32_t;

// All 32 bits set ends an edge chain, so it is never a valid index: a 32-bit indexed
// graph holds at most this many nodes and this many edges.
inline constexpr uint64_t kChainEnd = 0xFFFFFFFFu;

constexpr bool fits_32bit_index(uint64_t count) { return count <= kChainEnd; }

static_assert(fits_32bit_index(0) && fits_32bit_index(4294967295u));
static_assert(!fits_32bit_index(4294967296u) && !fits_32bit_index(UINT64_MAX));

inline Error too_many_nodes() {
  return make_error(ErrorKind::ValueError, "graph too large: more than 4294967295 distinct node names");
}

struct Edge {
  NodeId source;
  NodeId target;
};

// Maps names to dense indices, in a FlatTable of (hash tag, index, name bytes) slots: a
// name that comes back as the same string object is recognised by the address of its
// bytes without reading the node table. The full hashes are kept per node so that
// growing never has to reread the names.
class NodeInterner {
 public:
  static constexpr NodeId kFull = static_cast<NodeId>(kChainEnd);

  size_t size() const { return names_.size(); }
  std::string_view name(NodeId id) const { return names_[id]; }

  static uint64_t hash_name(std::string_view name) { return hash_bytes(name); }

  // The index of `name`, a new one if the name was not seen before; kFull once every
  // 32-bit index is taken.
  NodeId intern(std::string_view name) { return intern(name, hash_name(name)); }
  [[gnu::always_inline]] NodeId intern(std::string_view name, uint64_t hash) {
    auto [slot, found] = slots_.locate(*this, name, hash);
    if (found) return slot->id;
    return insert(slot, name, hash);
  }

  // A hint that `hash` will be interned soon.
  void prefetch(uint64_t hash) const { slots_.prefetch(hash); }

  // The index of `name`, or kFull when it is not a node.
  NodeId find(std::string_view name) const {
    const Slot* slot = slots_.find(*this, name, hash_name(name));
    return slot ? slot->id : kFull;
  }

 private:
  struct Slot {
    uint32_t tag;
    NodeId id;
    const char* data;  // the bytes of the name as first interned
  };

  struct Policy {
    using Slot = NodeInterner::Slot;
    using Store = NodeInterner;
    static constexpr Slot kFree{0, kFull, nullptr};
    static constexpr size_t kMinCapacity = 1024;
    static bool is_free(const Slot& slot) { return slot.id == kFull; }
    static bool matches(const NodeInterner& nodes, const Slot& slot, std::string_view name, uint64_t hash) {
      return slot.tag == hash_tag(hash) && (slot.data == name.data() ? nodes.names_[slot.id].size() == name.size()
                                                                     : same_bytes(nodes.names_[slot.id], name));
    }
    static uint64_t hash_of(const NodeInterner& nodes, const Slot& slot) { return nodes.hashes_[slot.id]; }
  };

  // A new name, into the free slot its probe ended at.
  [[gnu::noinline]] NodeId insert(Slot* slot, std::string_view name, uint64_t hash) {
    if (!fits_32bit_index(names_.size() + 1)) return kFull;
    NodeId id = static_cast<NodeId>(names_.size());
    slots_.occupy(slot, {hash_tag(hash), id, name.data()});
    names_.push_back(name);
    hashes_.push_back(hash);
    return id;
  }

  std::vector<std::string_view> names_;
  std::vector<uint64_t> hashes_;
  FlatTable<Policy> slots_;
};

// The node table and the edges of one call, interned while the edge list is read.
struct InternedEdges {
  NodeInterner nodes;
  std::vector<Edge> edges;
};

// Per-node lists in one array: the list of node v is items[offsets[v] .. offsets[v + 1]).
template <class Offset>
struct Grouped {
  std::vector<Offset> offsets;
  std::vector<NodeId> items;

  std::span<const NodeId> of(NodeId v) const { return {items.data() + offsets[v], items.data() + offsets[v + 1]}; }
  std::span<NodeId> of(NodeId v) { return {items.data() + offsets[v], items.data() + offsets[v + 1]}; }
};

enum class ListOrder { EdgeOrder, NewestFirst };

// Groups the edges by one end (`by_source`), listing the other end of each edge; a
// counting sort, so each list keeps edge order (or its reverse).
template <class Offset>
Grouped<Offset> group_edges(size_t node_count, std::span<const Edge> edges, bool by_source, ListOrder order) {
  Grouped<Offset> out;
  out.offsets.assign(node_count + 1, 0);
  for (const Edge& e : edges) ++out.offsets[(by_source ? e.source : e.target) + 1];
  for (size_t v = 0; v < node_count; ++v) out.offsets[v + 1] += out.offsets[v];
  out.items.resize(edges.size());
  std::vector<Offset> fill(out.offsets.begin(), out.offsets.end() - 1);
  auto place = [&](const Edge& e) {
    NodeId key = by_source ? e.source : e.target;
    out.items[fill[key]++] = by_source ? e.target : e.source;
  };
  if (order == ListOrder::EdgeOrder) {
    for (const Edge& e : edges) place(e);
  } else {
    for (size_t i = edges.size(); i-- > 0;) place(edges[i]);
  }
  return out;
}

}  // namespace mn::graph
