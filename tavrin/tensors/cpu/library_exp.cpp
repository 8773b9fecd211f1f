// Built without ISA flags: it decides whether the fused unit may run at all.

#include "tavrin/tensors/cpu/library_exp.h"

#include "tavrin/tensors/cpu/avx_check.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavrin {
namespace cpu {

namespace {

bool agreesWithLibrary() {
  // The first two are the only floats on which the fused and the unfused double-precision steps
  // round to different results; the others check the ordinary range and the edges of the
  // underflow path. A library that takes other steps is left to itself.
  constexpr std::uint32_t kProbes[] = {0x4202422f, 0xc27c65d9, 0x00000000, 0x80000000, 0x3f800000, 0xbf000000,
                                       0xc1a4cccd, 0xc2af0000, 0xc2b00000, 0xc2cff1b4, 0xc2d00000, 0x7fc00000};
  constexpr int n = sizeof kProbes / sizeof kProbes[0];
  float in[n], out[n];
  std::memcpy(in, kProbes, sizeof in);
  fusedLibraryExp(out, in, n);
  for(int i = 0; i < n; ++i) {
    // Through a volatile read, so that the compiler cannot work the call out while building: its
    // value would be its own, not this library's.
    const volatile float x = in[i];
    const float expected = std::exp(x);
    if(std::memcmp(&expected, &out[i], sizeof expected) != 0)
      return false;
  }
  return true;
}

}  // namespace

bool fusedLibraryExpAvailable() {
  static const bool available = processorRunsFmaAndAvx2() && agreesWithLibrary();
  return available;
}

}  // namespace cpu
}  // namespace tavrin
