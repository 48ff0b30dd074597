// SHA-256 as published in FIPS 180-4, for the content hash.
//
// Two compression functions stand behind one interface: a portable one in plain C++, and
// the processor's own SHA instructions where it has them (x86 SHA extensions, detected at
// run time; ARMv8 cryptography extensions, where the compiler targets them). Both give
// the same digest; `Engine::kPortable` forces the plain one so that tests can compare.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mn::sha256 {

using Digest = std::array<uint8_t, 32>;

enum class Engine {
  kBest,      // the processor's instructions where available, else portable
  kPortable,  // always the plain C++ compression function
};

// Names the compression function that `Engine::kBest` runs on this machine:
// "x86-sha", "armv8-sha2" or "portable".
const char* best_engine_name();

// Incremental hashing: update() any number of times, then finish() once.
class Hasher {
 public:
  explicit Hasher(Engine engine = Engine::kBest);
  void update(const void* data, size_t size);
  Digest finish();

  // Compresses `count` whole 64-byte blocks into `state`.
  using CompressFn = void (*)(uint32_t state[8], const uint8_t* blocks, size_t count);

 private:
  CompressFn compress_;
  uint32_t state_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t total_bytes_ = 0;
};

Digest digest(std::string_view data, Engine engine = Engine::kBest);

}  // namespace mn::sha256
