// The string hash's 128-bit fold: the product of 32-bit halves, which compilers without a
// 128-bit type use, against the 128-bit product.
#include "hash_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace {

using mn::internal::fold_multiply;
using mn::internal::fold_multiply_portable;

TEST(FoldMultiply, PortableProductEqualsTheWideOne) {
  const uint64_t edges[] = {0, 1, 2, 0xFFFFFFFF, 0x100000000, 0x8000000000000000, UINT64_MAX, UINT64_MAX - 1};
  for (uint64_t a : edges) {
    for (uint64_t b : edges) EXPECT_EQ(fold_multiply_portable(a, b), fold_multiply(a, b)) << a << " * " << b;
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 1000000; ++i) {
    uint64_t a = rng(), b = rng();
    ASSERT_EQ(fold_multiply_portable(a, b), fold_multiply(a, b)) << a << " * " << b;
  }
}

}  // namespace
