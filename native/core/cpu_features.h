// The x86 instruction-set extensions that kernels choose between at run time, read from
// the processor itself (CPUID, and XGETBV for whether the system saves the wider
// registers). The compilers' __builtin_cpu_supports relies on a routine of the compiler's
// runtime library that not every toolchain supplies in working order: the one the
// release wheel is built with answers "no" to every feature.
#pragma once

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#define MN_CPU_X86 1
#if defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

#include <cstdint>

namespace mn::cpu {

struct X86Features {
  bool ssse3 = false;
  bool sse41 = false;
  bool sha = false;  // the SHA-256 instructions
  bool avx = false;  // the instructions, and a system that saves the 256-bit registers
};

#if defined(MN_CPU_X86)

namespace internal {

struct CpuidRegisters {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

inline uint32_t highest_leaf() {
#if defined(_MSC_VER) && !defined(__clang__)
  int regs[4];
  __cpuid(regs, 0);
  return static_cast<uint32_t>(regs[0]);
#else
  return __get_cpuid_max(0, nullptr);
#endif
}

inline CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegisters r;
#if defined(_MSC_VER) && !defined(__clang__)
  int regs[4];
  __cpuidex(regs, static_cast<int>(leaf), static_cast<int>(subleaf));
  r = {static_cast<uint32_t>(regs[0]), static_cast<uint32_t>(regs[1]), static_cast<uint32_t>(regs[2]),
       static_cast<uint32_t>(regs[3])};
#else
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
  return r;
}

// The register states the system saves (XCR0); only valid where CPUID reports OSXSAVE.
inline uint64_t saved_register_states() {
#if defined(_MSC_VER) && !defined(__clang__)
  return _xgetbv(0);
#else
  uint32_t low, high;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
#endif
}

}  // namespace internal

inline X86Features x86_features() {
  X86Features f;
  uint32_t leaves = internal::highest_leaf();
  if (leaves < 1) return f;
  internal::CpuidRegisters leaf1 = internal::cpuid(1, 0);
  f.ssse3 = (leaf1.ecx >> 9) & 1;
  f.sse41 = (leaf1.ecx >> 19) & 1;
  const bool osxsave = (leaf1.ecx >> 27) & 1, avx = (leaf1.ecx >> 28) & 1;
  // XCR0 bits 1 and 2: the system saves the SSE and the upper halves of the AVX registers.
  f.avx = osxsave && avx && (internal::saved_register_states() & 0x6) == 0x6;
  if (leaves >= 7) f.sha = (internal::cpuid(7, 0).ebx >> 29) & 1;
  return f;
}

#else

inline X86Features x86_features() { return {}; }

#endif

}  // namespace mn::cpu
