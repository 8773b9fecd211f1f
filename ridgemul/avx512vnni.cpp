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
  using V = typename I::V;
  static V prepare(V a) { return I::abs8(a); }
  static V accumulate(V acc, V a, V magnitude, V b) { return I::dpbusds(acc, magnitude, I::signTransfer(b, a)); }
  static typename I::Totals finish(V* acc) { return I::reduce8(acc); }
};

template <class I>
struct MultiplyOffset8VnniOp {
  using A = std::uint8_t;
  using B = std::int8_t;
  using V = typename I::V;
  static V prepare(V a) { return a; }
  static V accumulate(V acc, V, V a, V b) { return I::dpbusds(acc, a, b); }
  static typename I::Totals finish(V* acc) { return I::reduce8(acc); }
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
