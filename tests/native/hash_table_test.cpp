// The string hash, the flat table under its different policies, the constant-time id set,
// and the interners built on them.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flat_table.h"
#include "hash.h"
#include "tokenizer.h"

namespace {

using mn::FlatTable;
using mn::StringIndex;

// ---------------------------------------------------------------------------------------
// The hash

TEST(Multiply128, PortableProductAgreesWithTheNativeOne) {
  const uint64_t max = UINT64_MAX;
  // (2^64 - 1)^2 = 2^128 - 2^65 + 1.
  constexpr mn::Product128 square = mn::multiply_128_portable(UINT64_MAX, UINT64_MAX);
  static_assert(square.low == 1 && square.high == UINT64_MAX - 1);
  std::vector<std::pair<uint64_t, uint64_t>> cases = {{0, 0},
                                                      {0, max},
                                                      {1, max},
                                                      {max, max},
                                                      {0xFFFFFFFF, 0xFFFFFFFF},
                                                      {1ull << 32, 1ull << 32},
                                                      {1ull << 63, 2},
                                                      {0x00000001FFFFFFFF, 0xFFFFFFFF00000001}};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t a = rng(), b = rng();
    // Also sparse and lopsided words, where carries between the columns are rare.
    if (i % 3 == 1) a >>= rng() % 64;
    if (i % 5 == 2) b = ~(b >> (rng() % 64));
    cases.emplace_back(a, b);
  }
  for (auto [a, b] : cases) {
    mn::Product128 portable = mn::multiply_128_portable(a, b);
    ASSERT_EQ(portable.low, a * b) << a << " * " << b;
#if defined(__SIZEOF_INT128__)
    unsigned __int128 wide = static_cast<unsigned __int128>(a) * b;
    ASSERT_EQ(portable.high, static_cast<uint64_t>(wide >> 64)) << a << " * " << b;
    mn::Product128 native = mn::multiply_128(a, b);
    ASSERT_EQ(native.low, portable.low);
    ASSERT_EQ(native.high, portable.high);
#endif
  }
}

TEST(StringHash, DependsOnTheBytesAndTheSeedOnly) {
  std::string text = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+-*/";
  for (size_t n = 0; n <= 64; ++n) {
    std::string copy = text.substr(0, n);  // other memory, same bytes
    std::string_view original(text.data(), n);
    EXPECT_EQ(mn::hash_bytes(original), mn::hash_bytes(copy)) << n;
    if (n <= 16) {
      EXPECT_EQ(mn::hash_short(mn::short_key(copy.data(), n), n), mn::hash_bytes(original)) << n;
    }
    EXPECT_NE(mn::hash_bytes_seeded(original, 1), mn::hash_bytes_seeded(original, 3)) << n;
  }
  EXPECT_EQ(mn::internal::kStringHashSeed & 1, 1u);
}

TEST(StringHash, EveryLengthAndPrefixHashesApart) {
  std::mt19937_64 rng(11);
  std::string random_bytes(64, '\0');
  for (char& c : random_bytes) c = static_cast<char>(rng());
  for (char fill : {'\0', 'a', '\xff'}) {
    std::set<uint64_t> hashes, low_bits;
    std::string same(64, fill);
    for (size_t n = 0; n <= 64; ++n) {
      hashes.insert(mn::hash_bytes(std::string_view(same.data(), n)));
      hashes.insert(mn::hash_bytes(std::string_view(random_bytes.data(), n)));
    }
    EXPECT_EQ(hashes.size(), 2 * 65 - 1u) << "fill " << int(fill);  // the two empty prefixes agree
  }
}

// Each input bit flips each output bit about half the time, at every length and in the
// low bits that tables index by as much as in the high ones.
TEST(StringHash, SingleBitChangesAvalanche) {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> flips_per_output_bit(64, 0);
  uint64_t trials = 0, flipped_bits = 0;
  for (size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 48, 64, 100}) {
    for (uint64_t seed : {uint64_t{0x1234567}, uint64_t{0x9E3779B97F4A7C15}}) {
      std::string bytes(n, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      uint64_t base = mn::hash_bytes_seeded(bytes, seed);
      for (size_t bit = 0; bit < 8 * n; ++bit) {
        std::string changed = bytes;
        changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
        uint64_t diff = base ^ mn::hash_bytes_seeded(changed, seed);
        ASSERT_NE(diff, 0u) << "length " << n << " bit " << bit;
        flipped_bits += std::popcount(diff);
        for (int out = 0; out < 64; ++out) flips_per_output_bit[out] += (diff >> out) & 1;
        ++trials;
      }
    }
  }
  double mean = static_cast<double>(flipped_bits) / static_cast<double>(trials);
  EXPECT_GT(mean, 31.0);
  EXPECT_LT(mean, 33.0);
  for (int out = 0; out < 64; ++out) {
    double rate = static_cast<double>(flips_per_output_bit[out]) / static_cast<double>(trials);
    EXPECT_GT(rate, 0.45) << "output bit " << out;
    EXPECT_LT(rate, 0.55) << "output bit " << out;
  }
}

// ---------------------------------------------------------------------------------------
// StringIndex: the table with ids into a caller-kept key list

TEST(StringIndex, NumbersKeysInFirstInsertionOrderThroughGrowth) {
  std::vector<std::string> keys;
  for (int i = 0; i < 50000; ++i) keys.push_back("key" + std::to_string(i * 7919 % 100003));
  keys.push_back("");
  keys.push_back(std::string(40, 'z'));
  StringIndex index;
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(index.find_or_add(keys[i]), i);
  EXPECT_EQ(index.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string copy = keys[i];
    ASSERT_EQ(index.find_or_add(copy), i);
    ASSERT_EQ(index.find(copy), std::optional<uint32_t>(static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(index.size(), keys.size());
  std::vector<std::string> absent_keys = {
      "key", "key100003", "zz", std::string(41, 'z'), std::string(39, 'z'), std::string(1, '\0')};
  for (const std::string& absent : absent_keys) {
    EXPECT_EQ(index.find(absent), std::nullopt) << absent;
  }
}

// Keys that differ in one late byte, by length alone, or in bytes that the overlapping
// short-key loads read twice.
TEST(StringIndex, TellsApartKeysThatShareTheirTag) {
  std::vector<std::string> keys;
  for (size_t n = 0; n <= 40; ++n) {
    keys.push_back(std::string(n, 'a'));
    if (n > 0) keys.push_back(std::string(n - 1, 'a') + 'b');
  }
  keys.push_back(std::string("ab\0", 3));
  keys.push_back(std::string("a\0b", 3));
  StringIndex index;
  // One hash for every key: the tag never settles a lookup and the bytes must.
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(index.find_or_add(keys[i], 42), i) << keys[i];
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(index.find_or_add(keys[i], 42), i) << keys[i];
  EXPECT_EQ(index.size(), keys.size());
}

// ---------------------------------------------------------------------------------------
// Policies of other shapes

// Integers held in the slots, under a hash that sends them to a handful of homes.
struct CollidingIntegers {
  struct Slot {
    uint64_t key;
    uint64_t value;  // 0: free
  };
  using Store = mn::NoStore;
  static constexpr Slot kFree{0, 0};
  static constexpr size_t kMinCapacity = 4;
  static uint64_t bad_hash(uint64_t key) { return key % 3; }
  static bool is_free(const Slot& slot) { return slot.value == 0; }
  static bool matches(mn::NoStore, const Slot& slot, uint64_t key, uint64_t) { return slot.key == key; }
  static uint64_t hash_of(mn::NoStore, const Slot& slot) { return bad_hash(slot.key); }
};

TEST(FlatTable, ForcedCollisionsThroughGrowth) {
  FlatTable<CollidingIntegers> table;
  EXPECT_EQ(table.find(uint64_t{5}, CollidingIntegers::bad_hash(5)), nullptr);  // no slots yet
  for (uint64_t key = 0; key < 3000; key += 2) {
    auto [slot, found] = table.locate(key, CollidingIntegers::bad_hash(key));
    ASSERT_FALSE(found) << key;
    table.occupy(slot, {key, key + 1});
    ASSERT_LE(table.size() * 2, table.capacity());
  }
  EXPECT_EQ(table.size(), 1500u);
  for (uint64_t key = 0; key < 3200; ++key) {
    const CollidingIntegers::Slot* slot = table.find(key, CollidingIntegers::bad_hash(key));
    if (key % 2 == 0 && key < 3000) {
      ASSERT_NE(slot, nullptr) << key;
      EXPECT_EQ(slot->value, key + 1);
    } else {
      EXPECT_EQ(slot, nullptr) << key;
    }
  }
  // A free slot that locate() offered and nobody filled changes nothing.
  auto offered = table.locate(uint64_t{7}, CollidingIntegers::bad_hash(7));
  EXPECT_FALSE(offered.found);
  EXPECT_EQ(table.find(uint64_t{7}, CollidingIntegers::bad_hash(7)), nullptr);
  table.release();
  EXPECT_EQ(table.capacity(), 0u);
  EXPECT_EQ(table.find(uint64_t{0}, 0), nullptr);
  auto again = table.locate(uint64_t{0}, 0);
  EXPECT_FALSE(again.found);
}

TEST(FlatTable, ReserveAndMoveKeepEveryKey) {
  FlatTable<CollidingIntegers> table;
  table.reserve({}, 100);
  size_t reserved = table.capacity();
  EXPECT_GE(reserved, 200u);  // at most half full
  for (uint64_t key = 1; key <= 100; ++key) {
    auto [slot, found] = table.locate(key, CollidingIntegers::bad_hash(key));
    table.occupy(slot, {key, key});
  }
  EXPECT_EQ(table.capacity(), reserved);  // no growth before the reserved count
  FlatTable<CollidingIntegers> moved = std::move(table);
  EXPECT_EQ(moved.size(), 100u);
  for (uint64_t key = 1; key <= 100; ++key) ASSERT_NE(moved.find(key, CollidingIntegers::bad_hash(key)), nullptr);
  // The table moved from is empty and takes keys again.
  EXPECT_EQ(table.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(table.find(uint64_t{1}, CollidingIntegers::bad_hash(1)), nullptr);
  auto [slot, found] = table.locate(uint64_t{1}, CollidingIntegers::bad_hash(1));
  EXPECT_FALSE(found);
  table.occupy(slot, {1, 1});
  EXPECT_NE(table.find(uint64_t{1}, CollidingIntegers::bad_hash(1)), nullptr);
}

// An address cache: keys are the addresses themselves, hashed by hash_pointer.
struct AddressIds {
  struct Slot {
    const void* address;
    uint32_t id;
  };
  using Store = mn::NoStore;
  static constexpr Slot kFree{nullptr, 0};
  static constexpr size_t kMinCapacity = 1024;
  static bool is_free(const Slot& slot) { return slot.address == nullptr; }
  static bool matches(mn::NoStore, const Slot& slot, const void* address, uint64_t) { return slot.address == address; }
  static uint64_t hash_of(mn::NoStore, const Slot& slot) { return mn::hash_pointer(slot.address); }
};

TEST(FlatTable, AddressKeys) {
  std::vector<uint64_t> objects(20000);  // consecutive, equally aligned addresses
  FlatTable<AddressIds> table(100);
  EXPECT_EQ(table.capacity(), 1024u);
  for (uint32_t i = 0; i < objects.size(); i += 2) {
    auto [slot, found] = table.locate(&objects[i], mn::hash_pointer(&objects[i]));
    ASSERT_FALSE(found);
    table.occupy(slot, {&objects[i], i});
  }
  for (uint32_t i = 0; i < objects.size(); ++i) {
    const AddressIds::Slot* slot = table.find(&objects[i], mn::hash_pointer(&objects[i]));
    if (i % 2 == 0) {
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(slot->id, i);
    } else {
      EXPECT_EQ(slot, nullptr);
    }
  }
}

// Keys in the slots, emptied by moving to the next generation. An 8-bit stamp wraps after
// 255 clears: the slots stamped before then must not count as occupied again.
struct StampedWords {
  struct Slot {
    uint64_t hash;
    const char* data;
    size_t size;
    uint8_t stamp;
  };
  using Store = mn::NoStore;
  static constexpr Slot kFree{0, nullptr, 0, 0};
  static constexpr bool kStamped = true;
  static bool matches(mn::NoStore, const Slot& slot, std::string_view word, uint64_t hash) {
    return slot.hash == hash && std::string_view(slot.data, slot.size) == word;
  }
  static uint64_t hash_of(mn::NoStore, const Slot& slot) { return slot.hash; }
};

TEST(FlatTable, StampedTableEmptiesInConstantTimeAcrossTheWrap) {
  std::vector<std::string> words;
  for (int i = 0; i < 1200; ++i) words.push_back('w' + std::to_string(i));
  FlatTable<StampedWords> table;
  auto insert = [&](const std::string& w) {
    auto [slot, found] = table.locate(w, mn::hash_bytes(w));
    if (!found) table.occupy(slot, {mn::hash_bytes(w), w.data(), w.size(), 0});
    return !found;
  };
  auto contains = [&](const std::string& w) { return table.find(w, mn::hash_bytes(w)) != nullptr; };
  for (size_t round = 0; round < 600; ++round) {
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    // Round r holds words r .. r + 1 (and, in some rounds, enough to grow the table).
    size_t count = round % 97 == 0 ? 300 : 2;
    for (size_t i = round; i < round + count; ++i) ASSERT_TRUE(insert(words[i]));
    ASSERT_FALSE(insert(words[round]));
    ASSERT_EQ(table.size(), count);
    for (size_t i = 0; i < round + count + 3; ++i) {
      ASSERT_EQ(contains(words[i]), i >= round && i < round + count) << "round " << round << " word " << i;
    }
  }
}

TEST(IdMarks, EmptiesInConstantTimeAcrossTheWrap) {
  mn::BasicIdMarks<uint8_t> marks;
  EXPECT_FALSE(marks.contains(0));
  for (size_t round = 0; round < 700; ++round) {
    marks.clear();
    EXPECT_TRUE(marks.insert(round));
    EXPECT_FALSE(marks.insert(round));
    for (size_t id = 0; id < 710; ++id) ASSERT_EQ(marks.contains(id), id == round) << "round " << round;
  }
}

// ---------------------------------------------------------------------------------------
// The tokenizer's vocabulary: short words by their two words, long ones by their bytes

TEST(Vocabulary, NumbersWordsInOrderAndKeepsTheirBytes) {
  std::vector<std::string> words;
  for (size_t n = 1; n <= 40; ++n) {
    for (char c : {'a', 'q'}) words.push_back(std::string(n, c));
    // Same length and same first 16 bytes, different tail.
    if (n > 16) words.push_back(std::string(n - 1, 'a') + 'b');
  }
  for (int i = 0; i < 30000; ++i) words.push_back("token" + std::to_string(i));
  mn::tokenizer::Vocabulary vocabulary(4);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    uint32_t id =
        i % 2 && w.size() <= 16 ? vocabulary.add_short(mn::short_key(w.data(), w.size()), w.size()) : vocabulary.add(w);
    ASSERT_EQ(id, i) << w;
  }
  ASSERT_EQ(vocabulary.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    ASSERT_EQ(vocabulary.word(i), words[i]);
    ASSERT_EQ(vocabulary.add(words[i]), i);
    if (words[i].size() <= 16) {
      ASSERT_EQ(vocabulary.add_short(mn::short_key(words[i].data(), words[i].size()), words[i].size()), i);
    }
  }
  EXPECT_EQ(vocabulary.size(), words.size());
}

}  // namespace
