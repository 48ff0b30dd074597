// SHA-256 (FIPS 180-4): a portable compression function and the processors' own SHA
// instructions behind one incremental hasher.
//
// Why written here: the module needs one 16-hex-digit digest. A static libcrypto made the
// module a quarter larger and exists as a static archive on few platforms; the small
// libraries that do compile anywhere have no hardware path and run several times slower
// than the interpreter's own hashlib. SHA-256 is fixed by the standard, so the plain path
// below is checked against the standard's vectors and the hardware paths against it.

#include "sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>

// A build with MN_FORCE_SCALAR (the portable-code variant) leaves the instructions out.
#if (defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)) && !defined(MN_FORCE_SCALAR)
#define MN_SHA256_X86 1
#include <immintrin.h>

#include "cpu_features.h"
#endif

#if (defined(__aarch64__) || defined(_M_ARM64)) && !defined(MN_FORCE_SCALAR)
#if defined(__ARM_FEATURE_SHA2) || defined(__ARM_FEATURE_CRYPTO) || defined(_M_ARM64)
// The compiler targets the cryptography extensions (every Apple arm64 processor has them).
#define MN_SHA256_ARM 1
#define MN_SHA256_ARM_TARGET
#elif defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
// A generic ARMv8 target: compile the hardware path for the extensions alone and ask the
// kernel at run time whether the processor has them.
#define MN_SHA256_ARM 1
#define MN_SHA256_ARM_RUNTIME 1
#define MN_SHA256_ARM_TARGET __attribute__((target("+crypto")))
#include <sys/auxv.h>
#endif
#if defined(MN_SHA256_ARM)
#include <arm_neon.h>
#endif
#endif

namespace mn::sha256 {
namespace {

constexpr size_t kBlockBytes = 64;

alignas(64) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void compress_portable(uint32_t state[8], const uint8_t* block, size_t count) {
  for (; count > 0; --count, block += kBlockBytes) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
    for (int t = 16; t < 64; ++t) {
      uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = s1 + w[t - 7] + s0 + w[t - 16];
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      uint32_t big_s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
      uint32_t choose = (e & f) ^ (~e & g);
      uint32_t t1 = h + big_s1 + choose + kRoundConstants[t] + w[t];
      uint32_t big_s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
      uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = big_s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(MN_SHA256_X86)

#if defined(_MSC_VER) && !defined(__clang__)
#define MN_SHA256_X86_TARGET
#else
#define MN_SHA256_X86_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#endif

// The x86 SHA instructions keep the working variables as two vectors, ABEF and CDGH, and
// run two rounds per sha256rnds2: the low half of the message-plus-constant vector feeds
// the first two rounds, its high half (moved down by the 0x0E shuffle) the next two. The
// message schedule advances four words at a time: msg1 adds sigma0 of the following
// words, the aligned middle vector adds W[t-7], msg2 adds sigma1 of the two words before.
MN_SHA256_X86_TARGET void compress_x86(uint32_t state[8], const uint8_t* block, size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; --count, block += kBlockBytes) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i msg[4];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 16
#elif defined(__clang__)
#pragma unroll
#endif
    for (int group = 0; group < 16; ++group) {
      __m128i& words = msg[group & 3];
      if (group < 4) {
        words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * group)), byte_swap);
      } else {
        const __m128i& next = msg[(group + 1) & 3];
        const __m128i& two_back = msg[(group + 2) & 3];
        const __m128i& one_back = msg[(group + 3) & 3];
        __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(words, next), _mm_alignr_epi8(one_back, two_back, 4));
        words = _mm_sha256msg2_epu32(partial, one_back);
      }
      __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * group]));
      __m128i wk = _mm_add_epi32(words, k);
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

bool cpu_has_x86_sha() {
  cpu::X86Features f = cpu::x86_features();
  return f.ssse3 && f.sse41 && f.sha;
}

#endif  // MN_SHA256_X86

#if defined(MN_SHA256_ARM)

// The ARMv8 instructions keep ABCD and EFGH as they are; sha256h/sha256h2 run four rounds
// on the message-plus-constant vector, su0/su1 advance the schedule four words at a time.
MN_SHA256_ARM_TARGET void compress_arm(uint32_t state[8], const uint8_t* block, size_t count) {
  uint32x4_t abcd = vld1q_u32(&state[0]);
  uint32x4_t efgh = vld1q_u32(&state[4]);
  for (; count > 0; --count, block += kBlockBytes) {
    const uint32x4_t abcd_before = abcd, efgh_before = efgh;
    uint32x4_t msg[4];
    for (int group = 0; group < 16; ++group) {
      uint32x4_t& words = msg[group & 3];
      if (group < 4) {
        words = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(block + 16 * group)));
      } else {
        words =
            vsha256su1q_u32(vsha256su0q_u32(words, msg[(group + 1) & 3]), msg[(group + 2) & 3], msg[(group + 3) & 3]);
      }
      uint32x4_t wk = vaddq_u32(words, vld1q_u32(&kRoundConstants[4 * group]));
      uint32x4_t abcd_in = abcd;
      abcd = vsha256hq_u32(abcd, efgh, wk);
      efgh = vsha256h2q_u32(efgh, abcd_in, wk);
    }
    abcd = vaddq_u32(abcd, abcd_before);
    efgh = vaddq_u32(efgh, efgh_before);
  }
  vst1q_u32(&state[0], abcd);
  vst1q_u32(&state[4], efgh);
}

bool cpu_has_arm_sha2() {
#if defined(MN_SHA256_ARM_RUNTIME)
  return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#else
  return true;
#endif
}

#endif  // MN_SHA256_ARM

struct BestEngine {
  Hasher::CompressFn compress;
  const char* name;
};

BestEngine detect_best_engine() {
#if defined(MN_SHA256_X86)
  if (cpu_has_x86_sha()) return {compress_x86, "x86-sha"};
#endif
#if defined(MN_SHA256_ARM)
  if (cpu_has_arm_sha2()) return {compress_arm, "armv8-sha2"};
#endif
  return {compress_portable, "portable"};
}

const BestEngine& best_engine() {
  static const BestEngine engine = detect_best_engine();
  return engine;
}

}  // namespace

const char* best_engine_name() { return best_engine().name; }

Hasher::Hasher(Engine engine) : compress_(engine == Engine::kPortable ? compress_portable : best_engine().compress) {
  std::memcpy(state_, kInitialState, sizeof state_);
}

void Hasher::update(const void* data, size_t size) {
  auto bytes = static_cast<const uint8_t*>(data);
  total_bytes_ += size;
  if (buffered_ > 0) {
    size_t take = std::min(size, kBlockBytes - buffered_);
    std::memcpy(buffer_ + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    size -= take;
    if (buffered_ < kBlockBytes) return;
    compress_(state_, buffer_, 1);
    buffered_ = 0;
  }
  if (size >= kBlockBytes) {
    size_t whole = size / kBlockBytes;
    compress_(state_, bytes, whole);
    bytes += whole * kBlockBytes;
    size -= whole * kBlockBytes;
  }
  if (size > 0) {
    std::memcpy(buffer_, bytes, size);
    buffered_ = size;
  }
}

Digest Hasher::finish() {
  // A single 1 bit, zeros up to 56 bytes into a block, then the length in bits, big-endian.
  const uint64_t total_bits = total_bytes_ * 8;
  uint8_t tail[2 * kBlockBytes] = {};
  std::memcpy(tail, buffer_, buffered_);
  tail[buffered_] = 0x80;
  const size_t tail_blocks = buffered_ + 1 + 8 <= kBlockBytes ? 1 : 2;
  uint8_t* length = tail + tail_blocks * kBlockBytes - 8;
  store_be32(length, static_cast<uint32_t>(total_bits >> 32));
  store_be32(length + 4, static_cast<uint32_t>(total_bits));
  compress_(state_, tail, tail_blocks);
  buffered_ = 0;

  Digest out;
  for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state_[i]);
  return out;
}

Digest digest(std::string_view data, Engine engine) {
  Hasher hasher(engine);
  hasher.update(data.data(), data.size());
  return hasher.finish();
}

}  // namespace mn::sha256
