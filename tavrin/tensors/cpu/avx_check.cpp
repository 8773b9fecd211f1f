// Built without AVX: it must run on the processors it turns away.

#include "tavrin/tensors/cpu/avx_check.h"

#include "platform/cpuid.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tavrin {
namespace cpu {

bool processorRunsAvx(const platform::CpuidSource& source) {
  const platform::CpuidRegisters leaf0 = source.cpuid(0, 0);
  if(leaf0.eax < 1)
    return false;
  const platform::CpuidRegisters leaf1 = source.cpuid(1, 0);
  const bool osxsave = (leaf1.ecx >> 27) & 1;
  const bool avx = (leaf1.ecx >> 28) & 1;
  if(!osxsave || !avx)
    return false;
  // The OS must save both the SSE and the AVX (upper halves) register state.
  constexpr std::uint64_t kSseAvxState = 0x6;
  return (source.xcr0() & kSseAvxState) == kSseAvxState;
}

bool processorRunsAvx() {
  return processorRunsAvx(platform::hostCpuid());
}

bool processorRunsFmaAndAvx2(const platform::CpuidSource& source) {
  if(!processorRunsAvx(source) || source.cpuid(0, 0).eax < 7)
    return false;
  const bool fma = (source.cpuid(1, 0).ecx >> 12) & 1;
  const bool avx2 = (source.cpuid(7, 0).ebx >> 5) & 1;
  return fma && avx2;
}

bool processorRunsFmaAndAvx2() {
  return processorRunsFmaAndAvx2(platform::hostCpuid());
}

void requireAvx(const platform::CpuidSource& source) {
  if(processorRunsAvx(source))
    return;
  std::fputs(
      "Quillnest needs a processor with AVX instructions (enabled by the operating system); "
      "this processor does not provide them.\n",
      stderr);
  std::exit(1);
}

void requireAvx() {
  requireAvx(platform::hostCpuid());
}

}  // namespace cpu
}  // namespace tavrin
