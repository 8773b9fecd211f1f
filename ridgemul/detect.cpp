// Processor detection. Built without instruction-set flags: it runs on any x86-64 processor.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cpuid.h"
#include "ridgemul/ridgemul.h"

namespace ridgemul {
namespace {

constexpr std::uint32_t bit(int n) {
  return std::uint32_t{1} << n;
}

// XCR0 state components: SSE (1), AVX (2), opmask (5), upper halves of ZMM0-15 (6), ZMM16-31 (7).
constexpr std::uint64_t kAvxState = 0x6;
constexpr std::uint64_t kAvx512State = 0xE6;

}  // namespace

const char* cpuLevelName(CpuLevel level) {
  switch(level) {
    case CpuLevel::SSE2:
      return "SSE2";
    case CpuLevel::SSSE3:
      return "SSSE3";
    case CpuLevel::AVX2:
      return "AVX2";
    case CpuLevel::AVX512BW:
      return "AVX512BW";
    case CpuLevel::AVX512VNNI:
      return "AVX512VNNI";
    default:
      return "NONE";
  }
}

UnsupportedCPU::UnsupportedCPU()
    : std::runtime_error("Integer matrix multiplication has not been efficiently implemented for your CPU.") {}

void throwUnsupportedCPU() {
  throw UnsupportedCPU();
}

CpuLevel cpuLevelFromCpuid(const platform::CpuidSource& source) {
  const auto highest = static_cast<std::int32_t>(source.cpuid(0, 0).eax);
  if(highest < 1)
    return CpuLevel::NONE;
  const platform::CpuidRegisters leaf1 = source.cpuid(1, 0);
  // Without the OS saving the wide registers their instructions fault, whatever CPUID says.
  bool osAvx = false, osAvx512 = false;
  if(leaf1.ecx & bit(27)) {
    const std::uint64_t xcr0 = source.xcr0();
    osAvx = (xcr0 & kAvxState) == kAvxState;
    osAvx512 = (xcr0 & kAvx512State) == kAvx512State;
  }
  if(highest >= 7) {
    const platform::CpuidRegisters leaf7 = source.cpuid(7, 0);
    // The 512-bit kernels use foundation and byte/word instructions at both AVX-512 levels.
    const bool avx512bw = osAvx512 && (leaf7.ebx & bit(16)) && (leaf7.ebx & bit(30));
    if(avx512bw && (leaf7.ecx & bit(11)))
      return CpuLevel::AVX512VNNI;
    if(avx512bw)
      return CpuLevel::AVX512BW;
    if(osAvx && (leaf7.ebx & bit(5)))
      return CpuLevel::AVX2;
  }
  if(leaf1.ecx & bit(9))
    return CpuLevel::SSSE3;
  if(leaf1.edx & bit(26))
    return CpuLevel::SSE2;
  return CpuLevel::NONE;
}

CpuLevel cpuLevelFromCpuid() {
  return cpuLevelFromCpuid(platform::hostCpuid());
}

CpuLevel cpuLevelFromEnvironment() {
  // A bounded read of at most 10 characters: a longer value is an error and passes silently.
  const char* raw = std::getenv("RIDGEMUL_CPUID");
  if(raw == nullptr || std::strlen(raw) > 10)
    return CpuLevel::AVX512VNNI;
  static constexpr CpuLevel kNamed[] = {CpuLevel::AVX512VNNI, CpuLevel::AVX512BW, CpuLevel::AVX2, CpuLevel::SSSE3,
                                        CpuLevel::SSE2};
  for(CpuLevel level : kNamed)
    if(std::strcmp(raw, cpuLevelName(level)) == 0)
      return level;
  std::fprintf(stderr, "Ignoring unrecognized RIDGEMUL_CPUID %s\n", raw);
  return CpuLevel::AVX512VNNI;
}

CpuLevel detectCpuLevel() {
  // A function-local static: computed once, safely even when several threads ask first.
  static const CpuLevel level = [] {
    const CpuLevel cap = cpuLevelFromEnvironment();
    const CpuLevel cpu = cpuLevelFromCpuid();
    return static_cast<int>(cap) < static_cast<int>(cpu) ? cap : cpu;
  }();
  return level;
}

}  // namespace ridgemul
