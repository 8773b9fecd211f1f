#pragma once

// The C library's single-precision exponential on whole rows, bit for bit.

namespace tavrin {
namespace cpu {

/// out[i] = std::exp(in[i]) for i < n, with the library's own bits, eight at a time. Valid only
/// where fusedLibraryExpAvailable() holds; out may be in. Never throws or allocates.
void fusedLibraryExp(float* out, const float* in, int n);

/// True when this processor has FMA and AVX2 (the library's expf then takes its fused
/// double-precision steps) and fusedLibraryExp gives std::exp's bits on inputs where the fused and
/// the unfused steps round apart. Resolved once; thread-safe.
bool fusedLibraryExpAvailable();

}  // namespace cpu
}  // namespace tavrin
