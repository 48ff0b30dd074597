// Terms numbered 0, 1, 2, ... in order of first insertion, with a FlatTable of (hash tag,
// id) slots, so that a per-token lookup touches two cache lines instead of a chain of nodes.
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

#include "flat_table.h"

namespace mn {

// The terms a table of term ids reads: term t is bytes[ends[t - 1], ends[t]) (ends[-1] = 0),
// and hashes[t] its hash when the owner keeps them (null: hashed again on growth).
struct TermStrings {
  const uint64_t* ends;
  const char* bytes;
  const uint64_t* hashes;

  std::string_view term(uint32_t id) const {
    size_t begin = id == 0 ? 0 : ends[id - 1];
    return {bytes + begin, ends[id] - begin};
  }
};

// (hash tag, id) slots over TermStrings.
struct TermSlotPolicy : TaggedIdSlots {
  using Store = TermStrings;
  static constexpr size_t kMinCapacity = 64;
  static bool matches(const TermStrings& terms, TaggedId slot, std::string_view term, uint64_t hash) {
    return slot.tag == hash_tag(hash) && same_bytes(terms.term(slot.id), term);
  }
  static uint64_t hash_of(const TermStrings& terms, TaggedId slot) {
    return terms.hashes ? terms.hashes[slot.id] : hash_bytes(terms.term(slot.id));
  }
};

using TermSlots = FlatTable<TermSlotPolicy>;

class TermTable {
 public:
  static uint64_t hash(std::string_view term) { return hash_bytes(term); }

  size_t size() const { return ends_.size(); }
  std::string_view term(uint32_t id) const { return strings().term(id); }
  uint64_t hash_of(uint32_t id) const { return hashes_[id]; }
  const std::string& bytes() const { return bytes_; }
  const std::vector<uint64_t>& ends() const { return ends_; }

  // The id of `term` (whose hash is `h`), adding it when absent; `added` tells which.
  [[gnu::always_inline]] uint32_t intern(std::string_view term, uint64_t h, bool& added) {
    auto [slot, found] = slots_.locate(strings(), term, h);
    added = !found;
    if (found) return slot->id;
    auto id = static_cast<uint32_t>(size());
    slots_.occupy(slot, {hash_tag(h), id});
    bytes_.append(term);
    ends_.push_back(bytes_.size());
    hashes_.push_back(h);
    return id;
  }

  std::optional<uint32_t> find(std::string_view term) const {
    const TaggedId* slot = slots_.find(strings(), term, hash(term));
    if (!slot) return std::nullopt;
    return slot->id;
  }

  void reserve(size_t terms, size_t bytes) {
    bytes_.reserve(bytes);
    ends_.reserve(terms);
    hashes_.reserve(terms);
    slots_.reserve(strings(), terms);
  }

  // The slots, for a `TermIndex` over the same terms; this table keeps its strings but
  // can no longer look them up.
  TermSlots release_slots() { return std::move(slots_); }

 private:
  TermStrings strings() const { return {ends_.data(), bytes_.data(), hashes_.data()}; }

  std::string bytes_;             // every term, back to back
  std::vector<uint64_t> ends_;    // by id: end of the term in bytes_
  std::vector<uint64_t> hashes_;  // by id
  TermSlots slots_;
};

class TermIndex {
 public:
  TermIndex() = default;

  // Over the terms [ends[t - 1], ends[t]) of `bytes` (ends[-1] = 0), numbered by t.
  // Returns the id of the first term that repeats an earlier one, if any; the index is
  // then unusable.
  std::optional<uint32_t> build(std::span<const uint64_t> ends, const char* bytes) {
    size_ = ends.size();
    strings_ = {ends.data(), bytes, nullptr};
    slots_ = TermSlots(size_);
    for (uint32_t id = 0; id < size_; ++id) {
      std::string_view t = term(id);
      uint64_t h = hash_bytes(t);
      auto [slot, found] = slots_.locate(strings_, t, h);
      if (found) return id;
      slots_.occupy(slot, {hash_tag(h), id});
    }
    return std::nullopt;
  }

  // Over the same terms, in the same order, as the table whose slots these are.
  void adopt(std::span<const uint64_t> ends, const char* bytes, TermSlots slots) {
    size_ = ends.size();
    strings_ = {ends.data(), bytes, nullptr};
    slots_ = std::move(slots);
  }

  size_t size() const { return size_; }
  std::string_view term(uint32_t id) const { return strings_.term(id); }
  std::optional<uint32_t> find(std::string_view term) const {
    const TaggedId* slot = slots_.find(strings_, term, hash_bytes(term));
    if (!slot) return std::nullopt;
    return slot->id;
  }

 private:
  size_t size_ = 0;
  TermStrings strings_{nullptr, nullptr, nullptr};
  TermSlots slots_;
};

}  // namespace mn
