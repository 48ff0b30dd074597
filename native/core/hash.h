// The string hash of every native table: 64 bits, randomly seeded once per process, built
// from 64 x 64 -> 128-bit multiplications whose two halves are folded together.
//
// The keys on the hot paths (tokens, document IDs, module paths, node names) are short.
// A key of up to 16 bytes is read as two words with overlapping loads (its `ShortKey`),
// and callers that already hold those words - the tokenizer builds them while lowercasing
// - hash and compare through them without touching the bytes again. No library hash takes
// its input that way, which is why this one is written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

namespace mn {

// The full product of two 64-bit words.
struct Product128 {
  uint64_t low, high;
};

// The product from four 32 x 32-bit multiplications, for compilers without a 128-bit
// integer type; the native path is checked against it.
constexpr Product128 multiply_128_portable(uint64_t a, uint64_t b) {
  uint64_t a_low = a & 0xFFFFFFFFu, a_high = a >> 32, b_low = b & 0xFFFFFFFFu, b_high = b >> 32;
  uint64_t low_low = a_low * b_low, low_high = a_low * b_high, high_low = a_high * b_low;
  uint64_t high_high = a_high * b_high;
  // At most 3 * (2^32 - 1): the middle column cannot overflow.
  uint64_t middle = (low_low >> 32) + (low_high & 0xFFFFFFFFu) + (high_low & 0xFFFFFFFFu);
  return {(middle << 32) | (low_low & 0xFFFFFFFFu), high_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32)};
}

inline Product128 multiply_128(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return {static_cast<uint64_t>(product), static_cast<uint64_t>(product >> 64)};
#else
  return multiply_128_portable(a, b);
#endif
}

// The two halves of the product folded together: every input bit reaches the middle of
// the result.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) {
  Product128 product = multiply_128(a, b);
  return product.low ^ product.high;
}

namespace internal {

// Chosen once per process, so that which keys collide cannot be planned from outside.
inline const uint64_t kStringHashSeed = [] {
  std::random_device device;
  return (uint64_t{device()} << 32 | device()) | 1;
}();

inline constexpr uint64_t kHashK0 = 0xa0761d6478bd642full, kHashK1 = 0xe7037ed1a0b428dbull,
                          kHashK2 = 0x8ebc6af09c88c6e3ull;

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace internal

// Keys of up to 16 bytes are read as two words, with overlapping loads: the pair and the
// length identify the bytes.
struct ShortKey {
  uint64_t a, b;
  bool operator==(const ShortKey&) const = default;
};

inline ShortKey short_key(const char* p, size_t n) {
  using internal::load32, internal::load64;
  if (n >= 8) return {load64(p), load64(p + n - 8)};
  if (n >= 4) return {load32(p), load32(p + n - 4)};
  if (n > 0) {
    return {uint64_t{static_cast<unsigned char>(p[0])} << 16 | uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8 |
                static_cast<unsigned char>(p[n - 1]),
            0};
  }
  return {0, 0};
}

namespace internal {

inline uint64_t finish_hash(ShortKey key, size_t n, uint64_t seed) {
  return fold_multiply(kHashK0 ^ n, fold_multiply(key.a ^ kHashK1 ^ seed, key.b ^ kHashK2 ^ seed));
}

// The length enters the seed as well as the last step, so that keys that differ only in
// length (and hence in which bytes overlap) part early.
inline uint64_t length_seed(size_t n, uint64_t seed) { return seed ^ (n * kHashK2); }

}  // namespace internal

// The hash of a key of at most 16 bytes, from its two words, under `seed`.
inline uint64_t hash_short_seeded(ShortKey key, size_t n, uint64_t seed) {
  return internal::finish_hash(key, n, internal::length_seed(n, seed));
}

// The hash of a byte string under `seed`: 16 bytes per multiplication, the last 16 bytes
// (overlapping what came before) into the final step.
inline uint64_t hash_bytes_seeded(std::string_view s, uint64_t seed) {
  using namespace internal;
  const char* p = s.data();
  size_t n = s.size();
  if (n <= 16) return hash_short_seeded(short_key(p, n), n, seed);
  uint64_t state = length_seed(n, seed);
  size_t i = n;
  while (i > 16) {
    state = fold_multiply(load64(p) ^ kHashK1 ^ state, load64(p + 8) ^ kHashK0 ^ state);
    p += 16;
    i -= 16;
  }
  return finish_hash(short_key(p + i - 16, 16), n, state);
}

// The same under the process's seed: what every table uses.
inline uint64_t hash_short(ShortKey key, size_t n) { return hash_short_seeded(key, n, internal::kStringHashSeed); }
inline uint64_t hash_bytes(std::string_view s) { return hash_bytes_seeded(s, internal::kStringHashSeed); }

// Equality of two byte strings, with short keys compared without a library call.
inline bool same_bytes(std::string_view x, std::string_view y) {
  size_t n = x.size();
  if (n != y.size()) return false;
  if (n <= 16) return short_key(x.data(), n) == short_key(y.data(), n);
  return std::memcmp(x.data(), y.data(), n) == 0;
}

// The hash of an address: allocation alignment leaves the low bits constant, so the
// product's halves are folded to bring the varying bits down to where tables index.
inline uint64_t hash_pointer(const void* p) {
  return fold_multiply(reinterpret_cast<uintptr_t>(p), 0x9E3779B97F4A7C15ull);
}

}  // namespace mn
