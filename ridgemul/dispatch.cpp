// The entry points: validate once, then one indirect call into the kernel bound at start-up.

#include <string>

#include "ridgemul/kernel_table.h"

namespace ridgemul {
namespace {

// Accepts any kernel's arguments and ignores them. No return statement is needed because
// throwUnsupportedCPU always throws.
template <typename Result, typename... Args>
Result unsupportedKernel(Args...) {
  throwUnsupportedCPU();
}

// Stub of the same signature as a kernel pointer.
template <typename Result, typename... Args>
constexpr auto stubFor(Result (*)(Args...)) -> Result (*)(Args...) {
  // The pointer passed in serves only to deduce the signature; it is never called, so a null table
  // entry will do.
  return &unsupportedKernel<Result, Args...>;
}

}  // namespace

namespace detail {

// Values run from the highest level down to no support. An 8-bit element is one byte, so these are
// also the register sizes in bytes. SSE2 gets 0 because its 8-bit entries are stubs.
std::uint32_t registerElements8(CpuLevel level) {
  return pickKernel<std::uint32_t>(level, 64, 64, 32, 16, 0, 0);
}

// Half the 8-bit counts, since an element takes two bytes. SSSE3 and SSE2 share 8 because both run
// the SSE2 kernels.
std::uint32_t registerElements16(CpuLevel level) {
  return pickKernel<std::uint32_t>(level, 32, 32, 16, 8, 8, 0);
}

Kernels kernelsForLevel(CpuLevel level) {
  Kernels k;
  // Stands in for the families above the level. Their table functions are compiled with wider
  // instruction flags, so even filling such a table could execute an instruction the processor
  // lacks; hence they are not called at all.
  const Kernels none;
  const Kernels& sse2 = level >= CpuLevel::SSE2 ? sse2Kernels() : none;
  const Kernels& ssse3 = level >= CpuLevel::SSSE3 ? ssse3Kernels() : none;
  const Kernels& avx2 = level >= CpuLevel::AVX2 ? avx2Kernels() : none;
  const Kernels& bw = level >= CpuLevel::AVX512BW ? avx512bwKernels() : none;
  const Kernels& vnni = level >= CpuLevel::AVX512VNNI ? avx512vnniKernels() : none;
  // 16-bit operations and statistics need SSE2; at VNNI they run the AVX512BW kernels.
#define RIDGEMUL_BIND16(f) k.f = pickKernel(level, bw.f, bw.f, avx2.f, sse2.f, sse2.f, stubFor(k.f))
  // 8-bit preparation needs SSSE3.
#define RIDGEMUL_BIND8(f) k.f = pickKernel(level, bw.f, bw.f, avx2.f, ssse3.f, stubFor(k.f), stubFor(k.f))
  // 8-bit products and the bias correction have VNNI kernels. At SSE2 they throw: the SSSE3
  // kernel would be an illegal instruction there.
#define RIDGEMUL_BIND8P(f) k.f = pickKernel(level, vnni.f, bw.f, avx2.f, ssse3.f, stubFor(k.f), stubFor(k.f))
  // Each field of Kernels needs one line in this list. A field left out would stay null, and
  // calling it would be a null call instead of an UnsupportedCPU exception.
  RIDGEMUL_BIND16(quantize16);
  RIDGEMUL_BIND16(pack16);
  RIDGEMUL_BIND16(packQuantizedTransposed16);
  RIDGEMUL_BIND16(packTransposed16);
  RIDGEMUL_BIND16(selectColumns16);
  RIDGEMUL_BIND16(largestMagnitude);
  RIDGEMUL_BIND16(meanAndDeviation);
  RIDGEMUL_BIND16(multiply16Scale);
  RIDGEMUL_BIND16(multiply16Bias);
  RIDGEMUL_BIND8(quantize8);
  RIDGEMUL_BIND8(quantizeOffset8);
  RIDGEMUL_BIND8(pack8);
  RIDGEMUL_BIND8(packQuantizedTransposed8);
  RIDGEMUL_BIND8(packTransposed8);
  RIDGEMUL_BIND8(selectColumns8);
  RIDGEMUL_BIND8P(multiply8Scale);
  RIDGEMUL_BIND8P(multiply8Bias);
  RIDGEMUL_BIND8P(multiplyOffset8Bias);
  RIDGEMUL_BIND8P(offsetBias8Scale);
  RIDGEMUL_BIND8P(offsetBias8Bias);
#undef RIDGEMUL_BIND16
#undef RIDGEMUL_BIND8
#undef RIDGEMUL_BIND8P
  return k;
}

}  // namespace detail

namespace {

// Kernels and block sizes come from one level and are kept together, so the size checks match the
// kernels that will run.
struct Bound {
  detail::Kernels kernels;
  std::uint32_t elements8;
  std::uint32_t elements16;
};

Bound bind() {
  // Read once for all three members. The level is the lower of the environment's cap and the
  // processor's own, so changing the variable later in the process has no effect.
  const CpuLevel level = detectCpuLevel();
  return {detail::kernelsForLevel(level), detail::registerElements8(level), detail::registerElements16(level)};
}

// Bound before ordinary static initialisers run, so that those may already call the library.
__attribute__((init_priority(101))) const Bound gBound = bind();

// Refers to a member of a static object, whose address is a constant, so it needs no start-up code
// of its own and is usable as soon as gBound is.
const detail::Kernels& K = gBound.kernels;

// Produces messages such as "pack16: depth 20 is not a multiple of 16". The strings are built only
// once a check has failed, so valid calls do not pay for them.
[[noreturn]] void refuse(const char* what, const std::string& why) {
  throw InvalidArgument(std::string(what) + ": " + why);
}

std::string text(std::uint64_t value) {
  return std::to_string(value);
}

// Checks only where a kernel exists: without one the stub throws UnsupportedCPU instead.
void checkDepth(std::uint32_t depth, std::uint32_t block, const char* what) {
  // The zero test must come first, or the remainder would divide by zero. With a block of 32,
  // depth 96 passes and 100 is refused; depth 0 passes.
  if(block != 0 && depth % block != 0)
    refuse(what, "depth " + text(depth) + " is not a multiple of " + text(block));
}

// Here the block only tells whether a kernel exists. The column rule is 8 at every level, because
// B is packed in groups of eight columns whatever the register width.
void checkColumns(std::uint32_t colsB, std::uint32_t block, const char* what) {
  if(block != 0 && colsB % 8 != 0)
    refuse(what, "column count " + text(colsB) + " is not a multiple of 8");
}

// When both sizes are wrong, the message is about the depth.
void checkProduct(std::uint32_t depth, std::uint32_t colsB, std::uint32_t block, const char* what) {
  checkDepth(depth, block, what);
  checkColumns(colsB, block, what);
}

// Transposed packing reads pieces of a quarter register, wrapping from one column to the next.
void checkTransposed(std::uint32_t depth, std::uint32_t colsB, std::uint32_t elements, std::uint32_t bytes,
                     const char* what) {
  // No kernel is bound at this level, so the stub gets to throw; it also keeps the remainders
  // below from dividing by zero.
  if(elements == 0)
    return;
  // Counted in elements. For 16-bit values at AVX2, 16 elements take 32 bytes and the piece is 8;
  // for 8-bit values at AVX2 it is 8 as well.
  const std::uint32_t piece = bytes / 4;
  if(depth % piece != 0)
    refuse(what, "depth " + text(depth) + " is not a multiple of " + text(piece));
  checkColumns(colsB, elements, what);
  // The pieces must still fill whole registers in total. With 16 elements, depth 8 and 8 columns
  // give 8 and are refused, while 16 columns give 16 and pass. The product is taken in 64 bits so
  // that large sizes cannot wrap into a false multiple.
  if(static_cast<std::uint64_t>(depth) * (colsB / 8) % elements != 0)
    refuse(what, "depth " + text(depth) + " times column groups " + text(colsB / 8) + " is not a multiple of "
                     + text(elements));
}

// Indices may repeat and come in any order, and an empty selection passes. Both pointers must
// belong to the same array.
void checkSelection(std::uint32_t depth, std::uint32_t colsB, const std::uint32_t* begin, const std::uint32_t* end,
                    std::uint32_t block, const char* what) {
  if(block == 0)
    return;
  checkDepth(depth, block, what);
  const auto count = static_cast<std::size_t>(end - begin);
  if(count % 8 != 0)
    refuse(what, text(count) + " columns selected, not a multiple of 8");
  // The kernels are not given colsB, so an index past the last column has to be caught here,
  // before the call that writes output.
  for(const std::uint32_t* i = begin; i != end; ++i)
    if(*i >= colsB)
      refuse(what, "column index " + text(*i) + " out of range for a matrix of " + text(colsB) + " columns");
}

}  // namespace

// The multiple that depth must have for 8-bit packing and products in this process, or 0 when
// those would throw.
std::uint32_t registerElements8() {
  return gBound.elements8;
}

std::uint32_t registerElements16() {
  return gBound.elements16;
}

void quantize16(const float* input, std::int16_t* output, float quantMult, std::uint32_t count) {
  K.quantize16(input, output, quantMult, count);
}

// A keeps its row order, so preparing it is plain quantisation of all its values. Their number,
// rowsA * depth, is computed in 32 bits and must fit.
void prepareA16(const float* input, std::int16_t* output, float quantMult, std::uint32_t rowsA, std::uint32_t depth) {
  K.quantize16(input, output, quantMult, rowsA * depth);
}

// The check runs before the kernel, so a refused size leaves the output untouched.
void pack16(const float* input, std::int16_t* output, float quantMult, std::uint32_t depth, std::uint32_t colsB) {
  checkProduct(depth, colsB, gBound.elements16, "pack16");
  K.pack16(input, output, quantMult, depth, colsB);
}

void packTransposed16(const float* input, std::int16_t* output, float quantMult, std::uint32_t depth,
                      std::uint32_t colsB) {
  // The fourth argument is the register size in bytes, twice the element count for 16-bit values.
  checkTransposed(depth, colsB, gBound.elements16, gBound.elements16 * 2, "packTransposed16");
  K.packTransposed16(input, output, quantMult, depth, colsB);
}

void packQuantizedTransposed16(const std::int16_t* input, std::int16_t* output, std::uint32_t depth,
                               std::uint32_t colsB) {
  // Whole registers of depth are required here, unlike the quarter registers that packTransposed16
  // accepts.
  checkProduct(depth, colsB, gBound.elements16, "packQuantizedTransposed16");
  K.packQuantizedTransposed16(input, output, depth, colsB);
}

void selectColumns16(const std::int16_t* input, std::int16_t* output, std::uint32_t depth, std::uint32_t colsB,
                     const std::uint32_t* indicesBegin, const std::uint32_t* indicesEnd) {
  checkSelection(depth, colsB, indicesBegin, indicesEnd, gBound.elements16, "selectColumns16");
  K.selectColumns16(input, output, depth, indicesBegin, indicesEnd);
}

// The type of the callback record selects the overload, and each overload has its own kernel, so
// nothing is decided per element.
void multiply16(const std::int16_t* A, const std::int16_t* B, std::uint32_t rowsA, std::uint32_t depth,
                std::uint32_t colsB, OutputScale callback) {
  checkProduct(depth, colsB, gBound.elements16, "multiply16");
  K.multiply16Scale(A, B, rowsA, depth, colsB, callback);
}

void multiply16(const std::int16_t* A, const std::int16_t* B, std::uint32_t rowsA, std::uint32_t depth,
                std::uint32_t colsB, OutputScaleBias callback) {
  checkProduct(depth, colsB, gBound.elements16, "multiply16");
  K.multiply16Bias(A, B, rowsA, depth, colsB, callback);
}

// Needs SSSE3: at SSE2 the bound entry is a stub and the call throws UnsupportedCPU.
void quantize8(const float* input, std::int8_t* output, float quantMult, std::uint32_t count) {
  K.quantize8(input, output, quantMult, count);
}

void quantizeOffset8(const float* input, std::uint8_t* output, float quantMult, std::uint32_t count) {
  K.quantizeOffset8(input, output, quantMult, count);
}

void prepareA8(const float* input, std::int8_t* output, float quantMult, std::uint32_t rowsA, std::uint32_t depth) {
  K.quantize8(input, output, quantMult, rowsA * depth);
}

void prepareOffsetA8(const float* input, std::uint8_t* output, float quantMult, std::uint32_t rowsA,
                     std::uint32_t depth) {
  K.quantizeOffset8(input, output, quantMult, rowsA * depth);
}

// The packed layout depends on the register width, so a matrix packed with one block size must not
// be multiplied by kernels of another.
void pack8(const float* input, std::int8_t* output, float quantMult, std::uint32_t depth, std::uint32_t colsB) {
  checkProduct(depth, colsB, gBound.elements8, "pack8");
  K.pack8(input, output, quantMult, depth, colsB);
}

void packTransposed8(const float* input, std::int8_t* output, float quantMult, std::uint32_t depth,
                     std::uint32_t colsB) {
  // An 8-bit element is one byte, so the element count doubles as the byte count.
  checkTransposed(depth, colsB, gBound.elements8, gBound.elements8, "packTransposed8");
  K.packTransposed8(input, output, quantMult, depth, colsB);
}

void packQuantizedTransposed8(const std::int8_t* input, std::int8_t* output, std::uint32_t depth, std::uint32_t colsB) {
  checkProduct(depth, colsB, gBound.elements8, "packQuantizedTransposed8");
  K.packQuantizedTransposed8(input, output, depth, colsB);
}

void selectColumns8(const std::int8_t* input, std::int8_t* output, std::uint32_t depth, std::uint32_t colsB,
                    const std::uint32_t* indicesBegin, const std::uint32_t* indicesEnd) {
  checkSelection(depth, colsB, indicesBegin, indicesEnd, gBound.elements8, "selectColumns8");
  K.selectColumns8(input, output, depth, indicesBegin, indicesEnd);
}

void multiply8(const std::int8_t* A, const std::int8_t* B, std::uint32_t rowsA, std::uint32_t depth,
               std::uint32_t colsB, OutputScale callback) {
  checkProduct(depth, colsB, gBound.elements8, "multiply8");
  K.multiply8Scale(A, B, rowsA, depth, colsB, callback);
}

void multiply8(const std::int8_t* A, const std::int8_t* B, std::uint32_t rowsA, std::uint32_t depth,
               std::uint32_t colsB, OutputScaleBias callback) {
  checkProduct(depth, colsB, gBound.elements8, "multiply8");
  K.multiply8Bias(A, B, rowsA, depth, colsB, callback);
}

// A holds each value plus 127, so a total carries an extra 127 times the column sum of B, which
// the bias has to cancel. For a = 3 and b = 5 the product is 130 * 5 = 650, that is 15 + 635.
void multiplyOffset8(const std::uint8_t* A, const std::int8_t* B, std::uint32_t rowsA, std::uint32_t depth,
                     std::uint32_t colsB, OutputScaleBias callback) {
  checkProduct(depth, colsB, gBound.elements8, "multiplyOffset8");
  K.multiplyOffset8Bias(A, B, rowsA, depth, colsB, callback);
}

// Takes no A, because the extra part of an offset product depends on B alone; one correction can
// serve many A matrices.
void offsetBias8(const std::int8_t* B, std::uint32_t depth, std::uint32_t colsB, OutputScale callback) {
  checkProduct(depth, colsB, gBound.elements8, "offsetBias8");
  K.offsetBias8Scale(B, depth, colsB, callback);
}

void offsetBias8(const std::int8_t* B, std::uint32_t depth, std::uint32_t colsB, OutputScaleBias callback) {
  checkProduct(depth, colsB, gBound.elements8, "offsetBias8");
  K.offsetBias8Bias(B, depth, colsB, callback);
}

float largestMagnitude(const float* begin, const float* end) {
  return K.largestMagnitude(begin, end);
}

// Last digits may differ between levels, since the number of partial sums follows the register
// width.
MeanStd meanAndDeviation(const float* begin, const float* end, bool absolute) {
  return K.meanAndDeviation(begin, end, absolute);
}

}  // namespace ridgemul
