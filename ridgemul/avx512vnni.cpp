// AVX-512 VNNI kernels: the 8-bit products and the bias correction. Built with -mavx512f
// -mavx512bw -mavx512vnni only.

#include "ridgemul/isa512.inl"
//
#include "ridgemul/generic.inl"

namespace ridgemul {
namespace {

struct Vnni : Avx512Base {
  // Groups of four products summed into 32-bit lanes, added with 32-bit saturation.
  static V dpbusds(V acc, V u, V s) { return _mm512_dpbusds_epi32(acc, u, s); }
};

template <class I>
struct Multiply8VnniOp {
  using A = std::int8_t;
  using B = std::int8_t;
  static void step(typename I::V a, const unsigned char* b, typename I::V* acc) {
    const typename I::V p = I::abs8(a);
#pragma GCC unroll 8
    for(int j = 0; j < 8; ++j)
      acc[j] = I::dpbusds(acc[j], p, I::signTransfer(I::loadu(b + j * I::kBytes), a));
  }
  static typename I::Totals finish(typename I::V* acc) {
    return I::reduce8(acc);
  }
};

template <class I>
struct MultiplyOffset8VnniOp {
  using A = std::uint8_t;
  using B = std::int8_t;
  static void step(typename I::V a, const unsigned char* b, typename I::V* acc) {
#pragma GCC unroll 8
    for(int j = 0; j < 8; ++j)
      acc[j] = I::dpbusds(acc[j], a, I::loadu(b + j * I::kBytes));
  }
  static typename I::Totals finish(typename I::V* acc) {
    return I::reduce8(acc);
  }
};

}  // namespace

namespace detail {

const Kernels& avx512vnniKernels() {
  static const Kernels table = [] {
    Kernels k;
    fill8Products<Vnni, Multiply8VnniOp, MultiplyOffset8VnniOp>(k);
    return k;
  }();
  return table;
}

}  // namespace detail
}  // namespace ridgemul
