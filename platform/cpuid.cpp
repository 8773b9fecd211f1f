#include "platform/cpuid.h"

#include <cpuid.h>

namespace platform {
namespace {

class HostCpuid final : public CpuidSource {
public:
  CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) const override {
    CpuidRegisters r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
  }

  std::uint64_t xcr0() const override {
    // Raw opcode form: the intrinsic needs -mxsave, and this file is built for any x86-64.
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
  }
};

}  // namespace

const CpuidSource& hostCpuid() {
  static const HostCpuid host;
  return host;
}

}  // namespace platform
