#pragma once

#include <cstdint>

namespace platform {

/// The four registers one CPUID leaf returns.
struct CpuidRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

/// Where processor feature registers come from; tests substitute fake register sets.
class CpuidSource {
public:
  virtual ~CpuidSource() = default;
  /// The registers of CPUID leaf `leaf`, subleaf `subleaf`.
  virtual CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) const = 0;
  /// Extended control register 0 (XGETBV with ECX = 0): which register states the OS saves.
  /// Only valid to call when CPUID leaf 1 reports OSXSAVE (ECX bit 27).
  virtual std::uint64_t xcr0() const = 0;
};

/// The processor this process runs on. Thread-safe.
const CpuidSource& hostCpuid();

}  // namespace platform
