// Terms numbered 0, 1, 2, ... in order of first insertion, with a flat open-addressing
// table of (id, hash tag) slots, so that a per-token lookup touches two cache lines
// instead of a chain of nodes.
//
// `TermTable` owns its strings and grows; it serves indexing and corpus statistics.
// `TermIndex` is the frozen lookup of an index over strings stored elsewhere (the index's
// own buffer, which may be a file read from disk); it is built by hashing every term, or
// by taking over the slots of the `TermTable` that numbered those same terms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hash_map.h"

namespace mn {

namespace term_slots {

struct Slot {
  uint32_t id;
  uint32_t tag;  // high bits of the hash, to skip most string comparisons
};
inline constexpr uint32_t kEmpty = UINT32_MAX;

inline uint64_t hash(std::string_view term) { return hash_bytes(term); }
inline uint32_t tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

// The slot holding a term equal to `term` (hash `h`), or the empty slot where it would go.
template <class TermOf>
Slot* probe(std::vector<Slot>& slots, std::string_view term, uint64_t h, TermOf&& term_of) {
  size_t mask = slots.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& slot = slots[i];
    if (slot.id == kEmpty || (slot.tag == tag(h) && same_bytes(term_of(slot.id), term))) return &slot;
  }
}

template <class TermOf>
std::optional<uint32_t> find(const std::vector<Slot>& slots, std::string_view term, TermOf&& term_of) {
  if (slots.empty()) return std::nullopt;
  const Slot* slot = probe(const_cast<std::vector<Slot>&>(slots), term, hash(term), term_of);
  if (slot->id == kEmpty) return std::nullopt;
  return slot->id;
}

// A slot array at most half full for `count` terms.
inline std::vector<Slot> empty_slots(size_t count) {
  size_t capacity = 64;
  while (capacity < count * 2) capacity <<= 1;
  return std::vector<Slot>(capacity, Slot{kEmpty, 0});
}

}  // namespace term_slots

class TermTable {
 public:
  static uint64_t hash(std::string_view term) { return term_slots::hash(term); }

  size_t size() const { return ends_.size(); }
  std::string_view term(uint32_t id) const {
    size_t begin = id == 0 ? 0 : ends_[id - 1];
    return {bytes_.data() + begin, ends_[id] - begin};
  }
  uint64_t hash_of(uint32_t id) const { return hashes_[id]; }
  const std::string& bytes() const { return bytes_; }
  const std::vector<uint64_t>& ends() const { return ends_; }

  // The id of `term` (whose hash is `h`), adding it when absent; `added` tells which.
  // The hot loop of indexing: written out rather than through `probe`.
  uint32_t intern(std::string_view term, uint64_t h, bool& added) {
    if ((size() + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    const uint32_t t = term_slots::tag(h);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      term_slots::Slot& slot = slots_[i];
      if (slot.id == term_slots::kEmpty) {
        slot = {static_cast<uint32_t>(size()), t};
        bytes_.append(term);
        ends_.push_back(bytes_.size());
        hashes_.push_back(h);
        added = true;
        return slot.id;
      }
      if (slot.tag == t && same_bytes(this->term(slot.id), term)) {
        added = false;
        return slot.id;
      }
    }
  }

  std::optional<uint32_t> find(std::string_view term) const {
    return term_slots::find(slots_, term, [&](uint32_t id) { return this->term(id); });
  }

  void reserve(size_t terms, size_t bytes) {
    bytes_.reserve(bytes);
    ends_.reserve(terms);
    hashes_.reserve(terms);
    if (slots_.size() < terms * 2) rehash(term_slots::empty_slots(terms));
  }

  // The slot array, for a `TermIndex` over the same terms; this table keeps its strings
  // but can no longer look them up.
  std::vector<term_slots::Slot> release_slots() { return std::move(slots_); }

 private:
  void grow() { rehash(term_slots::empty_slots(size() + 1)); }
  void rehash(std::vector<term_slots::Slot> slots) {
    size_t mask = slots.size() - 1;
    for (uint32_t id = 0; id < size(); ++id) {
      size_t i = hashes_[id] & mask;
      while (slots[i].id != term_slots::kEmpty) i = (i + 1) & mask;
      slots[i] = {id, term_slots::tag(hashes_[id])};
    }
    slots_ = std::move(slots);
  }

  std::string bytes_;                    // every term, back to back
  std::vector<uint64_t> ends_;           // by id: end of the term in bytes_
  std::vector<uint64_t> hashes_;         // by id
  std::vector<term_slots::Slot> slots_;  // size a power of two, at most half full
};

class TermIndex {
 public:
  TermIndex() = default;

  // Over the terms [ends[t - 1], ends[t]) of `bytes` (ends[-1] = 0), numbered by t.
  // Returns the id of the first term that repeats an earlier one, if any; the index is
  // then unusable.
  std::optional<uint32_t> build(std::span<const uint64_t> ends, const char* bytes) {
    ends_ = ends;
    bytes_ = bytes;
    slots_ = term_slots::empty_slots(ends.size());
    for (uint32_t id = 0; id < ends.size(); ++id) {
      std::string_view t = term(id);
      uint64_t h = term_slots::hash(t);
      term_slots::Slot* slot = term_slots::probe(slots_, t, h, [&](uint32_t other) { return term(other); });
      if (slot->id != term_slots::kEmpty) return id;
      *slot = {id, term_slots::tag(h)};
    }
    return std::nullopt;
  }

  // Over the same terms, in the same order, as the table whose slots these are.
  void adopt(std::span<const uint64_t> ends, const char* bytes, std::vector<term_slots::Slot> slots) {
    ends_ = ends;
    bytes_ = bytes;
    slots_ = std::move(slots);
  }

  size_t size() const { return ends_.size(); }
  std::string_view term(uint32_t id) const {
    size_t begin = id == 0 ? 0 : ends_[id - 1];
    return {bytes_ + begin, ends_[id] - begin};
  }
  std::optional<uint32_t> find(std::string_view term) const {
    return term_slots::find(slots_, term, [&](uint32_t id) { return this->term(id); });
  }

 private:
  std::span<const uint64_t> ends_;
  const char* bytes_ = nullptr;
  std::vector<term_slots::Slot> slots_;
};

}  // namespace mn
