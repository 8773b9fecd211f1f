/*
 * Checks how matrices are quantised and arranged for the products, with the same test bodies run
 * for 8-bit and 16-bit elements. A traits type maps each element type to its own library
 * functions, and the fixture supplies canaried buffers and skips widths the CPU has no kernels
 * for. The reference layout is first checked against an explicit loop over groups, steps, columns
 * and rows. Most later tests then use it to build the expected result, so if that first test
 * fails, look there before trusting the others.
 */
#include <algorithm>
#include <limits>
#include <string>

#include "ridgemul/reference.h"
#include "tests/ridgemul/support.h"

namespace {

using qn::test::randomFloats;
using qn::test::randomInts;

// One test body for both widths: T is the packed element type.
template <typename T>
struct Width;

// Gives the typed tests one set of names for the 8-bit functions. A new function under test needs
// a wrapper here and in the 16-bit specialisation, or the typed tests will not compile for both.
template <>
struct Width<std::int8_t> {
  using T = std::int8_t;
  static constexpr const char* kName = "8-bit";
  static std::uint32_t elements() { return ridgemul::registerElements8(); }
  // The number of floats that fill one register: a float takes four bytes, so it is a quarter of
  // the 8-bit element count. Packing from transposed floats accepts depths in steps of this size.
  static std::uint32_t piece() { return elements() / 4; }
  // Quantises a single float with the reference, which lets tests build expected elements one at a
  // time.
  static T value(float x, float q) { return ridgemul::reference::quantize8Value(x, q); }
  static void layout(const T* in, T* out, std::uint32_t d, std::uint32_t c, std::uint32_t r) {
    ridgemul::reference::prepareLayout8(in, out, d, c, r);
  }
  static void pack(const float* in, T* out, float q, std::uint32_t d, std::uint32_t c) {
    ridgemul::pack8(in, out, q, d, c);
  }
  static void packTransposed(const float* in, T* out, float q, std::uint32_t d, std::uint32_t c) {
    ridgemul::packTransposed8(in, out, q, d, c);
  }
  static void packQuantized(const T* in, T* out, std::uint32_t d, std::uint32_t c) {
    ridgemul::packQuantizedTransposed8(in, out, d, c);
  }
  static void select(const T* in, T* out, std::uint32_t d, std::uint32_t c, const std::uint32_t* b,
                     const std::uint32_t* e) {
    ridgemul::selectColumns8(in, out, d, c, b, e);
  }
};

template <>
struct Width<std::int16_t> {
  using T = std::int16_t;
  static constexpr const char* kName = "16-bit";
  static std::uint32_t elements() { return ridgemul::registerElements16(); }
  // Half the element count here, since a float is twice as wide as a 16-bit element.
  static std::uint32_t piece() { return elements() / 2; }
  static T value(float x, float q) { return ridgemul::reference::quantize16Value(x, q); }
  static void layout(const T* in, T* out, std::uint32_t d, std::uint32_t c, std::uint32_t r) {
    ridgemul::reference::prepareLayout16(in, out, d, c, r);
  }
  static void pack(const float* in, T* out, float q, std::uint32_t d, std::uint32_t c) {
    ridgemul::pack16(in, out, q, d, c);
  }
  static void packTransposed(const float* in, T* out, float q, std::uint32_t d, std::uint32_t c) {
    ridgemul::packTransposed16(in, out, q, d, c);
  }
  static void packQuantized(const T* in, T* out, std::uint32_t d, std::uint32_t c) {
    ridgemul::packQuantizedTransposed16(in, out, d, c);
  }
  static void select(const T* in, T* out, std::uint32_t d, std::uint32_t c, const std::uint32_t* b,
                     const std::uint32_t* e) {
    ridgemul::selectColumns16(in, out, d, c, b, e);
  }
};

template <typename T>
class Packing : public ::testing::Test {
protected:
  using W = Width<T>;
  void SetUp() override {
    // Zero elements means there are no kernels of this width at the current level. Skipping in
    // SetUp keeps the test body from running, which matters because the bodies divide by this
    // number.
    if(W::elements() == 0)
      GTEST_SKIP() << "no " << W::kName << " kernels at " << ridgemul::cpuLevelName(qn::test::level());
  }
  // 0x5A is 90 and fits both widths. Packed data may contain 90 as well, but the check looks only
  // behind the data.
  static constexpr T kCanary = static_cast<T>(0x5A);
  // Counted in elements, so the guard is 64 bytes for 8-bit output and 128 bytes for 16-bit.
  static constexpr std::size_t kSlack = 64;

  // A packed output with canaries behind it.
  static std::vector<T> buffer(std::size_t n) { return std::vector<T>(n + kSlack, kCanary); }
  static ::testing::AssertionResult canariesIntact(const std::vector<T>& v) {
    // Relies on the vector coming from buffer(), whose last kSlack elements are the guard; a
    // shorter vector would make the start index wrap.
    for(std::size_t i = v.size() - kSlack; i < v.size(); ++i)
      if(v[i] != kCanary)
        return ::testing::AssertionFailure() << "wrote past the end at " << i;
    return ::testing::AssertionSuccess();
  }
  // Drops the guard so that the data can be compared with an expected vector of the exact size.
  static std::vector<T> head(const std::vector<T>& v) { return {v.begin(), v.end() - kSlack}; }
};

using Types = ::testing::Types<std::int8_t, std::int16_t>;
TYPED_TEST_SUITE(Packing, Types);

// With depth = R the prepared matrix is its columns one after another; with 2R, column j's
// first R rows for every j, then their second R rows.
TYPED_TEST(Packing, LayoutFormulaMatchesTheRegisterOrder) {
  using W = Width<TypeParam>;
  // Sixteen columns make two groups of 8, so the order between groups is tested as well as the
  // order inside one.
  const std::uint32_t R = W::elements(), cols = 16;
  for(std::uint32_t depth : {R, 2 * R}) {
    const auto transposed = randomInts<TypeParam>(std::size_t(depth) * cols, -100, 100);
    std::vector<TypeParam> prepared(transposed.size());
    W::layout(transposed.data(), prepared.data(), depth, cols, R);
    std::size_t at = 0;
    // Prepared memory is read straight through while the loops work out where each element came
    // from. With R = 32 and depth 64, group 1, step 1, j = 2, t = 3 is prepared element 512 + 256
    // + 64 + 3 = 835, taken from column 10, row 35, which is transposed element 675.
    for(std::uint32_t group = 0; group < cols / 8; ++group)
      for(std::uint32_t step = 0; step < depth / R; ++step)
        for(std::uint32_t j = 0; j < 8; ++j)
          for(std::uint32_t t = 0; t < R; ++t, ++at)
            ASSERT_EQ(prepared[at], transposed[std::size_t(group * 8 + j) * depth + step * R + t]);
  }
}

// Sends one matrix through three routes: floats in row order, floats in column order and values
// quantised beforehand. All three must give the same packed elements as the reference.
TYPED_TEST(Packing, PackersAgreeWithEachOtherAndTheLayout) {
  using W = Width<TypeParam>;
  const std::uint32_t R = W::elements();
  // 3.5 * 40 = 140 lies beyond 127, so the 8-bit case includes values that do not fit, while 3.5 *
  // 9000 = 31500 stays inside 16 bits.
  const float mult = sizeof(TypeParam) == 1 ? 40.0f : 9000.0f;
  for(auto [depth, cols] : {std::pair{R, 8u}, {2 * R, 16u}, {256u, 24u}, {512u, 64u}}) {
    const std::vector<float> rowMajor = randomFloats(std::size_t(depth) * cols, -3.5f, 3.5f);
    std::vector<float> transposed(rowMajor.size());
    std::vector<TypeParam> quantised(rowMajor.size());
    for(std::uint32_t k = 0; k < depth; ++k)
      for(std::uint32_t c = 0; c < cols; ++c) {
        // Row k, column c sits at k * cols + c in the row-major input and at c * depth + k in the
        // transposed one.
        transposed[std::size_t(c) * depth + k] = rowMajor[std::size_t(k) * cols + c];
        quantised[std::size_t(c) * depth + k] = W::value(rowMajor[std::size_t(k) * cols + c], mult);
      }
    std::vector<TypeParam> expected(rowMajor.size());
    W::layout(quantised.data(), expected.data(), depth, cols, R);

    auto fromRows = this->buffer(expected.size()), fromColumns = this->buffer(expected.size()),
         fromQuantised = this->buffer(expected.size());
    W::pack(rowMajor.data(), fromRows.data(), mult, depth, cols);
    W::packTransposed(transposed.data(), fromColumns.data(), mult, depth, cols);
    W::packQuantized(quantised.data(), fromQuantised.data(), depth, cols);
    // Comparing each route with the expected layout, and not just with one another, also catches a
    // mistake they have in common.
    EXPECT_EQ(this->head(fromRows), expected) << depth << "x" << cols;
    EXPECT_EQ(this->head(fromColumns), expected) << depth << "x" << cols;
    EXPECT_EQ(this->head(fromQuantised), expected) << depth << "x" << cols;
    EXPECT_TRUE(this->canariesIntact(fromRows));
    EXPECT_TRUE(this->canariesIntact(fromColumns));
    EXPECT_TRUE(this->canariesIntact(fromQuantised));
  }
}

// A depth that is a multiple of the piece but not of R: lane i reads columns i, 8 + i, ... as one
// stream, cut into registers.
TYPED_TEST(Packing, TransposedPackingOfAShortDepthFollowsTheStreams) {
  using W = Width<TypeParam>;
  // Three pieces are 3/4 of a register for 8 bits and 3/2 for 16 bits, so in neither case do
  // columns end on register boundaries.
  const std::uint32_t R = W::elements(), depth = 3 * W::piece();
  const std::uint32_t cols = sizeof(TypeParam) == 1 ? 32 : 16;  // depth * cols / 8 = 3R
  const std::vector<float> transposed = randomFloats(std::size_t(depth) * cols, -2.0f, 2.0f);
  auto out = this->buffer(transposed.size());
  W::packTransposed(transposed.data(), out.data(), 30.0f, depth, cols);
  // Each of the 8 lanes gets an eighth of all elements, which comes to exactly three registers, so
  // no register is left partly filled.
  const std::uint32_t streamLength = depth * cols / 8;
  for(std::uint32_t i = 0; i < 8; ++i)
    for(std::uint32_t e = 0; e < streamLength; ++e) {
      // With R = 32 the 8-bit depth is 24. Lane 1 at e = 40 has used up column 1 and is at row 16
      // of column 9. In the output that is register 1 of the lane, offset 8, or element (8 + 1) *
      // 32 + 8 = 296.
      const std::uint32_t column = 8 * (e / depth) + i, row = e % depth;
      const std::size_t at = (std::size_t(e / R) * 8 + i) * R + e % R;
      ASSERT_EQ(out[at], W::value(transposed[std::size_t(column) * depth + row], 30.0f)) << "lane " << i << " at " << e;
    }
  EXPECT_TRUE(this->canariesIntact(out));
}

TYPED_TEST(Packing, StoredWeightsKeepTheirValues) {
  using W = Width<TypeParam>;
  const std::uint32_t R = W::elements(), depth = 2 * R, cols = 8;
  // The random range stops at -127, so the lowest value occurs only where it is planted below.
  std::vector<TypeParam> transposed = randomInts<TypeParam>(std::size_t(depth) * cols, -127, 127);
  const TypeParam lowest = std::numeric_limits<TypeParam>::min();
  transposed[5] = lowest;
  // Column 3, row R + 1 falls in the second register step, while the first planted value is in
  // column 0 and the first step. Two different lanes and steps are therefore covered.
  transposed[depth * 3 + R + 1] = lowest;
  std::vector<TypeParam> expected(transposed.size()), out(transposed.size());
  // The 8-bit products cannot take -128 (negating it gives -128), so it is stored as -127; the
  // 16-bit ones can.
  std::vector<TypeParam> stored = transposed;
  if(sizeof(TypeParam) == 1)
    std::replace(stored.begin(), stored.end(), lowest, static_cast<TypeParam>(-127));
  W::layout(stored.data(), expected.data(), depth, cols, R);
  W::packQuantized(transposed.data(), out.data(), depth, cols);
  EXPECT_EQ(out, expected);
}

// Selecting columns from a packed matrix must give the same result as selecting them first and
// packing afterwards.
TYPED_TEST(Packing, SelectColumns) {
  using W = Width<TypeParam>;
  const std::uint32_t R = W::elements(), depth = 2 * R, cols = 64;
  // The lowest 8-bit value is kept out because packing would change it, and the expected side is
  // built from the unpacked matrix.
  const auto transposed = randomInts<TypeParam>(std::size_t(depth) * cols, -127, 127);
  std::vector<TypeParam> packed(transposed.size());
  W::packQuantized(transposed.data(), packed.data(), depth, cols);

  std::vector<std::uint32_t> identity(cols);
  for(std::uint32_t i = 0; i < cols; ++i)
    identity[i] = i;
  const std::vector<std::uint32_t> repeated(8, 13u);
  // Includes both ends, 0 and 63, and the repeated columns 8 and 5, in no particular order. Its 16
  // entries make two output groups.
  std::vector<std::uint32_t> shuffled = {63, 0, 7, 8, 8, 31, 2, 40, 5, 5, 62, 9, 16, 33, 1, 60};
  for(const auto& indices : {identity, repeated, shuffled}) {
    // Copies whole columns of depth values in index order, so a repeated index simply appends its
    // column again.
    std::vector<TypeParam> selectedColumns;
    for(std::uint32_t x : indices)
      selectedColumns.insert(selectedColumns.end(), transposed.begin() + std::size_t(x) * depth,
                             transposed.begin() + std::size_t(x + 1) * depth);
    std::vector<TypeParam> expected(selectedColumns.size());
    const auto n = static_cast<std::uint32_t>(indices.size());
    W::layout(selectedColumns.data(), expected.data(), depth, n, R);
    auto out = this->buffer(expected.size());
    // The indices are passed as a begin and an end pointer, and the output width follows from
    // their distance, not from cols.
    W::select(packed.data(), out.data(), depth, cols, indices.data(), indices.data() + n);
    EXPECT_EQ(this->head(out), expected) << n << " columns";
    EXPECT_TRUE(this->canariesIntact(out));
  }
}

// Column indices come from shortlist files; shapes from model files.
TYPED_TEST(Packing, RejectsWhatTheKernelsCannotTake) {
  using W = Width<TypeParam>;
  const std::uint32_t R = W::elements(), depth = 2 * R, cols = 16;
  const std::vector<TypeParam> packed(std::size_t(depth) * cols);
  std::vector<TypeParam> out(packed.size());
  std::vector<float> floats(packed.size());
  const std::string prefix = sizeof(TypeParam) == 1 ? "selectColumns8" : "selectColumns16";
  const std::string packName = sizeof(TypeParam) == 1 ? "packQuantizedTransposed8" : "packQuantizedTransposed16";
  auto message = [](auto&& call) { return qn::test::argumentError(call); };
  // 16 is the first index past the last column. The count of 8 is valid, so only the range check
  // can object.
  const std::vector<std::uint32_t> outside = {0, 1, 2, 3, 16, 5, 6, 7};
  // These indices are all in range, so only their count is wrong.
  const std::vector<std::uint32_t> seven = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(message([&] { W::select(packed.data(), out.data(), depth, cols, outside.data(), outside.data() + 8); }),
            prefix + ": column index 16 out of range for a matrix of 16 columns");
  EXPECT_EQ(message([&] { W::select(packed.data(), out.data(), depth, cols, seven.data(), seven.data() + 7); }),
            prefix + ": 7 columns selected, not a multiple of 8");
  // R + 2 is used with a valid column count, and the next call does the opposite, so each message
  // has a single cause.
  EXPECT_EQ(message([&] { W::packQuantized(packed.data(), out.data(), R + 2, 8); }),
            packName + ": depth " + std::to_string(R + 2) + " is not a multiple of " + std::to_string(R));
  EXPECT_EQ(message([&] { W::packQuantized(packed.data(), out.data(), R, 12); }),
            packName + ": column count 12 is not a multiple of 8");
  // Only the presence of an error is checked, not its wording; "(no error)" is the text compared
  // against for a call that was accepted.
  EXPECT_NE(message([&] { W::packTransposed(floats.data(), out.data(), 1.0f, W::piece() + 1, 8); }), "(no error)");
}

}  // namespace
