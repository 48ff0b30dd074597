// The one open-addressing hash table of the native code, a set of dense ids that empties
// in constant time, and the common string interner built on the table.
//
// FlatTable keeps its slots in one power-of-two array and probes linearly from the low
// bits of the key's hash. What a slot holds and how a key is recognised belong to a small
// policy, so each use keeps the layout that makes it fast: the id of a key whose bytes
// live in the owner's arena, with the high half of the hash as a tag that settles most
// mismatches without reading the key; a key held in the slot itself; an address.
//
//   struct Policy {
//     using Slot = ...;   // trivially copyable
//     using Store = ...;  // what equality and growth read besides the slot: the owner's
//                         // arena or id -> key table; NoStore when the slot says it all
//     static constexpr Slot kFree = ...;
//     static bool is_free(const Slot&);  // not for stamped tables
//     // For each key type the table is asked about; `hash` is the key's:
//     static bool matches(const Store&, const Slot&, const Key&, uint64_t hash);
//     // The hash of an occupied slot's key, to place it again when the table grows:
//     static uint64_t hash_of(const Store&, const Slot&);
//     // Optional:
//     static constexpr size_t kMinCapacity = 16;     // slots of the first allocation
//     static constexpr size_t kMaxLoadPercent = 50;  // grows rather than fill beyond this
//     static constexpr bool kStamped = true;         // Slot has an unsigned `stamp`
//     using Allocator = ...;                         // of Slot; std::allocator else
//   };
//
// A stamped table empties in constant time: a slot is occupied only while its stamp equals
// the table's generation, and clear() moves on to the next generation (kFree's stamp must
// be 0). The store is handed to every call instead of being kept in the table, so that the
// owner, which is usually the store itself, can be moved. Keys are never removed: no use
// needs it, and without tombstones every probe ends at the first free slot.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "hash.h"

namespace mn {

// The store of a policy whose slots hold everything a lookup reads.
struct NoStore {};

namespace internal {

template <class P>
constexpr size_t min_capacity() {
  if constexpr (requires { P::kMinCapacity; }) {
    return P::kMinCapacity;
  } else {
    return 16;
  }
}
template <class P>
constexpr size_t max_load_percent() {
  if constexpr (requires { P::kMaxLoadPercent; }) {
    return P::kMaxLoadPercent;
  } else {
    return 50;
  }
}
template <class P>
constexpr bool stamped() {
  if constexpr (requires { P::kStamped; }) {
    return P::kStamped;
  } else {
    return false;
  }
}

template <class P>
struct AllocatorOf {
  using type = std::allocator<typename P::Slot>;
};
template <class P>
requires requires { typename P::Allocator; }
struct AllocatorOf<P> {
  using type = typename P::Allocator;
};

template <class Slot, bool Stamped>
struct StampOf {
  using type = uint32_t;  // unused
};
template <class Slot>
struct StampOf<Slot, true> {
  using type = decltype(Slot::stamp);
};

}  // namespace internal

template <class Policy>
class FlatTable {
 public:
  using Slot = typename Policy::Slot;
  using Store = typename Policy::Store;
  static constexpr size_t kMinCapacity = internal::min_capacity<Policy>();
  static constexpr size_t kMaxLoadPercent = internal::max_load_percent<Policy>();
  static constexpr bool kStamped = internal::stamped<Policy>();
  using Stamp = typename internal::StampOf<Slot, kStamped>::type;
  using Slots = std::vector<Slot, typename internal::AllocatorOf<Policy>::type>;

  static_assert(std::is_trivially_copyable_v<Slot>);
  static_assert(std::has_single_bit(kMinCapacity) && kMinCapacity >= 2);
  static_assert(kMaxLoadPercent > 0 && kMaxLoadPercent < 100, "a probe needs a free slot to end at");
  static_assert(!kStamped || std::is_unsigned_v<Stamp>);

  // No slots until the first insertion.
  FlatTable() = default;
  // Room for `expected` keys before the first growth.
  explicit FlatTable(size_t expected) { allocate(capacity_for(expected)); }
  FlatTable(const FlatTable&) = default;
  FlatTable& operator=(const FlatTable&) = default;
  // A table moved from is empty, as if released.
  FlatTable(FlatTable&& other) noexcept { *this = std::move(other); }
  FlatTable& operator=(FlatTable&& other) noexcept {
    if (this != &other) {
      slots_ = std::exchange(other.slots_, {});
      mask_ = std::exchange(other.mask_, 0);
      size_ = std::exchange(other.size_, 0);
      grow_at_ = std::exchange(other.grow_at_, 0);
      generation_ = std::exchange(other.generation_, 1);
    }
    return *this;
  }

  size_t size() const { return size_; }
  size_t capacity() const { return slots_.size(); }

  // The slot holding `key`, or null.
  template <class Key>
  const Slot* find(const Store& store, const Key& key, uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (is_free(slot)) return nullptr;
      if (Policy::matches(store, slot, key, hash)) return &slot;
    }
  }

  struct Located {
    Slot* slot;
    bool found;  // else `slot` is the free slot where the key belongs
  };

  // The slot holding `key`, or the free slot for it: the caller either fills that with
  // occupy() before anything else changes the table, or leaves it free.
  template <class Key>
  [[gnu::always_inline]] Located locate(const Store& store, const Key& key, uint64_t hash) {
    if (size_ >= grow_at_) grow(store);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (is_free(slot)) return {&slot, false};
      if (Policy::matches(store, slot, key, hash)) return {&slot, true};
    }
  }

  void occupy(Slot* free_slot, const Slot& value) {
    *free_slot = value;
    if constexpr (kStamped) free_slot->stamp = generation_;
    ++size_;
  }

  // The same for tables whose slots hold the whole key.
  template <class Key>
  requires std::is_same_v<Store, NoStore>
  const Slot* find(const Key& key, uint64_t hash) const { return find(NoStore{}, key, hash); }
  template <class Key>
  requires std::is_same_v<Store, NoStore>
  [[gnu::always_inline]] Located locate(const Key& key, uint64_t hash) { return locate(NoStore{}, key, hash); }

  // Room for `expected` keys in all before the next growth.
  void reserve(const Store& store, size_t expected) {
    size_t capacity = capacity_for(expected);
    if (capacity > slots_.size()) rehash(store, capacity);
  }

  // A hint that a key of hash `hash` is about to be looked up.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask_]);
  }

  // Empties the table, keeping its slots; in constant time when stamped.
  void clear() {
    size_ = 0;
    if constexpr (kStamped) {
      if (++generation_ != 0) return;
      generation_ = 1;  // every stamp ever written is older; wipe them all once
    }
    std::fill(slots_.begin(), slots_.end(), Policy::kFree);
  }

  // Empties the table and gives its slots back.
  void release() {
    slots_ = Slots();
    mask_ = 0;
    size_ = 0;
    grow_at_ = 0;
  }

 private:
  bool is_free(const Slot& slot) const {
    if constexpr (kStamped) {
      return slot.stamp != generation_;
    } else {
      return Policy::is_free(slot);
    }
  }

  static size_t load_limit(size_t capacity) { return capacity * kMaxLoadPercent / 100; }

  static size_t capacity_for(size_t expected) {
    size_t capacity = kMinCapacity;
    while (load_limit(capacity) < expected) capacity <<= 1;
    return capacity;
  }

  void allocate(size_t capacity) {
    slots_.assign(capacity, Policy::kFree);
    mask_ = capacity - 1;
    grow_at_ = load_limit(capacity);
  }

  [[gnu::noinline]] void grow(const Store& store) { rehash(store, std::max(slots_.size() * 2, kMinCapacity)); }

  void rehash(const Store& store, size_t capacity) {
    Slots old = std::move(slots_);
    allocate(capacity);
    for (const Slot& slot : old) {
      if (is_free(slot)) continue;
      size_t i = Policy::hash_of(store, slot) & mask_;
      while (!is_free(slots_[i])) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  Slots slots_;
  size_t mask_ = 0;
  size_t size_ = 0;     // occupied slots
  size_t grow_at_ = 0;  // the size at which the next insertion first grows the table
  Stamp generation_ = 1;
};

// The slot of a table that numbers its keys: the key's id and the high half of its hash.
struct TaggedId {
  uint32_t tag;
  uint32_t id;
};

inline constexpr uint32_t kNoId = UINT32_MAX;

inline uint32_t hash_tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

// The slot half of a policy over TaggedId slots; the policy adds matches() and hash_of().
struct TaggedIdSlots {
  using Slot = TaggedId;
  static constexpr Slot kFree{0, kNoId};
  static bool is_free(TaggedId slot) { return slot.id == kNoId; }
};

// A set of dense ids 0, 1, 2, ... that empties in constant time: an id is a member while
// its mark equals the current generation.
template <class Mark>
class BasicIdMarks {
 public:
  static_assert(std::is_unsigned_v<Mark>);

  void clear() {
    if (++generation_ != 0) return;
    std::fill(marks_.begin(), marks_.end(), Mark{0});
    generation_ = 1;
  }
  // Adds `id`; false if it was a member already.
  bool insert(size_t id) {
    if (id >= marks_.size()) marks_.resize(id + 1, Mark{0});
    if (marks_[id] == generation_) return false;
    marks_[id] = generation_;
    return true;
  }
  bool contains(size_t id) const { return id < marks_.size() && marks_[id] == generation_; }

 private:
  std::vector<Mark> marks_;
  Mark generation_ = 1;
};

using IdMarks = BasicIdMarks<uint32_t>;

// Numbers distinct strings 0, 1, 2, ... in order of first insertion, over views whose bytes
// the caller keeps alive. Each key's full hash is kept, so growing never rereads a key.
class StringIndex {
 public:
  // Ids are 32-bit and kNoId marks a free slot.
  static constexpr size_t kMaxKeys = kNoId;

  StringIndex() = default;
  // Room for `expected` keys before the first growth.
  explicit StringIndex(size_t expected) : table_(expected) {}

  size_t size() const { return keys_.size(); }

  // The id of `key`, adding it if new; std::bad_alloc once kMaxKeys are taken.
  uint32_t find_or_add(std::string_view key) { return find_or_add(key, hash_bytes(key)); }
  uint32_t find_or_add(std::string_view key, uint64_t hash) {
    auto [slot, found] = table_.locate(*this, key, hash);
    if (found) return slot->id;
    if (keys_.size() >= kMaxKeys) throw std::bad_alloc();
    auto id = static_cast<uint32_t>(keys_.size());
    hashes_.push_back(hash);
    keys_.push_back(key);
    table_.occupy(slot, {hash_tag(hash), id});
    return id;
  }

  std::optional<uint32_t> find(std::string_view key) const {
    const TaggedId* slot = table_.find(*this, key, hash_bytes(key));
    if (!slot) return std::nullopt;
    return slot->id;
  }

 private:
  struct Policy : TaggedIdSlots {
    using Store = StringIndex;
    static bool matches(const StringIndex& index, TaggedId slot, std::string_view key, uint64_t hash) {
      return slot.tag == hash_tag(hash) && same_bytes(index.keys_[slot.id], key);
    }
    static uint64_t hash_of(const StringIndex& index, TaggedId slot) { return index.hashes_[slot.id]; }
  };

  std::vector<std::string_view> keys_;
  std::vector<uint64_t> hashes_;
  FlatTable<Policy> table_;
};

}  // namespace mn
