// SHA-256: the standard's test vectors on both compression functions, and the processor's
// instructions against the plain C++ path on random input of every length up to 4 KiB,
// on large inputs, and when the input arrives in pieces of random size.
#include "sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using mn::sha256::Digest;
using mn::sha256::Engine;
using mn::sha256::Hasher;

// Each byte becomes two lowercase hex digits, high nibble first, so byte 0xAB gives "ab" and a
// 32-byte digest gives the 64-character form the expected digests are written in.
std::string hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : d) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// Each byte keeps the low 8 bits of one 64-bit draw, so a fixed seed gives the same data and any
// failing length repeats from run to run.
std::string random_bytes(std::mt19937_64& rng, size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Vector {
  std::string message;
  const char* digest;
};

// FIPS 180-4 examples (one-block, two-block, the 896-bit message and one million 'a'),
// plus the empty message.
std::vector<Vector> standard_vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

class StandardVectors : public ::testing::TestWithParam<Engine> {};

// Every standard vector is checked on each engine the suite is instantiated with.
TEST_P(StandardVectors, MatchTheStandard) {
  for (const Vector& v : standard_vectors()) {
    EXPECT_EQ(hex(mn::sha256::digest(v.message, GetParam())), v.digest) << "length " << v.message.size();
  }
}

// The name generator gives the two instances the readable names "best" and "portable".
INSTANTIATE_TEST_SUITE_P(BothEngines, StandardVectors, ::testing::Values(Engine::kBest, Engine::kPortable),
                         [](const auto& info) { return info.param == Engine::kBest ? "best" : "portable"; });

TEST(Sha256, ReportsTheEngineInUse) {
  const std::string name = mn::sha256::best_engine_name();
  RecordProperty("engine", name);
  std::printf("best engine on this machine: %s\n", name.c_str());
  EXPECT_TRUE(name == "x86-sha" || name == "armv8-sha2" || name == "portable") << name;
}

TEST(Sha256, EnginesAgreeOnEveryLengthUpTo4KiB) {
  std::mt19937_64 rng(20240611);
  const std::string data = random_bytes(rng, 4096);
  // Lengths run from 0 to 4096 inclusive, so every position of the message's end within a 64-byte
  // block is met: 55 bytes still take their padding in one block, while 56 need a second.
  for (size_t length = 0; length <= data.size(); ++length) {
    std::string_view message(data.data(), length);
    ASSERT_EQ(hex(mn::sha256::digest(message, Engine::kBest)), hex(mn::sha256::digest(message, Engine::kPortable)))
        << "length " << length;
  }
}

TEST(Sha256, EnginesAgreeOnLargeInputs) {
  std::mt19937_64 rng(7);
  // Whole 64-byte blocks followed by tails of 0, 55 and 63 bytes: 55 is the longest tail whose
  // padding still fits, 63 forces one more block.
  for (size_t length : {size_t{1} << 20, (size_t{1} << 20) + 55, (size_t{16} << 20) + 63}) {
    const std::string data = random_bytes(rng, length);
    EXPECT_EQ(hex(mn::sha256::digest(data, Engine::kBest)), hex(mn::sha256::digest(data, Engine::kPortable)))
        << "length " << length;
  }
}

TEST(Sha256, PiecewiseUpdatesEqualOneUpdate) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 200; ++round) {
    const std::string data = random_bytes(rng, rng() % 3000);
    for (Engine engine : {Engine::kBest, Engine::kPortable}) {
      Hasher hasher(engine);
      size_t at = 0;
      while (at < data.size()) {
        // A piece may be empty, which leaves `at` unchanged for another draw. Pieces below and
        // above 64 bytes make partial blocks carry over between updates.
        size_t piece = std::min<size_t>(data.size() - at, rng() % 150);
        hasher.update(data.data() + at, piece);
        at += piece;
      }
      // Only the way the bytes arrive differs, since the one-call digest uses the same engine.
      ASSERT_EQ(hex(hasher.finish()), hex(mn::sha256::digest(data, engine))) << "length " << data.size();
    }
  }
}

}  // namespace
