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

#include "error.h"
#include "hash_map.h"

namespace mn::vectors {

// One ranked list of (ID, score) pairs, best first. The scores only order the input; the
// fusion reads the ranks. `Id` is whatever the caller keeps for an ID; `text_of(id)` gives
// its bytes.
template <class Id>
using RankedList = std::vector<std::pair<Id, float>>;

// The distinct IDs with their fused sums, in first-seen order, and the order in which they
// rank.
template <class Id>
struct Fused {
  std::vector<Id> ids;
  std::vector<float> sums;
  std::vector<uint32_t> ranking;  // indices into ids, best first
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

// `weight(i)` is the numerator for list i: 1 for the plain form, the list's weight else.
template <class Id, class TextOf, class Weight>
Fused<Id> fuse(std::span<const RankedList<Id>> lists, float k, Weight weight, TextOf text_of) {
  size_t pairs = 0;
  for (const RankedList<Id>& list : lists) pairs += list.size();
  StringIndex slot_of(std::min<size_t>(pairs, size_t{1} << 20));  // ID -> its entry
  Fused<Id> fused;
  fused.ids.reserve(pairs);
  fused.sums.reserve(pairs);
  for (size_t i = 0; i < lists.size(); ++i) {
    float numerator = weight(i);
    for (size_t rank = 0; rank < lists[i].size(); ++rank) {
      float contribution = numerator / ((static_cast<float>(rank) + k) + 1.0f);
      const Id& id = lists[i][rank].first;
      size_t slot = slot_of.find_or_add(text_of(id));
      if (slot == fused.ids.size()) {
        fused.ids.push_back(id);
        fused.sums.push_back(0.0f);
      }
      float& sum = fused.sums[slot];
      sum = contribution + sum;
    }
  }
  // IDs are numbered from a vector of views, which cannot hold 2^32 of them in memory.
  std::vector<uint64_t> keys(fused.ids.size());
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = ranking_key(fused.sums[i], static_cast<uint32_t>(i));
  std::sort(keys.begin(), keys.end());
  fused.ranking.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) fused.ranking[i] = static_cast<uint32_t>(keys[i]);
  return fused;
}

template <class Id, class TextOf>
Fused<Id> reciprocal_rank_fusion(std::span<const RankedList<Id>> lists, float k, TextOf text_of) {
  return fuse(
      lists, k, [](size_t) { return 1.0f; }, text_of);
}

template <class Id, class TextOf>
Result<Fused<Id>> reciprocal_rank_fusion_weighted(std::span<const RankedList<Id>> lists, std::span<const float> weights,
                                                  float k, TextOf text_of) {
  if (lists.size() != weights.size()) {
    return make_error(ErrorKind::ValueError, "Number of ranked lists must match number of weights");
  }
  return fuse(
      lists, k, [&](size_t i) { return weights[i]; }, text_of);
}

}  // namespace mn::vectors
