/*
 * Checks the tensor operators on the CPU, from casts, joins, splits, transposes and indexed copies
 * to top-k, dense and sparse products. A test takes tensors from the fixture's workspace, runs an
 * operator, reads the result back as a plain vector and compares it with literal numbers or with a
 * slow reference worked out from coordinates. Refused input goes through fatalMessage, and the
 * whole text is compared, so rewording an error in the operators breaks a test here. Random
 * operands come from fixed seeds, which makes a failing case repeat.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/tensors/cpu/blas.h"
#include "tavrin/tensors/cpu/blas_order.h"
#include "tavrin/tensors/tensor_operators.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/tensors/tensor_test_util.h"

namespace {

using qn::test::fatalMessage;
using tavrin::ElementType;
using tavrin::Shape;
using tavrin::TensorPtr;
namespace cpu = tavrin::cpu;

// Draws from [-1, 1) with a generator seeded by the caller, so the same n and seed give the same
// numbers on each run of a given build.
std::vector<float> randomFloats(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for(float& x : v)
    x = dist(gen);
  return v;
}

// T appears only in the return type and cannot be deduced, so callers spell it out. What comes
// back is a vector of its own, which can be kept and compared after the tensor has been written
// again.
template <typename T>
std::vector<T> values(const TensorPtr& t) {
  std::vector<T> v;
  t->get(v);
  return v;
}

class Operators : public ::testing::Test {
protected:
  // The refusal tests go on after a failed check and compare its text. That needs the abort turned
  // into something fatalMessage can catch, so the switch is made before the test body runs.
  void SetUp() override { tavrin::enableThrowOnAbort(); }
  // googletest builds a new fixture object for each test, so tests do not share this workspace or
  // the tensors made through it.
  qn::test::Workspace w;

  // An empty v asks for random numbers, and the element count serves as the seed. Two tensors with
  // equally many elements therefore hold the same numbers: floats({2, 3}) and floats({3, 2})
  // differ in shape alone. To get particular contents, pass them.
  TensorPtr floats(const Shape& shape, std::vector<float> v = {}) {
    if(v.empty())
      v = randomFloats(static_cast<std::size_t>(shape.elements()), static_cast<std::uint32_t>(shape.elements()));
    return w.make<float>(shape, v);
  }
  TensorPtr ids(const Shape& shape, const std::vector<std::uint32_t>& v) { return w.make<std::uint32_t>(shape, v); }
};

TEST_F(Operators, CopyCastAndNaNTest) {
  using tavrin::float16;
  // 1.000732421875 is 1 + 0.75 * 2^-10, three quarters of the way to the next half-precision
  // number, so rounding to nearest would give 0x3c01. 65520 lies halfway between 65504, the
  // largest finite half, and 65536; rounding would make it infinity, while truncation leaves 65504
  // (0x7bff).
  auto f = w.make<float>({4}, {1.000732421875f, -2.f, 65520.f, 0.f});
  auto h = w.make({4}, ElementType::float16);
  cpu::CopyCast(h, f);
  EXPECT_EQ(values<float16>(h)[0].bits, 0x3c00);  // truncated, not rounded
  EXPECT_EQ(values<float16>(h)[2].bits, 0x7bff);
  auto back = w.make({4}, ElementType::float32);
  cpu::CopyCast(back, h);
  EXPECT_EQ(values<float>(back), (std::vector<float>{1.f, -2.f, 65504.f, 0.f}));

  // Same-type copies keep every bit, NaN payloads included; a larger target keeps its tail.
  std::uint32_t nan = 0x7fa00005;
  // The bits go in through memcpy and are checked through memcmp because a NaN compares unequal to
  // itself, and because this pattern has the quiet bit clear: arithmetic on it could set that bit
  // and change the payload.
  std::memcpy(f->data(), &nan, 4);
  auto wide = w.make({6}, ElementType::float32);
  wide->set(7.f);
  cpu::CopyCast(wide, f);
  EXPECT_EQ(std::memcmp(wide->data(), f->data(), 16), 0);
  EXPECT_EQ(wide->get<float>(5), 7.f);
  auto hh = w.make({4}, ElementType::float16);
  // The same check for half precision: 0x7e01 is a NaN with a payload, which a detour through
  // float and back might not keep.
  h->data<std::uint16_t>()[1] = 0x7e01;
  cpu::CopyCast(hh, h);
  EXPECT_EQ(std::memcmp(hh->data(), h->data(), 8), 0);

  // Neither number fits float's 24-bit significand. 16777217 is 2^24 + 1 and goes to the even
  // neighbour 2^24; 4294967295 goes up to 2^32. So integers are rounded to nearest here, unlike
  // the truncating step from float to half.
  auto u = w.make<std::uint32_t>({2}, {16777217u, 4294967295u});
  auto uf = w.make({2}, ElementType::float32);
  cpu::CopyCast(uf, u);
  EXPECT_EQ(values<float>(uf), (std::vector<float>{16777216.f, 4294967296.f}));
  auto uh = w.make({2}, ElementType::float16);
  cpu::CopyCast(uh, u);
  // 16777217 is far beyond the range of half precision and becomes infinity (0x7c00), whereas
  // 65520 above stayed at the largest finite value.
  EXPECT_EQ(values<float16>(uh)[0].bits, 0x7c00);

  // With no elements there is nothing to convert, and the call has to return without a failure.
  cpu::CopyCast(w.make({0}, ElementType::float16), w.make({0}, ElementType::uint32));
  struct Failure {
    ElementType to, from;
    std::string message;
  };
  // The message names either the source or the target of the pair. uint32 is accepted as a source
  // above but refused as a target, even from uint32, so equal types alone do not make a copy
  // possible.
  const Failure failures[] = {
      {ElementType::float32, ElementType::int32, "CopyCastFrom from type int32 not implemented"},
      {ElementType::int32, ElementType::int8, "CopyCastFrom from type int8 not implemented"},
      {ElementType::float64, ElementType::float16, "CopyCastTo to type float64 not implemented"},
      {ElementType::uint32, ElementType::uint32, "CopyCastTo to type uint32 not implemented"},
  };
  for(const Failure& c : failures)
    EXPECT_EQ(fatalMessage([&] { cpu::CopyCast(w.make({2}, c.to), w.make({2}, c.from)); }), c.message);
  EXPECT_EQ(fatalMessage([&] { cpu::IsNaN(f, w.tensors.allocator()); }), "Not implemented");
}

// Joins pieces of the given shapes (each holding its own running numbers) and checks the result
// against a reference built from coordinates.
template <typename T>
void checkConcat(qn::test::Workspace& w, const std::vector<Shape>& shapes, int axis) {
  std::vector<TensorPtr> pieces;
  Shape joined = shapes[0];
  // The joined shape starts with 0 along the axis and grows by the extent of each piece in the
  // loop below; the other dimensions come from the first piece.
  joined.set(axis, 0);
  // The count runs on from one piece to the next, so no two elements are equal and a swapped block
  // shows up. It has to fit the smallest T: the largest case below has 30 elements, well inside
  // int8.
  T next = 1;
  for(const Shape& s : shapes) {
    std::vector<T> v(static_cast<std::size_t>(s.elements()));
    for(T& x : v)
      x = next++;
    pieces.push_back(w.make<T>(s, v));
    joined.set(axis, joined[axis] + s[axis]);
  }
  auto out = w.make(joined, tavrin::typeId<T>());
  cpu::Concatenate(out, pieces, axis);
  std::vector<T> got = values<T>(out);
  std::vector<int> c;
  for(int i = 0; i < joined.elements(); ++i) {
    joined.dims(i, c);
    std::size_t p = 0;
    // Finds the piece that holds this coordinate by taking off the extents of the pieces before
    // it. For {2, 3} and {2, 1} joined on axis 1, coordinate (1, 3) becomes (1, 0) in piece 1,
    // which is its flat element 1 and holds 8. The loop ends because the joined extent is the sum
    // of the pieces.
    while(c[static_cast<std::size_t>(axis)] >= shapes[p][axis])
      c[static_cast<std::size_t>(axis)] -= shapes[p++][axis];
    int flat = 0;
    for(std::size_t d = 0; d < c.size(); ++d)
      flat = flat * shapes[p][static_cast<int>(d)] + c[d];
    ASSERT_EQ(got[static_cast<std::size_t>(i)], pieces[p]->get<T>(static_cast<std::size_t>(flat)))
        << joined << " axis " << axis << " at " << i;
  }
}

TEST_F(Operators, ConcatenateEveryElementSize) {
  struct Case {
    std::vector<Shape> shapes;
    int axis;
  };
  const Case cases[] = {
      {{{2, 3}, {2, 1}}, 1},
      {{{2, 3}, {4, 3}}, 0},
      {{{2, 1, 2}, {2, 3, 2}}, 1},
      {{{3, 2, 5}}, 2},
      {{{1, 3, 2}, {2, 3, 2}, {1, 3, 2}}, 0},
  };
  for(const Case& c : cases) {
    // The four types are 1, 2, 4 and 8 bytes wide, so a copy that gets its byte count wrong for
    // one width fails.
    checkConcat<std::int8_t>(w, c.shapes, c.axis);
    checkConcat<std::uint16_t>(w, c.shapes, c.axis);
    checkConcat<float>(w, c.shapes, c.axis);
    checkConcat<double>(w, c.shapes, c.axis);
  }
  auto out = w.make({2, 4});
  // The second piece has three rows instead of two and is refused after the first has been copied:
  // columns 0 to 2 hold the first piece and column 3 keeps its 0. A caller cannot count on the
  // output being unchanged after this failure.
  out->set(0.f);
  EXPECT_EQ(fatalMessage([&] {
              cpu::Concatenate(out, {floats({2, 3}, {1, 2, 3, 4, 5, 6}), floats({3, 1})}, 1);
            }),
            "First dimension must be equal");
  EXPECT_EQ(values<float>(out), (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0}));
  EXPECT_EQ(fatalMessage([&] {
              cpu::Concatenate(out, {floats({2, 3}), floats({2, 3})}, 1);
            }),
            "Pieces of 6 columns do not fit a joined tensor of 4");
  // Along axis 0 the sizes are compared by element count: 8 + 4 = 12 against the 8 of the output.
  EXPECT_EQ(fatalMessage([&] {
              cpu::Concatenate(out, {floats({2, 4}), floats({1, 4})}, 0);
            }),
            "Pieces of 12 elements do not make a joined tensor of 8");
}

TEST_F(Operators, SplitAddsSlices) {
  std::vector<float> joined(16);
  std::iota(joined.begin(), joined.end(), 0.f);
  auto in = floats({2, 4, 2}, joined);
  std::vector<TensorPtr> grads{w.make({2, 1, 2}), w.make({2, 3, 2})};
  // The parts start at 0.5 rather than 0 to tell adding from overwriting. Along axis 1 of {2, 4,
  // 2} the first part takes elements 0, 1 and 8, 9, which come out as 0.5, 1.5, 8.5 and 9.5.
  for(auto& g : grads)
    g->set(0.5f);
  cpu::Split(grads, in, 1);
  EXPECT_EQ(values<float>(grads[0]), (std::vector<float>{0.5f, 1.5f, 8.5f, 9.5f}));
  EXPECT_EQ(values<float>(grads[1]),
            (std::vector<float>{2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 10.5f, 11.5f, 12.5f, 13.5f, 14.5f, 15.5f}));
  // Last axis, twice: the slices add up.
  auto rows = floats({2, 3}, {1, 2, 3, 4, 5, 6});
  std::vector<TensorPtr> parts{w.make({2, 2}), w.make({2, 1})};
  for(auto& g : parts)
    g->set(0.f);
  cpu::Split(parts, rows, 1);
  cpu::Split(parts, rows, 1);
  EXPECT_EQ(values<float>(parts[0]), (std::vector<float>{2, 4, 8, 10}));
  EXPECT_EQ(values<float>(parts[1]), (std::vector<float>{6, 12}));
  std::vector<TensorPtr> whole{w.make({2, 3})};
  whole[0]->set(1.f);
  cpu::Split(whole, rows, 0);
  EXPECT_EQ(values<float>(whole[0]), (std::vector<float>{2, 3, 4, 5, 6, 7}));
  std::vector<TensorPtr> bad{w.make({3, 1})};
  EXPECT_EQ(fatalMessage([&] { cpu::Split(bad, rows, 1); }), "First dimension must be equal");
}

// The reference permutation: output coordinates o map to input coordinates p[axes[i]] = o[i].
std::vector<float> permuted(const std::vector<float>& in, const Shape& inShape, const std::vector<int>& axes) {
  Shape outShape = inShape;
  for(std::size_t i = 0; i < axes.size(); ++i)
    outShape.set(static_cast<int>(i), inShape[axes[i]]);
  std::vector<float> out(in.size());
  std::vector<int> o, p(axes.size());
  for(int i = 0; i < outShape.elements(); ++i) {
    outShape.dims(i, o);
    // For an input of {2, 3} and axes {1, 0} the output is {3, 2}. Output coordinate (1, 0),
    // element 2, gives p = (0, 1), so it reads input element 0 * 3 + 1 = 1.
    for(std::size_t k = 0; k < axes.size(); ++k)
      p[static_cast<std::size_t>(axes[k])] = o[k];
    int flat = 0;
    for(std::size_t k = 0; k < p.size(); ++k)
      flat = flat * inShape[static_cast<int>(k)] + p[k];
    out[static_cast<std::size_t>(i)] = in[static_cast<std::size_t>(flat)];
  }
  return out;
}

TEST_F(Operators, TransposesArePermutations) {
  // Among the matrices, 32x48 and 16x16 have both sides divisible by 16 and 30x48 does not, so a
  // transpose that works in tiles meets full tiles as well as leftovers. Several shapes have an
  // extent of 1, where a wrong stride is easy to overlook.
  const std::vector<Shape> shapes{{7},       {3, 5},    {32, 48},     {30, 48},     {16, 16},
                                  {2, 3, 5}, {1, 4, 3}, {2, 3, 4, 5}, {3, 1, 2, 7}, {2, 5, 3, 1}};
  for(const Shape& shape : shapes) {
    std::vector<int> axes(shape.size());
    // next_permutation steps upwards and stops after the last order, so the axes must start sorted
    // for the loop to reach each permutation, 24 of them for four dimensions. The do-while also
    // tests the unchanged order, and the single order of the 1-D shape.
    std::iota(axes.begin(), axes.end(), 0);
    auto in = floats(shape);
    std::vector<float> src = values<float>(in);
    do {
      std::vector<float> expect = permuted(src, shape, axes);
      Shape outShape = shape;
      for(std::size_t i = 0; i < axes.size(); ++i)
        outShape.set(static_cast<int>(i), shape[axes[i]]);
      auto out = w.make(outShape);
      cpu::TransposeND(out, in, axes);
      ASSERT_EQ(values<float>(out), expect) << shape;
      // The gradient adds: twice into zeros gives twice the permutation.
      auto grad = w.make(outShape);
      grad->set(0.f);
      cpu::TransposeNDGrad(grad, in, axes);
      cpu::TransposeNDGrad(grad, in, axes);
      std::vector<float> got = values<float>(grad);
      // Doubling is exact in float, which is why the sums can be compared for equality instead of
      // within a tolerance.
      for(std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expect[i] + expect[i]) << shape;
    } while(std::next_permutation(axes.begin(), axes.end()));
  }
  auto five = w.make({1, 1, 1, 1, 2});
  EXPECT_EQ(fatalMessage([&] {
              cpu::TransposeND(five, five, {0, 1, 2, 4, 3});
            }),
            "Recompile with CONST_SHAPE_DIMS >= 5");
  EXPECT_EQ(fatalMessage([&] {
              cpu::TransposeNDGrad(five, five, {0, 1, 2, 4, 3});
            }),
            "Recompile with CONST_SHAPE_DIMS >= 5");
  EXPECT_EQ(fatalMessage([&] {
              cpu::TransposeFirst3In4(five, five, {0, 1, 2});
            }),
            "This function handles only 4D arrays.");
  // Empty tensors have nothing to move.
  auto empty = w.make({2, 0, 3, 4});
  cpu::TransposeND(empty, empty, {0, 2, 1, 3});
  cpu::TransposeNDGrad(empty, empty, {0, 2, 1, 3});
  auto empty2 = w.make({0, 16});
  cpu::TransposeND(w.make({16, 0}), empty2, {1, 0});
}

TEST_F(Operators, RowsAndColumns) {
  auto m = floats({3, 2}, {1, 2, 3, 4, 5, 6});
  auto out = w.make({3, 2});
  // Indices may repeat and come in any order: row 2 is copied to the first and last output rows.
  cpu::CopyRows(out, m, ids({3}, {2, 0, 2}));
  EXPECT_EQ(values<float>(out), (std::vector<float>{5, 6, 1, 2, 5, 6}));

  auto target = floats({3, 2}, {0, 0, 0, 0, 0, 0});
  // Pasting adds to the target. Both source rows go to row 1, which ends up as 1 + 3 and 2 + 4;
  // with overwriting, 3 and 4 would be left.
  cpu::PasteRows(target, floats({2, 2}, {1, 2, 3, 4}), ids({2}, {1, 1}));
  EXPECT_EQ(values<float>(target), (std::vector<float>{0, 0, 4, 6, 0, 0}));

  auto wide = floats({2, 3}, {1, 2, 3, 4, 5, 6});
  auto col = w.make({2, 1});
  cpu::CopyCols(col, wide, ids({1}, {1}));
  EXPECT_EQ(values<float>(col), (std::vector<float>{2, 5}));

  auto sums = floats({2, 3}, {0, 0, 0, 0, 0, 0});
  // Both source columns go to column 0, so the first row collects 1 + 2 = 3 and the second 3 + 4 =
  // 7.
  cpu::PasteCols(sums, floats({2, 2}, {1, 2, 3, 4}), ids({2}, {0, 0}));
  EXPECT_EQ(values<float>(sums), (std::vector<float>{3, 0, 0, 7, 0, 0}));

  // Indices come from outside: one out of range is refused before anything is written.
  struct Bad {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  auto zeros = floats({3, 2}, {0, 0, 0, 0, 0, 0});
  const Bad bad[] = {
      {"CopyRows",
       [&] {
         cpu::CopyRows(out, m, ids({2}, {0, 3}));
       },
       "Index 3 is out of range for 3 rows"},
      {"PasteRows",
       [&] {
         // The valid indices 0 and 1 come before the bad one on purpose. That zeros is still all 0
         // after the loop shows that the whole index list is checked before the first row is
         // added.
         cpu::PasteRows(zeros, m, ids({3}, {0, 1, 3}));
       },
       "Index 3 is out of range for 3 rows"},
      {"CopyCols", [&] { cpu::CopyCols(col, wide, ids({1}, {3})); }, "Index 3 is out of range for 3 columns"},
      {"PasteCols", [&] { cpu::PasteCols(sums, col, ids({1}, {7})); }, "Index 7 is out of range for 3 columns"},
      {"CopyRows int32", [&] { cpu::CopyRows(out, m, w.make<std::int32_t>({1}, {0})); },
       "Requested type (uint32) and underlying type (int32) do not match"},
      {"PasteCols int32", [&] { cpu::PasteCols(sums, col, w.make<std::int32_t>({1}, {0})); },
       "Requested type (uint32) and underlying type (int32) do not match"},
  };
  for(const Bad& b : bad)
    EXPECT_EQ(fatalMessage(b.call), b.message) << b.name;
  EXPECT_EQ(values<float>(zeros), (std::vector<float>(6, 0.f)));
}

// A last dimension of 0 (a zero-width parameter from a model file) has no columns to divide the
// element count by: its rows are still counted, and nothing is copied.
TEST_F(Operators, ZeroWidthRowsAndColumns) {
  auto noIds = w.make({0}, ElementType::uint32);
  auto narrow = w.make({3, 0});
  cpu::CopyRows(w.make({2, 0}), narrow, ids({2}, {2, 0}));
  cpu::PasteRows(narrow, w.make({2, 0}), ids({2}, {1, 1}));
  cpu::CopyCols(w.make({3, 0}), narrow, noIds);
  cpu::PasteCols(narrow, w.make({3, 0}), noIds);
  EXPECT_EQ(fatalMessage([&] {
              cpu::CopyRows(w.make({1, 0}), narrow, ids({1}, {3}));
            }),
            "Index 3 is out of range for 3 rows");
  EXPECT_EQ(fatalMessage([&] {
              cpu::PasteRows(narrow, w.make({1, 0}), ids({1}, {3}));
            }),
            "Index 3 is out of range for 3 rows");
  // Three rows of width 0 still have rows 0 to 2, but there are no columns at all, so even column
  // 0 is refused.
  EXPECT_EQ(fatalMessage([&] {
              cpu::CopyCols(w.make({3, 1}), narrow, ids({1}, {0}));
            }),
            "Index 0 is out of range for 0 columns");

  // Empty pieces join and split along the last axis beside full ones.
  auto full = floats({2, 3}, {1, 2, 3, 4, 5, 6});
  auto joined = w.make({2, 3});
  cpu::Concatenate(joined, {w.make({2, 0}), full, w.make({2, 0})}, 1);
  EXPECT_EQ(values<float>(joined), values<float>(full));
  cpu::Concatenate(w.make({2, 0}), {w.make({2, 0}), w.make({2, 0})}, 1);
  std::vector<TensorPtr> parts{w.make({2, 0}), w.make({2, 3})};
  parts[1]->set(0.f);
  cpu::Split(parts, full, 1);
  EXPECT_EQ(values<float>(parts[1]), values<float>(full));
  // A piece of width 0 adds no elements, yet its row count must still match the others.
  EXPECT_EQ(fatalMessage([&] {
              cpu::Concatenate(joined, {w.make({3, 0}), full}, 1);
            }),
            "First dimension must be equal");
  std::vector<TensorPtr> badParts{w.make({3, 0}), w.make({2, 3})};
  EXPECT_EQ(fatalMessage([&] { cpu::Split(badParts, full, 1); }), "First dimension must be equal");
}

TEST_F(Operators, SelectAndInsert) {
  std::vector<float> v12(12), v10(10), v15(15);
  std::iota(v12.begin(), v12.end(), 0.f);
  std::iota(v10.begin(), v10.end(), 0.f);
  std::iota(v15.begin(), v15.end(), 0.f);
  struct Case {
    Shape inShape;
    std::vector<float> in;
    int axis;
    Shape idxShape;
    std::vector<std::uint32_t> idx;
    Shape outShape;
    std::vector<float> expect;
  };
  // An output element keeps its coordinates except along the axis, where the index tensor supplies
  // the position. In the second case row 1 asks for column 1 twice and gets 5 + 1 = 6 both times.
  // An index dimension of 1 is reused along the output: {4, 2} read from rows starting at 0, 5 and
  // 10 gives 4, 2, 9, 7, 14, 12.
  const Case cases[] = {
      // rows 3 and 1 (block path, slices of 3)
      {{4, 3}, v12, 0, {2, 1}, {3, 1}, {2, 3}, {9, 10, 11, 3, 4, 5}},
      // the last axis, a different pair per row (block path, single elements)
      {{2, 5}, v10, 1, {2, 2}, {4, 0, 1, 1}, {2, 2}, {4, 0, 6, 6}},
      // a different row for each column (element path)
      {{3, 2}, std::vector<float>{0, 1, 2, 3, 4, 5}, 0, {2, 2}, {2, 0, 1, 1}, {2, 2}, {4, 1, 2, 3}},
      // indices broadcast over the rows
      {{3, 5}, v15, 1, {1, 2}, {4, 2}, {3, 2}, {4, 2, 9, 7, 14, 12}},
      // a middle axis of a 3-D tensor
      {{2, 3, 2}, v12, 1, {1, 2, 1}, {2, 0}, {2, 2, 2}, {4, 5, 0, 1, 10, 11, 6, 7}},
  };
  for(const Case& c : cases) {
    auto in = floats(c.inShape, c.in);
    auto out = w.make(c.outShape);
    cpu::Select(out, in, ids(c.idxShape, c.idx), c.axis);
    EXPECT_EQ(values<float>(out), c.expect) << c.inShape << " axis " << c.axis;
  }

  auto big = floats({4, 3}, std::vector<float>(12, 0.f));
  auto picked = floats({2, 3}, {1, 2, 3, 4, 5, 6});
  auto where = ids({2, 1}, {3, 1});
  // Insert is the reverse of Select and adds: the first picked row goes to row 3 and the second to
  // row 1. Running it again doubles them, and in the small case below the repeated index 1
  // collects 1.5 + 2.
  cpu::Insert(big, picked, where, 0);
  EXPECT_EQ(values<float>(big), (std::vector<float>{0, 0, 0, 4, 5, 6, 0, 0, 0, 1, 2, 3}));
  cpu::Insert(big, picked, where, 0);
  EXPECT_EQ(values<float>(big), (std::vector<float>{0, 0, 0, 8, 10, 12, 0, 0, 0, 2, 4, 6}));
  auto same = floats({1, 3}, {0, 0, 0});
  cpu::Insert(same, floats({1, 2}, {1.5f, 2.f}), ids({1, 2}, {1, 1}), 1);
  EXPECT_EQ(values<float>(same), (std::vector<float>{0, 3.5f, 0}));

  auto out = w.make({2, 3});
  EXPECT_EQ(fatalMessage([&] {
              cpu::Select(out, big, ids({2, 1}, {4, 0}), 0);
            }),
            "Index 4 is out of range for 4 positions along the axis");
  EXPECT_EQ(fatalMessage([&] {
              cpu::Insert(big, picked, ids({2, 1}, {0, 9}), 0);
            }),
            "Index 9 is out of range for 4 positions along the axis");
  EXPECT_EQ(fatalMessage([&] {
              cpu::Select(out, big, w.make<std::int32_t>({2, 1}, {0, 0}), 0);
            }),
            "Requested type (uint32) and underlying type (int32) do not match");
  // A matrix's last dimension is reported as dimension 3, counted as if the shape had been
  // extended to four dimensions at the front.
  EXPECT_EQ(fatalMessage([&] {
              cpu::Select(out, floats({4, 2}), ids({2, 1}, {0, 0}), 0);
            }),
            "Gathered tensors disagree in dimension 3: 2 and 3");
  EXPECT_EQ(fatalMessage([&] {
              cpu::Select(out, big, ids({2, 2}, {0, 0, 0, 0}), 0);
            }),
            "Indices of size 2 in dimension 3 do not broadcast to 3");
  auto five = w.make({1, 1, 1, 1, 2});
  EXPECT_EQ(fatalMessage([&] { cpu::Insert(five, five, ids({1}, {0}), 4); }), "Recompile with CONST_SHAPE_DIMS >= 5");
}

TEST_F(Operators, TopKWithTies) {
  struct Case {
    Shape shape;
    std::vector<float> in;
    int k;
    bool descending;
    std::vector<float> values;
    std::vector<std::uint32_t> positions;
  };
  // Positions count within a row, not through the whole tensor: in the last case the second row's
  // 8 and 7 are at 0 and 2.
  const Case cases[] = {
      {{1, 3}, {3, 1, 2}, 2, true, {3, 2}, {0, 2}},
      {{1, 3}, {3, 1, 2}, 2, false, {1, 2}, {1, 2}},
      {{1, 3}, {3, 1, 2}, 3, true, {3, 2, 1}, {0, 2, 1}},
      {{2, 4}, {1, 4, 2, 3, 8, 5, 7, 6}, 2, true, {4, 3, 8, 7}, {1, 3, 0, 2}},
  };
  for(const Case& c : cases) {
    auto vals = w.make({c.shape[0], c.k});
    auto pos = w.make({c.shape[0], c.k}, ElementType::uint32);
    cpu::TopK(vals, pos, w.tensors.allocator(), floats(c.shape, c.in), c.k, 1, c.descending);
    EXPECT_EQ(values<float>(vals), c.values);
    EXPECT_EQ(values<std::uint32_t>(pos), c.positions);
  }
  // Ties: the values are the k best in order, the positions name cells that hold them.
  std::vector<float> tied{2, 5, 5, 1, 5, 2, 0, 5, 5, 5, 1, 5};
  auto in = floats({3, 4}, tied);
  auto vals = w.make({3, 3});
  auto pos = w.make({3, 3}, ElementType::uint32);
  cpu::TopK(vals, pos, w.tensors.allocator(), in, 3, 1, true);
  EXPECT_EQ(values<float>(vals), (std::vector<float>{5, 5, 2, 5, 5, 2, 5, 5, 5}));
  std::vector<std::uint32_t> p = values<std::uint32_t>(pos);
  // Which of several equal cells comes first is left open, so the exact positions are not
  // compared. Two things are: the three positions of a row differ, since otherwise one cell named
  // twice would pass for two equal ones, and the cell at each position holds the value reported
  // for it.
  for(std::size_t r = 0; r < 3; ++r) {
    std::vector<std::uint32_t> row(p.begin() + static_cast<long>(r * 3), p.begin() + static_cast<long>(r * 3 + 3));
    std::sort(row.begin(), row.end());
    EXPECT_EQ(std::unique(row.begin(), row.end()), row.end());
    for(std::size_t j = 0; j < 3; ++j)
      EXPECT_EQ(tied[r * 4 + p[r * 3 + j]], values<float>(vals)[r * 3 + j]);
  }

  // The leading dimensions are folded: 2x3x4 is treated as 6 rows of 4, giving 6x2 outputs for k =
  // 2. The allocator may be null here.
  auto x = floats({2, 3, 4});
  auto v6 = w.make({6, 2});
  auto i6 = w.make({6, 2}, ElementType::uint32);
  cpu::TopK(v6, i6, nullptr, x, 2, 2, true);
  const Shape three{2, 3, 4};
  EXPECT_EQ(fatalMessage([&] { cpu::TopK(v6, i6, nullptr, x, 2, 1, true); }), "Currently only works for last axis");
  // The axis has to be given as its plain number: -1 is refused even though the last axis is the
  // one supported.
  EXPECT_EQ(fatalMessage([&] { cpu::TopK(v6, i6, nullptr, x, 2, -1, true); }), "Currently only works for last axis");
  EXPECT_EQ(fatalMessage([&] { cpu::TopK(v6, i6, nullptr, x, 5, 2, true); }),
            "Cannot select more than 4 elements for axis 2");
  EXPECT_EQ(fatalMessage([&] {
              cpu::TopK(v6, w.make({6, 2}, ElementType::int32), nullptr, x, 2, 2, true);
            }),
            "Output should be have type uint32");
  EXPECT_EQ(fatalMessage([&] { cpu::TopK(v6, i6, nullptr, w.make(three, ElementType::float16), 2, 2, true); }),
            "Input should have type float32");
  // Selecting nothing is accepted and must return without a failure.
  cpu::TopK(v6, i6, nullptr, x, 0, 2, true);
}

// op(X) as a double matrix, X folded into rows x cols.
double at(const std::vector<float>& x, int cols, bool trans, int r, int c) {
  // cols is the width of X as stored, before any transposition. With 2x3 numbers and trans set,
  // element (2, 1) of op(X) is stored element 1 * 3 + 2 = 5.
  return trans ? x[static_cast<std::size_t>(c) * cols + r] : x[static_cast<std::size_t>(r) * cols + c];
}

TEST_F(Operators, FloatProductsAgainstDoubles) {
  struct Case {
    Shape a, b;
    bool transA, transB;
  };
  const Case cases[] = {
      {{2, 3, 4}, {4, 5}, false, false},
      {{4, 6}, {4, 3}, true, false},
      {{7, 3}, {5, 3}, false, true},
      {{13, 17}, {19, 13}, true, true},
      {{1, 1}, {1, 1}, false, false},
      {{3, 1, 9}, {9, 11}, false, false},
      // One row or one column of result, each way round, folded and long.
      {{1, 9}, {9, 7}, false, false},
      {{9, 1}, {9, 7}, true, false},
      {{1, 9}, {7, 9}, false, true},
      {{9, 1}, {7, 9}, true, true},
      {{6, 9}, {9, 1}, false, false},
      {{9, 6}, {9, 1}, true, false},
      {{6, 9}, {1, 9}, false, true},
      {{9, 6}, {1, 9}, true, true},
      {{1, 1, 300}, {300, 40}, false, false},
      {{300, 1}, {40, 300}, true, true},
      {{2, 3, 64}, {1, 64}, false, true},
      {{1, 5}, {5, 1}, false, false},
      // A beam's rows against a weight matrix, each way round, folded; nine rows are past the
      // few-rows product.
      {{4, 37}, {37, 29}, false, false},
      {{37, 4}, {29, 37}, true, true},
      {{2, 3, 19}, {41, 19}, false, true},
      {{19, 8}, {19, 23}, true, false},
      {{9, 21}, {21, 17}, false, false},
      {{1, 33}, {50, 33}, false, true},
  };
  for(const Case& c : cases) {
    for(float beta : {0.f, 1.f}) {
      auto A = floats(c.a), B = floats(c.b);
      // Everything before the last dimension is folded into rows, so {2, 3, 4} counts as 6x4. The
      // division needs a last dimension other than 0; products with empty extents have their own
      // test below.
      const int colsA = c.a[-1], rowsA = c.a.elements() / colsA, colsB = c.b[-1], rowsB = c.b.elements() / colsB;
      // M, K and N are taken after transposition: {9, 1} and {7, 9}, both transposed, give M = 1,
      // K = 9, N = 7. A new case has to agree on K from both sides, because K is read from A
      // alone.
      const int M = c.transA ? colsA : rowsA, K = c.transA ? rowsA : colsA, N = c.transB ? rowsB : colsB;
      std::vector<float> a = values<float>(A), b = values<float>(B);
      // With beta 0, whatever C held goes, NaN included.
      std::vector<float> c0 = beta == 0.f ? std::vector<float>(static_cast<std::size_t>(M * N), std::nanf(""))
                                          : randomFloats(static_cast<std::size_t>(M * N), 99);
      auto C = floats({M, N}, c0);
      tavrin::matmulFloat(C, A, B, c.transA, c.transB, beta, 0.5f);
      std::vector<float> got = values<float>(C);
      for(int i = 0; i < M; ++i)
        for(int j = 0; j < N; ++j) {
          double sum = 0;
          for(int k = 0; k < K; ++k)
            sum += at(a, colsA, c.transA, i, k) * at(b, colsB, c.transB, k, j);
          double expect = 0.5 * sum + (beta == 0.f ? 0.0 : beta * c0[static_cast<std::size_t>(i * N + j)]);
          // Rounding errors add up over the K terms of a sum, so the tolerance grows with K. The
          // reference sums in double and adds next to nothing to the error.
          ASSERT_NEAR(got[static_cast<std::size_t>(i * N + j)], expect, 1e-5 * (K + 1)) << c.a << c.b;
        }
    }
  }
}

TEST_F(Operators, BatchedProductsBroadcast) {
  struct Case {
    Shape a, b;
    bool transA, transB;
  };
  const Case cases[] = {
      {{4, 2, 3}, {1, 3, 5}, false, false},
      {{2, 2, 3}, {4, 3, 5}, false, false},
      {{3, 3, 2}, {3, 5, 3}, true, true},
      {{1, 7, 5}, {2, 2, 5, 3}, false, false},
      // One row or one column per product, as attention's decoder steps have.
      {{4, 1, 3}, {1, 3, 5}, false, false},
      {{2, 3, 1}, {2, 3, 5}, true, false},
      {{3, 2, 3}, {3, 1, 3}, false, true},
      {{2, 4, 3}, {1, 3, 1}, false, false},
      {{8, 1, 16}, {8, 40, 16}, false, true},
  };
  for(const Case& c : cases) {
    auto A = floats(c.a), B = floats(c.b);
    // The number of matrices is what remains after the last two dimensions, so {2, 2, 5, 3} holds
    // 60 / 15 = 4 and the output is one flat batch of 4.
    const int batchA = c.a.elements() / (c.a[-1] * c.a[-2]), batchB = c.b.elements() / (c.b[-1] * c.b[-2]);
    const int m = c.transA ? c.a[-1] : c.a[-2], k = c.transA ? c.a[-2] : c.a[-1], n = c.transB ? c.b[-2] : c.b[-1];
    const int batch = std::max(batchA, batchB);
    auto C = w.make({batch, m, n});
    C->set(0.f);
    tavrin::matmulFloatBatchedWrapper(C, w.tensors.allocator(), A, B, c.transA, c.transB, 0.f, 1.f);
    std::vector<float> a = values<float>(A), b = values<float>(B), got = values<float>(C);
    for(int item = 0; item < batch; ++item) {
      // The operand with fewer matrices is reused in turn. With {2, 2, 3} against a batch of 4,
      // item 3 takes matrix 3 % 2 = 1, the floats 6 to 11 of A.
      const std::vector<float> ai(a.begin() + (item % batchA) * m * k, a.begin() + (item % batchA + 1) * m * k);
      const std::vector<float> bi(b.begin() + (item % batchB) * n * k, b.begin() + (item % batchB + 1) * n * k);
      for(int i = 0; i < m; ++i)
        for(int j = 0; j < n; ++j) {
          double sum = 0;
          for(int x = 0; x < k; ++x)
            sum += at(ai, c.a[-1], c.transA, i, x) * at(bi, c.b[-1], c.transB, x, j);
          ASSERT_NEAR(got[static_cast<std::size_t>((item * m + i) * n + j)], sum, 1e-5 * (k + 1)) << c.a << c.b;
        }
    }
  }
}

// Under integer products, a model's float products keep the general product: one row or one
// column gives the same bits as the BLAS's general product on the same operands (also where a
// BLAS-order product stands in for it, on the BLAS cores it was checked against; elsewhere within a
// tolerance). Batched products (attention) sum each result in one chain, on every backend.
TEST_F(Operators, IntegerBackendKeepsTheGeneralProduct) {
  // Switched on before the first tensor is made, so the operands and results are created with the
  // setting in place.
  w.backend->setInt8(true);
  const std::string core = cpu::blas::coreName();
  const bool bitwise = core == "Haswell" || core == "Zen";
  struct Case {
    Shape a, b;
    bool transA, transB;
  };
  const Case cases[] = {
      {{1, 300}, {300, 40}, false, false},
      {{9, 1}, {7, 9}, true, true},
      {{6, 9}, {9, 1}, false, false},
      {{8, 1, 16}, {8, 40, 16}, false, true},
      {{8, 1, 40}, {8, 40, 16}, false, false},
      // A beam of four's attention over a source of 119 pieces, queries against keys and weights
      // against values; two, three and six rows; an inner dimension the BLAS splits.
      {{16, 4, 32}, {16, 119, 32}, false, true},
      {{16, 4, 119}, {16, 119, 32}, false, false},
      {{2, 6, 40}, {2, 17, 40}, false, true},
      {{2, 3, 33}, {2, 33, 17}, false, false},
      {{3, 2}, {9, 3}, true, true},
      {{1, 400}, {400, 24}, false, false},
      // Four rows against a weight matrix, both layouts.
      {{4, 64}, {33, 64}, false, true},
      {{64, 4}, {64, 33}, true, false},
  };
  for(const Case& c : cases) {
    auto A = floats(c.a), B = floats(c.b);
    const int colsA = c.a[-1], colsB = c.b[-1];
    // Three dimensions in A select the batched call here, so a folded 3-D operand cannot be listed
    // as a single product. The loop below steps through A and B together without a modulo, so both
    // need the same batch count.
    const bool batched = c.a.size() == 3;
    const int m = c.transA ? colsA : c.a[-2], k = c.transA ? c.a[-2] : colsA, n = c.transB ? c.b[-2] : colsB;
    const int batch = batched ? c.a[0] : 1;
    auto C = w.make({batch, m, n});
    std::vector<float> expected(static_cast<std::size_t>(batch * m * n));
    const bool chained = batched && cpu::blasOrderGemmAvailable();
    for(int i = 0; i < batch; ++i) {
      const float* a = A->data<float>() + i * m * k;
      const float* b = B->data<float>() + i * n * k;
      float* e = expected.data() + i * m * n;
      if(!chained) {
        cpu::blas::sgemm(c.transA, c.transB, m, n, k, 0.25f, a, colsA, b, colsB, 0.f, e, n);
        continue;
      }
      for(int r = 0; r < m; ++r)
        for(int j = 0; j < n; ++j) {
          float acc = 0.f;
          // std::fma rounds once per step. A separate multiply and add would round twice, and
          // another order of x could round differently, so either could change the last bits and
          // fail the memcmp below.
          for(int x = 0; x < k; ++x)
            acc = std::fma(c.transA ? a[x * colsA + r] : a[r * colsA + x], c.transB ? b[j * colsB + x] : b[x * colsB + j],
                           acc);
          e[r * n + j] = 0.25f * acc;
        }
    }
    if(batched)
      tavrin::matmulFloatBatchedWrapper(C, w.tensors.allocator(), A, B, c.transA, c.transB, 0.f, 0.25f);
    else
      tavrin::matmulFloat(C, A, B, c.transA, c.transB, 0.f, 0.25f);
    const std::vector<float> got = values<float>(C);
    // The chained reference does not depend on the BLAS core, so batched results are compared bit
    // for bit wherever it is available. memcmp is stricter than ==: it also tells 0 from -0.
    if(bitwise || chained) {
      EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * sizeof(float))) << c.a << c.b;
    } else {
      for(std::size_t e = 0; e < got.size(); ++e)
        ASSERT_NEAR(got[e], expected[e], 1e-5 * (k + 1)) << c.a << c.b;
    }
  }
}

// Products with an empty extent: an inner dimension K of 0 leaves beta * C (beta 0 clears C,
// whatever it held), an empty M or N leaves nothing to compute.
TEST_F(Operators, EmptyProducts) {
  struct Case {
    Shape a, b;
    bool transA, transB;
    Shape c;
  };
  const float nan = std::nanf("");
  // The last shape of a case is that of the result. A and B are made without contents: where
  // either has elements, the result is empty and none of them matter.
  const Case single[] = {
      {{3, 0}, {0, 4}, false, false, {3, 4}}, {{0, 3}, {0, 4}, true, false, {3, 4}},
      {{3, 0}, {4, 0}, false, true, {3, 4}},  {{2, 3, 0}, {0, 4}, false, false, {6, 4}},
      {{0, 5}, {5, 4}, false, false, {0, 4}}, {{3, 5}, {5, 0}, false, false, {3, 0}},
      {{3, 5}, {0, 5}, false, true, {3, 0}},
  };
  const Case batched[] = {
      {{2, 3, 0}, {2, 0, 4}, false, false, {2, 3, 4}}, {{2, 0, 3}, {1, 0, 4}, true, false, {2, 3, 4}},
      {{2, 3, 0}, {1, 4, 0}, false, true, {2, 3, 4}},  {{2, 0, 3}, {2, 3, 4}, false, false, {2, 0, 4}},
      {{0, 3, 4}, {1, 4, 5}, false, false, {0, 3, 5}}, {{2, 3, 4}, {2, 4, 0}, false, false, {2, 3, 0}},
  };
  for(const bool isBatched : {false, true}) {
    // The two arrays have different lengths and so different types; copying them into vectors
    // gives the conditional one type. The loop keeps that temporary vector alive until it ends.
    for(const Case& c : isBatched ? std::vector<Case>(std::begin(batched), std::end(batched))
                                  : std::vector<Case>(std::begin(single), std::end(single))) {
      for(const float beta : {0.f, 0.5f, 1.f}) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " beta " << beta);
        auto A = w.make(c.a), B = w.make(c.b), C = w.make(c.c);
        std::vector<float> before = randomFloats(static_cast<std::size_t>(c.c.elements()), 7);
        if(!before.empty()) {
          // The NaN shows whether beta 0 clears C or merely multiplies it, which would leave the
          // NaN in place.
          before[0] = nan;
          C->set(before.data(), before.data() + before.size());
        }
        if(isBatched)
          tavrin::matmulFloatBatchedWrapper(C, w.tensors.allocator(), A, B, c.transA, c.transB, beta, 1.f);
        else
          tavrin::matmulFloat(C, A, B, c.transA, c.transB, beta, 1.f);
        // For an empty result the call only has to return.
        if(before.empty())
          continue;
        const std::vector<float> got = values<float>(C);
        ASSERT_EQ(got.size(), before.size());
        if(beta == 0.f)
          EXPECT_EQ(got, std::vector<float>(before.size(), 0.f));
        else
          for(std::size_t i = 1; i < got.size(); ++i)
            ASSERT_EQ(got[i], beta * before[i]) << i;
      }
    }
  }
}

TEST_F(Operators, SparseProduct) {
  // S (3x4) has rows {1: 2 at column 0, 1 at column 3}, {} and {0.5 at column 2}.
  auto values_ = floats({3}, {2.f, 1.f, 0.5f});
  auto indices = ids({3}, {0, 3, 2});
  // Row i owns the entries from offsets[i] up to but not including offsets[i + 1], so three rows
  // need four offsets, and the equal pair 2, 2 makes row 1 empty.
  auto offsets = ids({4}, {0, 2, 2, 3});
  auto D = floats({4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  auto C = floats({3, 2}, {9, 9, 9, 9, 9, 9});
  // A column index of S picks a row of D. Row 0 is 2 * (1, 2) + 1 * (7, 8) = (9, 12), and row 2 is
  // 0.5 * (5, 6) = (2.5, 3).
  cpu::CSRProd(C, nullptr, values_, indices, offsets, D, false, false, 0.f);
  // The empty row is 0 with beta 0, not what C held before.
  EXPECT_EQ(values<float>(C), (std::vector<float>{9, 12, 0, 0, 2.5f, 3}));
  cpu::CSRProd(C, nullptr, values_, indices, offsets, D, false, false, 1.f);
  EXPECT_EQ(values<float>(C), (std::vector<float>{18, 24, 0, 0, 5, 6}));

  struct Bad {
    std::function<void()> call;
    std::string message;
  };
  const Bad bad[] = {
      {[&] {
         cpu::CSRProd(w.make({3, 3}), nullptr, values_, indices, offsets, D, false, false, 0.f);
       },
       "Inconsistent outer dimensions in CSR product"},
      {[&] {
         cpu::CSRProd(C, nullptr, values_, indices, ids({3}, {0, 1, 2}), D, false, false, 0.f);
       },
       "Unexpected number of rows in CSR argument"},
      {[&] {
         cpu::CSRProd(C, nullptr, values_, ids({2}, {0, 1}), offsets, D, false, false, 0.f);
       },
       "CSR values and indices must have the same size"},
      {[&] {
         // The output and D have the shapes the transposed S would need, 4x2 and 3x2, so the
         // refusal comes from the flag and not from a size check.
         cpu::CSRProd(w.make({4, 2}), nullptr, values_, indices, offsets, w.make({3, 2}), true, false, 0.f);
       },
       "CSRProd for transS=true, swapOperands=false is not yet implemented for CPU"},
      {[&] { cpu::CSRProd(C, nullptr, values_, indices, offsets, D, false, false, 0.5f); },
       "cpu::CSRProd only supports beta = 0 or 1"},
      {[&] {
         cpu::CSRProd(C, nullptr, values_, ids({3}, {0, 4, 2}), offsets, D, false, false, 0.f);
       },
       "CSR index 4 is out of range for 4 rows"},
      {[&] {
         // Row 1 would run from entry 2 back to entry 1.
         cpu::CSRProd(C, nullptr, values_, indices, ids({4}, {0, 2, 1, 3}), D, false, false, 0.f);
       },
       "CSR offsets of row 1 are out of order"},
  };
  for(const Bad& b : bad)
    EXPECT_EQ(fatalMessage(b.call), b.message);
  // Several of the refused calls had beta 0 and C as their output. That C still holds the earlier
  // result shows the checks come before it is cleared or written.
  EXPECT_EQ(values<float>(C), (std::vector<float>{18, 24, 0, 0, 5, 6}));
}

}  // namespace
