#pragma once

namespace platform {
class CpuidSource;
}

namespace tavrin {
namespace cpu {

/// True when the processor has AVX and the OS saves the 256-bit register state, so the engine's
/// element-wise kernels can run. Thread-safe; reads CPUID only.
bool processorRunsAvx(const platform::CpuidSource& source);
bool processorRunsAvx();

/// True when the processor also has FMA and AVX2, with the same register state saved.
/// Thread-safe; reads CPUID only.
bool processorRunsFmaAndAvx2(const platform::CpuidSource& source);
bool processorRunsFmaAndAvx2();

/// Called once at start-up, before any engine code: on a processor without AVX prints a message
/// naming the requirement to standard error and ends the process with exit code 1, instead of
/// letting the first kernel die on an illegal instruction.
void requireAvx(const platform::CpuidSource& source);
void requireAvx();

}  // namespace cpu
}  // namespace tavrin
