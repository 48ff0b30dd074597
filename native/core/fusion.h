// Reciprocal rank fusion of ranked lists, plain and weighted. Each list adds
// weight / ((rank + k) + 1) to the sum of every ID it holds, in list order and then rank
// order, in single precision; IDs rank by their sums, highest first, NaN last, ties in
// order of first appearance.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "block_cache.h"
#include "error.h"
#include "flat_table.h"

namespace mn::vectors {

// One ranked list of (ID, score) pairs, best first. The scores only order the input; the
// fusion reads the ranks. `Id` is whatever the caller keeps for an ID. The entry points
// take either a function that gives an ID's bytes or a Keys policy (see TextKeys) that
// hashes and compares IDs.
template <class Id>
using RankedList = std::vector<std::pair<Id, float>, CachingAllocator<std::pair<Id, float>>>;

// The buffers of one fusion: filled and dropped within the call.
template <class T>
using CallVector = std::vector<T, CachingAllocator<T>>;

// The distinct IDs with their fused sums, in first-seen order, and the order in which they
// rank.
template <class Id>
struct Fused {
  CallVector<Id> ids;
  CallVector<float> sums;
  CallVector<uint32_t> ranking;  // indices into ids, best first
};

// A key whose unsigned order is the ranking order: higher scores first, every NaN after
// every number, and ties (NaNs among themselves, and -0.0 with 0.0) in first-seen order.
inline uint64_t ranking_key(float score, uint32_t index) {
  uint32_t descending;
  if (std::isnan(score)) {
    descending = UINT32_MAX;
  } else {
    if (score == 0.0f) score = 0.0f;
    uint32_t bits;
    std::memcpy(&bits, &score, sizeof bits);
    uint32_t ascending = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
    descending = UINT32_MAX - 1 - ascending;  // the largest number maps below UINT32_MAX
  }
  return (uint64_t{descending} << 32) | index;
}

// How fusion tells IDs apart: `hash(id)` and `equal(a, b)`. By default through the IDs'
// bytes; a caller whose IDs carry a hash already (the interpreter caches one in every
// str) can hand that in and compare identical objects without reading their bytes.
template <class TextOf>
struct TextKeys {
  using is_id_keys = void;
  TextOf text_of;
  template <class Id>
  uint64_t hash(const Id& id) const {
    return hash_bytes(text_of(id));
  }
  template <class Id>
  bool equal(const Id& a, const Id& b) const {
    return same_bytes(text_of(a), text_of(b));
  }
};

// The positions 0 .. n - 1 in ranking order (see ranking_key): a stable radix sort of the
// 32-bit descending keys, starting from first-seen order, so that ties keep that order.
// Three passes over 11-bit digits cost less than comparison sorting past a few hundred
// keys, where the fused lists of real searches are.
inline CallVector<uint32_t> ranking_order(const CallVector<float>& sums) {
  const size_t n = sums.size();
  CallVector<uint32_t> order(n), spare(n), keys(n), spare_keys(n);
  for (size_t i = 0; i < n; ++i) {
    order[i] = static_cast<uint32_t>(i);
    keys[i] = static_cast<uint32_t>(ranking_key(sums[i], 0) >> 32);
  }
  constexpr int kDigitBits = 11;
  constexpr uint32_t kDigits = 1u << kDigitBits;
  CallVector<uint32_t> count(kDigits);
  for (int shift = 0; shift < 32; shift += kDigitBits) {
    std::fill(count.begin(), count.end(), 0);
    for (uint32_t key : keys) ++count[(key >> shift) & (kDigits - 1)];
    uint32_t total = 0;
    for (uint32_t& c : count) total += std::exchange(c, total);
    for (size_t i = 0; i < n; ++i) {
      uint32_t at = count[(keys[i] >> shift) & (kDigits - 1)]++;
      spare[at] = order[i];
      spare_keys[at] = keys[i];
    }
    order.swap(spare);
    keys.swap(spare_keys);
  }
  return order;
}

namespace internal {

// What the table of fused IDs reads besides its slots, which hold an ID's entry and tag.
template <class Id, class Keys>
struct FusedIds {
  const Keys& keys;
  const CallVector<Id>& ids;
  const CallVector<uint64_t>& hashes;
};

template <class Id, class Keys>
struct FusedIdPolicy : TaggedIdSlots {
  using Store = FusedIds<Id, Keys>;
  using Allocator = CachingAllocator<TaggedId>;
  static bool matches(const Store& store, TaggedId slot, const Id& id, uint64_t hash) {
    return slot.tag == hash_tag(hash) && store.keys.equal(store.ids[slot.id], id);
  }
  static uint64_t hash_of(const Store& store, TaggedId slot) { return store.hashes[slot.id]; }
};

}  // namespace internal

// `weight(i)` is the numerator for list i: 1 for the plain form, the list's weight else.
template <class Id, class Keys, class Weight>
Fused<Id> fuse(std::span<const RankedList<Id>> lists, float k, Weight weight, const Keys& keys) {
  size_t pairs = 0;
  for (const RankedList<Id>& list : lists) pairs += list.size();
  Fused<Id> fused;
  fused.ids.reserve(pairs);
  fused.sums.reserve(pairs);
  CallVector<uint64_t> hashes;
  hashes.reserve(pairs);
  // ID -> its entry. IDs are numbered from a vector, which cannot hold 2^32 of them.
  FlatTable<internal::FusedIdPolicy<Id, Keys>> entry_of(std::min<size_t>(pairs, size_t{1} << 20));
  const internal::FusedIds<Id, Keys> store{keys, fused.ids, hashes};
  // IDs are hashed kAhead pairs before they are looked up, and their slots fetched: the
  // table of a long list is larger than the cache that the call's other data leaves it.
  constexpr size_t kAhead = 8;
  uint64_t ahead[kAhead];
  for (size_t i = 0; i < lists.size(); ++i) {
    float numerator = weight(i);
    const RankedList<Id>& list = lists[i];
    for (size_t rank = 0; rank < std::min(kAhead, list.size()); ++rank) {
      ahead[rank] = keys.hash(list[rank].first);
      entry_of.prefetch(ahead[rank]);
    }
    for (size_t rank = 0; rank < list.size(); ++rank) {
      float contribution = numerator / ((static_cast<float>(rank) + k) + 1.0f);
      const Id& id = list[rank].first;
      uint64_t hash = ahead[rank % kAhead];
      if (rank + kAhead < list.size()) {
        ahead[rank % kAhead] = keys.hash(list[rank + kAhead].first);
        entry_of.prefetch(ahead[rank % kAhead]);
      }
      auto [slot, found] = entry_of.locate(store, id, hash);
      uint32_t entry = found ? slot->id : static_cast<uint32_t>(fused.ids.size());
      if (!found) {
        fused.ids.push_back(id);
        fused.sums.push_back(0.0f);
        hashes.push_back(hash);
        entry_of.occupy(slot, {hash_tag(hash), entry});
      }
      float& sum = fused.sums[entry];
      sum = contribution + sum;
    }
  }
  fused.ranking = ranking_order(fused.sums);
  return fused;
}

// The keys of a call: a Keys policy (one that declares `is_id_keys`) as it is, else a
// function giving an ID's bytes.
template <class KeysOrTextOf>
auto id_keys(const KeysOrTextOf& given) {
  if constexpr (requires { typename KeysOrTextOf::is_id_keys; }) {
    return given;
  } else {
    return TextKeys<KeysOrTextOf>{given};
  }
}

template <class Id, class Keys>
Fused<Id> reciprocal_rank_fusion(std::span<const RankedList<Id>> lists, float k, const Keys& keys) {
  return fuse(
      lists, k, [](size_t) { return 1.0f; }, id_keys(keys));
}

template <class Id, class Keys>
Result<Fused<Id>> reciprocal_rank_fusion_weighted(std::span<const RankedList<Id>> lists, std::span<const float> weights,
                                                  float k, const Keys& keys) {
  if (lists.size() != weights.size()) {
    return make_error(ErrorKind::ValueError, "Number of ranked lists must match number of weights");
  }
  return fuse(
      lists, k, [&](size_t i) { return weights[i]; }, id_keys(keys));
}

}  // namespace mn::vectors
