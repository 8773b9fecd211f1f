// AVX-512 kernels with byte and word instructions. Built with -mavx512f -mavx512bw only.

#include "ridgemul/isa512.inl"
//
#include "ridgemul/generic.inl"

namespace ridgemul::detail {

const Kernels& avx512bwKernels() {
  static const Kernels table = [] {
    Kernels k;
    fill16<Avx512Base>(k);
    fill8<Avx512Base>(k);
    fill8Products<Avx512Base, Multiply8Op, MultiplyOffset8Op>(k);
    return k;
  }();
  return table;
}

}  // namespace ridgemul::detail
