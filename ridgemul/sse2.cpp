// SSE2 kernels: 16-bit operations and statistics. Built with SSE2 only (the x86-64 baseline).

#include "ridgemul/isa128.inl"
//
#include "ridgemul/generic.inl"

namespace ridgemul::detail {

const Kernels& sse2Kernels() {
  static const Kernels table = [] {
    Kernels k;
    fill16<Sse2Base>(k);
    return k;
  }();
  return table;
}

}  // namespace ridgemul::detail
