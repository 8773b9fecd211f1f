// Values the operator nodes compute, against plain loops on random data, at last dimensions 3,
// 4 and 8 (the scalar, 4-wide and 8-wide kernel paths).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "tavrin/common/io.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/io/io_test_util.h"
#include "tests/tavrin/operators/operators_test_util.h"

namespace {

using qn::test::input;
using qn::test::randomValues;
using qn::test::valuesOf;
using tavrin::ElementType;
using tavrin::NodePtr;
using tavrin::Shape;

// These widths become the last dimension, where the kernel path is decided: 3 is a multiple of
// neither 4 nor 8, 4 only of the first, and 8 of both. Some tests rely on the smallest being 3,
// for instance by using column index 2.
const int kWidths[] = {3, 4, 8};
constexpr int kRows = 2;

// Compares a node's floats with a reference in double. The allowed error grows with the expected
// value: by default 2e-5 at 0 and 2e-3 at 99. A tolerance of 0 demands equality, which callers use
// for operators that only move data.
void expectClose(const std::vector<float>& got, const std::vector<double>& want, const std::string& what,
                 double tolerance = 2e-5) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for(std::size_t i = 0; i < got.size(); ++i) {
    // A NaN lies near nothing, so EXPECT_NEAR could not confirm an expected one.
    if(std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tolerance * (1 + std::fabs(want[i]))) << what << " at " << i;
    }
  }
}

double sigmoidRef(double x) {
  return 1 / (1 + std::exp(-x));
}

TEST(OperatorValues, ElementWiseBinaryWithBroadcasting) {
  using Build = std::function<NodePtr(NodePtr, NodePtr)>;
  using Ref = std::function<double(double, double)>;
  // ge is the comparison code -1 with negation, the opposite of lt. The logaddexp reference takes
  // the larger operand out of the exponent, which leaves exp of a number that is never positive
  // and cannot overflow.
  struct Case {
    const char* what;
    Build build;
    Ref ref;
  } cases[] = {
      {"add", tavrin::add, [](double a, double b) { return a + b; }},
      {"subtract", tavrin::subtract, [](double a, double b) { return a - b; }},
      {"multiply", tavrin::multiply, [](double a, double b) { return a * b; }},
      {"divide", tavrin::divide, [](double a, double b) { return a / b; }},
      {"maximum", [](NodePtr a, NodePtr b) { return tavrin::maximum(a, b); },
       [](double a, double b) { return std::max(a, b); }},
      {"minimum", [](NodePtr a, NodePtr b) { return tavrin::makeNode<tavrin::MinimumNodeOp>(a, b); },
       [](double a, double b) { return std::min(a, b); }},
      {"logaddexp", [](NodePtr a, NodePtr b) { return tavrin::makeNode<tavrin::LogAddExpNodeOp>(a, b); },
       [](double a, double b) { return std::max(a, b) + std::log1p(std::exp(-std::fabs(a - b))); }},
      {"eq", [](NodePtr a, NodePtr b) { return tavrin::eq(a, b); },
       [](double a, double b) { return a == b ? 1. : 0.; }},
      {"lt", [](NodePtr a, NodePtr b) { return tavrin::makeNode<tavrin::CmpNodeOp>(a, b, -1, false); },
       [](double a, double b) { return a < b ? 1. : 0.; }},
      {"ge", [](NodePtr a, NodePtr b) { return tavrin::makeNode<tavrin::CmpNodeOp>(a, b, -1, true); },
       [](double a, double b) { return a >= b ? 1. : 0.; }},
  };
  for(int w : kWidths) {
    for(const auto& c : cases) {
      auto graph = qn::test::cpuGraph();
      auto av = randomValues(kRows * w, 1);
      auto bv = randomValues(w, 2);
      // The tie gives eq a cell of 1 and makes ge differ there from a plain greater-than; with
      // random values alone a tie would be unlikely. It lies in row 0, column 0.
      bv[0] = av[0];  // one tie for the comparisons
      auto y = c.build(input(graph, {kRows, w}, av), input(graph, {1, w}, bv));
      graph->forward();
      std::vector<double> want;
      // The reference repeats the broadcast by hand: a is indexed by row and column, b by column
      // alone.
      for(int r = 0; r < kRows; ++r)
        for(int j = 0; j < w; ++j)
          want.push_back(c.ref(av[r * w + j], bv[j]));
      expectClose(valuesOf(y), want, std::string(c.what) + " width " + std::to_string(w));
    }
  }
}

TEST(OperatorValues, UnaryAndActivations) {
  using Build = std::function<NodePtr(NodePtr)>;
  using Ref = std::function<double(double)>;
  // The constants 1.702f and 1e-2f are widened from float in the references, so that they match
  // the value the node gets rather than the nearest double. log and sqrt are fed through another
  // node: 2.5 is added first for log, and the argument of sqrt is a square, which keeps it from
  // being negative. sqrt adds its second argument inside the root.
  struct Case {
    const char* what;
    Build build;
    Ref ref;
  } cases[] = {
      {"addScalar", [](NodePtr a) { return tavrin::addScalar(a, 1.5f); }, [](double x) { return x + 1.5; }},
      {"subtractScalar", [](NodePtr a) { return tavrin::subtractScalar(a, 3.f); }, [](double x) { return x - 3; }},
      {"scalarMinus", [](NodePtr a) { return tavrin::scalarMinus(2.f, a); }, [](double x) { return 2 - x; }},
      {"multiplyScalar", [](NodePtr a) { return tavrin::multiplyScalar(a, -2.f); }, [](double x) { return -2 * x; }},
      {"divideScalar", [](NodePtr a) { return tavrin::divideScalar(a, 4.f); }, [](double x) { return x / 4; }},
      {"clip", [](NodePtr a) { return tavrin::clip(a, 1.f); },
       [](double x) { return std::fabs(x) < 1 ? x : (x > 0 ? 1. : -1.); }},
      {"sigmoid", [](NodePtr a) { return tavrin::sigmoid(a); }, sigmoidRef},
      {"tanh", [](NodePtr a) { return tavrin::tanh(tavrin::NodePtrList{a}); }, [](double x) { return std::tanh(x); }},
      {"relu", [](NodePtr a) { return tavrin::relu(a); }, [](double x) { return x > 0 ? x : 0.; }},
      {"prelu", [](NodePtr a) { return tavrin::makeNode<tavrin::PReLUNodeOp>(a, 0.1f); },
       [](double x) { return x > 0 ? x : 0.1 * x; }},
      {"swish", [](NodePtr a) { return tavrin::swish(a); }, [](double x) { return x * sigmoidRef(x); }},
      {"gelu", tavrin::gelu, [](double x) { return x * sigmoidRef(double(1.702f) * x); }},
      {"exp", tavrin::exp, [](double x) { return std::exp(x); }},
      {"log", [](NodePtr a) { return tavrin::log(tavrin::addScalar(a, 2.5f)); },
       [](double x) { return std::log(x + 2.5); }},
      {"sin", [](NodePtr a) { return tavrin::makeNode<tavrin::SinNodeOp>(a); }, [](double x) { return std::sin(x); }},
      {"sqrt", [](NodePtr a) { return tavrin::sqrt(tavrin::square(a), 1e-2f); },
       [](double x) { return std::sqrt(double(1e-2f) + x * x); }},
      {"square", tavrin::square, [](double x) { return x * x; }},
      {"negate", tavrin::negate, [](double x) { return -x; }},
      {"abs", [](NodePtr a) { return tavrin::makeNode<tavrin::AbsNodeOp>(a); }, [](double x) { return std::fabs(x); }},
  };
  for(int w : kWidths) {
    for(const auto& c : cases) {
      auto graph = qn::test::cpuGraph();
      auto xv = randomValues(kRows * w, 3);
      auto y = c.build(input(graph, {kRows, w}, xv));
      graph->forward();
      std::vector<double> want;
      for(float x : xv)
        want.push_back(c.ref(x));
      expectClose(valuesOf(y), want, std::string(c.what) + " width " + std::to_string(w));
    }
  }
}

TEST(OperatorValues, TanhOfManyChildren) {
  // The node sums its children and applies tanh once to the sum. Child 1 is a single row of four
  // values and broadcasts over both rows, so element 6 of the result is made of vals[0][6] and
  // vals[1][2], plus vals[2][6] and so on when there are more children.
  for(std::size_t n : {2u, 3u, 5u}) {
    auto graph = qn::test::cpuGraph();
    tavrin::NodePtrList nodes;
    std::vector<std::vector<float>> vals;
    for(std::size_t i = 0; i < n; ++i) {
      vals.push_back(randomValues(i == 1 ? 4 : 8, 10 + static_cast<unsigned>(i)));
      nodes.push_back(input(graph, i == 1 ? Shape{1, 4} : Shape{2, 4}, vals.back()));
    }
    auto y = tavrin::tanh(nodes);
    graph->forward();
    std::vector<double> want;
    for(int k = 0; k < 8; ++k) {
      double s = 0;
      for(std::size_t i = 0; i < n; ++i)
        s += vals[i][i == 1 ? k % 4 : k];
      want.push_back(std::tanh(s));
    }
    expectClose(valuesOf(y), want, "tanh of " + std::to_string(n));
  }
}

TEST(OperatorValues, SoftmaxAndReductions) {
  for(int w : kWidths) {
    auto graph = qn::test::cpuGraph();
    auto xv = randomValues(kRows * w, 4);
    auto x = input(graph, {kRows, w}, xv);
    auto sm = tavrin::softmax(x);
    auto lsm = tavrin::logsoftmax(x);
    std::vector<NodePtr> reductions;
    // The op-codes are used as bare numbers, so wantReduce below has to be filled in the same
    // order: sum, mean, root mean square, mean square, minimum, maximum, product, log-sum-exp.
    for(int code = 0; code < 8; ++code)
      reductions.push_back(tavrin::makeNode<tavrin::ReduceNodeOp>(x, -1, code));
    auto columnSums = tavrin::sum(x, 0);
    graph->forward();

    std::vector<double> wantSm, wantLsm, wantCols(w, 0.);
    std::vector<std::vector<double>> wantReduce(8);
    for(int r = 0; r < kRows; ++r) {
      const float* row = xv.data() + r * w;
      // m is taken out of every exponent, so the largest term is exp(0) = 1 and z is at least 1:
      // no overflow and no division by 0. For a row of {2, 0}, z is 1 + exp(-2), about 1.135, and
      // the softmax is about 0.881 and 0.119.
      double m = *std::max_element(row, row + w), z = 0, s = 0, sq = 0, p = 1;
      for(int j = 0; j < w; ++j) {
        z += std::exp(row[j] - m);
        s += row[j];
        sq += double(row[j]) * row[j];
        p *= row[j];
        wantCols[j] += row[j];
      }
      // A second pass, because both results need the finished z.
      for(int j = 0; j < w; ++j) {
        wantSm.push_back(std::exp(row[j] - m) / z);
        wantLsm.push_back(row[j] - m - std::log(z));
      }
      wantReduce[0].push_back(s);
      wantReduce[1].push_back(s / w);
      wantReduce[2].push_back(std::sqrt(sq / w));
      wantReduce[3].push_back(sq / w);
      wantReduce[4].push_back(*std::min_element(row, row + w));
      wantReduce[5].push_back(m);
      wantReduce[6].push_back(p);
      // The sum of the exponentials is exp(m) * z, so its logarithm is m + log(z).
      wantReduce[7].push_back(m + std::log(z));
    }
    const std::string at = " width " + std::to_string(w);
    expectClose(valuesOf(sm), wantSm, "softmax" + at);
    expectClose(valuesOf(lsm), wantLsm, "logsoftmax" + at);
    for(int code = 0; code < 8; ++code) {
      EXPECT_EQ(reductions[code]->shape(), (Shape{kRows, 1}));
      expectClose(valuesOf(reductions[code]), wantReduce[code], reductions[code]->type() + at);
    }
    expectClose(valuesOf(columnSums), wantCols, "sum over axis 0" + at);
  }
}

TEST(OperatorValues, ExactCases) {
  auto graph = qn::test::cpuGraph();
  const float inf = std::numeric_limits<float>::infinity();
  // exp(1000) exceeds the range of float, so a softmax that did not subtract the maximum first
  // would yield inf / inf. With the subtraction the exponents are 0 and -1000, and exp(-1000)
  // rounds to 0.
  auto sm = tavrin::softmax(input(graph, {1, 2}, {1000.f, 0.f}));
  // The first pair differs by 1000, so the correction log1p(exp(-1000)) vanishes and 1000 comes
  // out exactly; the second pair is a tie and gives log(2).
  auto lae = tavrin::makeNode<tavrin::LogAddExpNodeOp>(input(graph, {2}, {1000.f, 0.f}), input(graph, {2}, {0.f, 0.f}));
  // Reductions over infinities alone are expected to end at the largest or lowest finite float,
  // not at an infinity. Codes 4 and 7 are the minimum and the log-sum-exp.
  auto minInf = tavrin::makeNode<tavrin::ReduceNodeOp>(input(graph, {2}, {inf, inf}), 0, 4);
  auto maxInf = tavrin::max(input(graph, {2}, {-inf, -inf}), 0);
  auto lseInf = tavrin::makeNode<tavrin::ReduceNodeOp>(input(graph, {2}, {-inf, -inf}), 0, 7);
  auto meanRow = tavrin::mean(input(graph, {4}, {1.f, 2.f, 3.f, 4.f}), 0);
  auto nanEq = tavrin::eq(input(graph, {2}, {std::nanf(""), 1.f}), input(graph, {2}, {5.f, std::nanf("")}));
  // Covers a value exactly on the bound, one beyond the negative bound and one inside.
  auto clipped = tavrin::clip(input(graph, {3}, {2.f, -3.f, 1.5f}), 2.f);
  graph->forward();
  EXPECT_EQ(valuesOf(sm), (std::vector<float>{1.f, 0.f}));
  EXPECT_EQ(valuesOf(lae)[0], 1000.f);
  EXPECT_NEAR(valuesOf(lae)[1], std::log(2.f), 1e-7);
  EXPECT_EQ(valuesOf(minInf), (std::vector<float>{3.4028235e38f}));
  EXPECT_EQ(valuesOf(maxInf), (std::vector<float>{-3.4028235e38f}));
  EXPECT_EQ(valuesOf(lseInf), (std::vector<float>{-3.4028235e38f}));
  EXPECT_EQ(valuesOf(meanRow), (std::vector<float>{2.5f}));
  EXPECT_EQ(valuesOf(nanEq), (std::vector<float>{1.f, 1.f}));  // a NaN compares as equal
  EXPECT_EQ(valuesOf(clipped), (std::vector<float>{2.f, -2.f, 1.5f}));
}

// y = scale * op(A) * op(B) (+ bias), from plain loops over row-major matrices.
std::vector<double> product(const std::vector<float>& a, const std::vector<float>& b, int m, int k, int n, bool transA,
                            bool transB, double scale) {
  std::vector<double> y(m * n, 0.);
  for(int i = 0; i < m; ++i)
    for(int j = 0; j < n; ++j) {
      double s = 0;
      // When transposed, a is stored as k x m, so element (l, i) is at l * m + i; otherwise
      // element (i, l) is at i * k + l. b follows the same pattern with rows of k or n values. The
      // cast to double comes before the multiplication, so the terms are not rounded to float.
      for(int l = 0; l < k; ++l)
        s += double(transA ? a[l * m + i] : a[i * k + l]) * (transB ? b[j * k + l] : b[l * n + j]);
      y[i * n + j] = scale * s;
    }
  return y;
}

TEST(OperatorValues, Products) {
  for(int w : kWidths) {
    for(int flags = 0; flags < 4; ++flags) {
      const bool transA = flags & 1, transB = flags & 2;
      // m and k differ, so that swapped dimensions of a show up: transA stores a as {5, 3} instead
      // of {3, 5}. The width under test is n, the number of result columns.
      const int m = 3, k = 5, n = w;
      auto graph = qn::test::cpuGraph();
      auto av = randomValues(m * k, 5), bv = randomValues(k * n, 6), biasv = randomValues(n, 7);
      auto a = input(graph, transA ? Shape{k, m} : Shape{m, k}, av);
      auto b = input(graph, transB ? Shape{n, k} : Shape{k, n}, bv);
      auto y = tavrin::dot(a, b, transA, transB, 2.f);
      auto z = tavrin::affine(a, b, input(graph, {n}, biasv), transA, transB, 2.f);
      graph->forward();
      const auto want = product(av, bv, m, k, n, transA, transB, 2.);
      const std::string at = " width " + std::to_string(w) + " flags " + std::to_string(flags);
      expectClose(valuesOf(y), want, "dot" + at);
      // product() has already applied the scale of 2, so the bias can be added as it is; i % n is
      // the column, which gives every row the same bias.
      auto wantAffine = want;
      for(int i = 0; i < m * n; ++i)
        wantAffine[i] += biasv[i % n];  // the bias is not scaled
      expectClose(valuesOf(z), wantAffine, "affine" + at);
    }
  }
}

// Item i of a pairs with item i mod (b's count): the decoder's beam x batch x heads query items
// against batch x heads key items (beams 2 and 4), and one key matrix for every query.
TEST(OperatorValues, BatchedProducts) {
  // The item counts are the products of the leading axes: {2, 2, 2, 1, 4} holds 8 matrices of 1x4
  // and {2, 2, 3, 4} holds 4 of 3x4. m, k and n describe one item after transposition, so that
  // pair, with transB, is 1x4 times 4x3.
  struct Case {
    Shape a, b;
    bool transB;
    int itemsA, itemsB, m, k, n;
  } cases[] = {
      {{4, 2, 3}, {1, 3, 5}, false, 4, 1, 2, 3, 5},
      {{2, 2, 2, 1, 4}, {2, 2, 3, 4}, true, 8, 4, 1, 4, 3},
      {{2, 4, 3, 8}, {4, 8, 4}, false, 8, 4, 3, 8, 4},
      {{4, 2, 2, 1, 4}, {2, 2, 3, 4}, true, 16, 4, 1, 4, 3},
  };
  for(const auto& c : cases) {
    auto graph = qn::test::cpuGraph();
    auto av = randomValues(c.a.elements(), 8), bv = randomValues(c.b.elements(), 9);
    auto y = tavrin::bdot(input(graph, c.a, av), input(graph, c.b, bv), false, c.transB, 0.5f);
    graph->forward();
    std::vector<double> want;
    for(int i = 0; i < c.itemsA; ++i) {
      // With 8 items against 4, item 5 of a meets item 1 of b; with one item in b every item of a
      // uses item 0.
      const int j = i % c.itemsB;
      // Items lie one after another in the buffer, m * k values each for a and k * n for b.
      // Transposing b changes the order within an item, not its size.
      std::vector<float> ai(av.begin() + i * c.m * c.k, av.begin() + (i + 1) * c.m * c.k);
      std::vector<float> bj(bv.begin() + j * c.k * c.n, bv.begin() + (j + 1) * c.k * c.n);
      auto item = product(ai, bj, c.m, c.k, c.n, false, c.transB, 0.5);
      want.insert(want.end(), item.begin(), item.end());
    }
    expectClose(valuesOf(y), want, c.a.toString() + " * " + c.b.toString());
  }
}

TEST(OperatorValues, SparseAndScalarProducts) {
  auto graph = qn::test::cpuGraph();
  // S = [[1, 0, 2, 0], [0, 0, 0, 0], [0, 3, 0, 0]]: row 1 has no entries.
  auto values = input(graph, {3}, {1.f, 2.f, 3.f});
  auto idx = qn::test::indices(graph, {3}, {0, 2, 1});
  // The entries of row r run from offsets[r] up to but not including offsets[r + 1]: row 0 takes
  // values 0 and 1, row 1 runs from 2 to 2 and takes none, and row 2 takes value 2.
  auto offsets = qn::test::indices(graph, {4}, {0, 2, 2, 3});
  auto dv = randomValues(4 * 6, 11);
  auto y = tavrin::csr_dot({3, 4}, values, idx, offsets, input(graph, {4, 6}, dv));
  auto av = randomValues(6, 12), bv = randomValues(3, 13);
  auto sp = tavrin::scalarProduct(input(graph, {2, 3}, av), input(graph, {1, 3}, bv), -1);
  graph->forward();
  // Starts at zero because the empty row 1, elements 6 to 11, must come out as zeros. Row 0 is row
  // 0 of the dense matrix plus twice its row 2, and row 2, from element 12, is three times its row
  // 1.
  std::vector<double> want(18, 0.);
  for(int j = 0; j < 6; ++j) {
    want[j] = dv[j] + 2. * dv[2 * 6 + j];
    want[12 + j] = 3. * dv[6 + j];
  }
  expectClose(valuesOf(y), want, "csr_dot");
  expectClose(
      valuesOf(sp),
      {av[0] * bv[0] + av[1] * bv[1] + double(av[2]) * bv[2], av[3] * bv[0] + av[4] * bv[1] + double(av[5]) * bv[2]},
      "scalarProduct");
}

TEST(OperatorValues, Selection) {
  for(int w : kWidths) {
    auto graph = qn::test::cpuGraph();
    auto xv = randomValues(5 * w, 14);
    auto x = input(graph, {5, w}, xv);
    auto rows = tavrin::index_select(x, 0, std::vector<std::uint32_t>{3, 0, 3});
    auto cols = tavrin::index_select(x, -1, std::vector<std::uint32_t>{static_cast<std::uint32_t>(w - 1), 0});
    // One index per row, each below 3 so that it exists at the smallest width.
    auto g = tavrin::gather(x, -1, qn::test::indices(graph, {5, 1}, {0, 1, 2, 0, 1}));
    // A stride of 2 rules out a view, as sliceView() refuses it, so the values are copied: columns
    // 0 and 2 for widths 3 and 4, columns 0, 2, 4 and 6 for width 8.
    auto strided = tavrin::slice(x, -1, {0, w, 2});
    graph->forward();
    std::vector<double> wantRows, wantCols, wantGather, wantStrided;
    for(int r : {3, 0, 3})
      for(int j = 0; j < w; ++j)
        wantRows.push_back(xv[r * w + j]);
    for(int r = 0; r < 5; ++r) {
      wantCols.push_back(xv[r * w + w - 1]);
      wantCols.push_back(xv[r * w]);
      wantGather.push_back(xv[r * w + std::vector<int>{0, 1, 2, 0, 1}[r]]);
      for(int j = 0; j < w; j += 2)
        wantStrided.push_back(xv[r * w + j]);
    }
    const std::string at = " width " + std::to_string(w);
    expectClose(valuesOf(rows), wantRows, "rows" + at, 0);
    expectClose(valuesOf(cols), wantCols, "cols" + at, 0);
    expectClose(valuesOf(g), wantGather, "gather" + at, 0);
    expectClose(valuesOf(strided), wantStrided, "slice copy" + at, 0);
  }
}

// A model file may hold parameters of width 0, which the binary reader accepts: selecting their
// rows, multiplying by them and joining them compute on empty rows instead of dividing by 0.
TEST(OperatorValues, ZeroWidthParametersFromAModelFile) {
  qn::test::TempDir dir;
  const std::string file = dir / "narrow.bin";
  const std::vector<float> bias = {1.f, -2.f, 3.f, 0.5f};
  // A shape with a 0 in it has no elements, so those items carry empty data; the other axis still
  // has to survive the round trip through the file.
  tavrin::io::saveItems(file, {qn::test::makeItem<float>("emb", {5, 0}, ElementType::float32, {}),
                               qn::test::makeItem<float>("W", {0, 4}, ElementType::float32, {}),
                               qn::test::makeItem<float>("b", {1, 4}, ElementType::float32, bias),
                               qn::test::makeItem<float>("V", {2, 0}, ElementType::float32, {}),
                               qn::test::makeItem<float>("c", {1, 0}, ElementType::float32, {})});
  auto graph = qn::test::cpuGraph();
  graph->load(file);
  NodePtr emb = graph->get("emb");
  NodePtr W = graph->get("W");
  ASSERT_TRUE(emb && W);
  EXPECT_EQ(emb->shape(), Shape({5, 0}));

  NodePtr rows = tavrin::index_select(emb, 0, std::vector<std::uint32_t>{3, 1, 3});
  // [3, 0] x [0, 4] has the shape [3, 4], and each cell is a sum over no terms, so it is 0. For
  // the same reason affine leaves just the bias in every row.
  NodePtr product = tavrin::dot(rows, W);
  NodePtr shifted = tavrin::affine(rows, W, graph->get("b"));
  NodePtr back = tavrin::dot(W, W, true, false);  // [4, 0] x [0, 4]
  const auto xv = randomValues(6, 15);
  NodePtr x = input(graph, {3, 2}, xv);
  NodePtr joined = tavrin::concatenate({rows, x}, -1);
  NodePtr none = tavrin::affine(x, graph->get("V"), graph->get("c"));  // [3, 2] x [2, 0]
  graph->forward();

  EXPECT_EQ(rows->shape(), Shape({3, 0}));
  EXPECT_EQ(valuesOf(product), std::vector<float>(12, 0.f));
  std::vector<float> biasRows;
  for(int r = 0; r < 3; ++r)
    biasRows.insert(biasRows.end(), bias.begin(), bias.end());
  EXPECT_EQ(valuesOf(shifted), biasRows);
  EXPECT_EQ(valuesOf(back), std::vector<float>(16, 0.f));
  EXPECT_EQ(valuesOf(joined), xv);
  EXPECT_EQ(none->shape(), Shape({3, 0}));
  // The rows are still counted: an index past them is refused.
  auto again = qn::test::cpuGraph();
  again->load(file);
  // Building with index 5 succeeds; the range check is expected in forward(). The row count 5
  // comes from the first axis, which an empty second axis does not hide.
  tavrin::index_select(again->get("emb"), 0, std::vector<std::uint32_t>{5});
  EXPECT_EQ(qn::test::fatalMessage([&] { again->forward(); }), "Index 5 is out of range for 5 rows");
}

// Gain per column or single; bias per column, single or absent.
TEST(OperatorValues, LayerNormalisationForms) {
  const float eps = 1e-5f;
  for(int w : kWidths) {
    for(bool gainPerColumn : {true, false}) {
      // biasForm 0 is one bias per column, 1 a single value for all columns and 2 no bias, passed
      // as a null NodePtr.
      for(int biasForm = 0; biasForm < 3; ++biasForm) {
        auto graph = qn::test::cpuGraph();
        auto xv = randomValues(kRows * w, 15);
        auto gv = randomValues(gainPerColumn ? w : 1, 16);
        auto bv = randomValues(biasForm == 0 ? w : 1, 17);
        auto gain = input(graph, {1, gainPerColumn ? w : 1}, gv);
        auto bias = biasForm == 2 ? NodePtr() : input(graph, {1, biasForm == 0 ? w : 1}, bv);
        auto y = tavrin::layerNorm(input(graph, {kRows, w}, xv), gain, bias, eps);
        // An absent bias adds no child, so code that walks the children must not count on a third
        // one.
        EXPECT_EQ(y->children().size(), biasForm == 2 ? 2u : 3u);
        graph->forward();
        std::vector<double> want;
        for(int r = 0; r < kRows; ++r) {
          double mu = 0, var = 0;
          for(int j = 0; j < w; ++j)
            mu += xv[r * w + j];
          mu /= w;
          for(int j = 0; j < w; ++j)
            var += (xv[r * w + j] - mu) * (xv[r * w + j] - mu);
          // The variance is divided by w, not w - 1, and eps goes inside the root, where it also
          // keeps a constant row from dividing by 0.
          const double s = std::sqrt(var / w + eps);
          for(int j = 0; j < w; ++j) {
            double v = (xv[r * w + j] - mu) / s * gv[gainPerColumn ? j : 0];
            if(biasForm != 2)
              v += bv[biasForm == 0 ? j : 0];
            want.push_back(v);
          }
        }
        expectClose(valuesOf(y), want,
                    "width " + std::to_string(w) + " gain " + std::to_string(gainPerColumn) + " bias form "
                        + std::to_string(biasForm),
                    1e-4);
      }
    }
  }
}

TEST(OperatorValues, HighwayShiftTransposeConcatTopKCast) {
  for(int w : kWidths) {
    auto graph = qn::test::cpuGraph();
    auto av = randomValues(kRows * w, 18), bv = randomValues(kRows * w, 19), tv = randomValues(kRows * w, 20);
    auto a = input(graph, {kRows, w}, av);
    auto b = input(graph, {kRows, w}, bv);
    auto hw = tavrin::highway(a, b, input(graph, {kRows, w}, tv));
    // A gate of 0 passes through the sigmoid as 0.5, so the result is the plain average of a and
    // b; the single value broadcasts over all cells.
    auto gate0 = tavrin::highway(a, b, input(graph, {1, 1}, {0.f}));
    auto shifted = tavrin::shift(a, {0, 1}, 9.f);
    auto shiftedRows = tavrin::shift(a, {1}, 0.f);
    auto transposed = tavrin::transpose(a);
    auto joined = tavrin::concatenate({a, b}, 0);
    auto joinedLast = tavrin::concatenate({a, b}, -1);
    auto top = tavrin::makeNode<tavrin::TopKNodeOp>(a, 2, -1, true);
    // The node yields two results: its own value holds the two largest per row in descending
    // order, and the tuple view holds their positions.
    auto positions = dynamic_cast<tavrin::TupleNode*>(top.get())->getTupleView();
    // float16 keeps 10 fraction bits, which loses up to about 0.05 % of a value in its normal
    // range; hence the tolerance of 1e-3 below.
    auto asHalf = tavrin::cast(tavrin::cast(a, ElementType::float16), ElementType::float32);
    graph->forward();

    const int n = kRows * w;
    std::vector<double> wantHw, wantGate0, wantShift, wantShiftRows, wantT, wantJoined, wantJoinedLast;
    for(int i = 0; i < n; ++i) {
      const double g = sigmoidRef(tv[i]);
      wantHw.push_back(g * av[i] + (1 - g) * bv[i]);
      wantGate0.push_back((av[i] + double(bv[i])) / 2);
      wantShift.push_back(i == 0 ? 9. : av[i - 1]);  // one flat move across the row boundary
      wantShiftRows.push_back(i < w ? 0. : av[i - w]);
    }
    for(int j = 0; j < w; ++j)
      for(int r = 0; r < kRows; ++r)
        wantT.push_back(av[r * w + j]);
    wantJoined.assign(av.begin(), av.end());
    wantJoined.insert(wantJoined.end(), bv.begin(), bv.end());
    // Joining along the last axis alternates between the inputs row by row, whereas axis 0 places
    // b whole behind a.
    for(int r = 0; r < kRows; ++r) {
      wantJoinedLast.insert(wantJoinedLast.end(), av.begin() + r * w, av.begin() + (r + 1) * w);
      wantJoinedLast.insert(wantJoinedLast.end(), bv.begin() + r * w, bv.begin() + (r + 1) * w);
    }
    const std::string at = " width " + std::to_string(w);
    expectClose(valuesOf(hw), wantHw, "highway" + at);
    expectClose(valuesOf(gate0), wantGate0, "highway with gate 0" + at, 1e-6);
    expectClose(valuesOf(shifted), wantShift, "shift" + at, 0);
    expectClose(valuesOf(shiftedRows), wantShiftRows, "shift by a row" + at, 0);
    expectClose(valuesOf(transposed), wantT, "transpose" + at, 0);
    expectClose(valuesOf(joined), wantJoined, "concat axis 0" + at, 0);
    expectClose(valuesOf(joinedLast), wantJoinedLast, "concat last axis" + at, 0);
    expectClose(valuesOf(asHalf), std::vector<double>(av.begin(), av.end()), "cast" + at, 1e-3);

    std::vector<std::uint32_t> idx;
    positions->val()->get(idx);
    const auto topValues = valuesOf(top);
    ASSERT_EQ(idx.size(), 4u);
    for(int r = 0; r < kRows; ++r) {
      std::vector<float> row(av.begin() + r * w, av.begin() + (r + 1) * w);
      std::vector<float> sorted = row;
      std::sort(sorted.rbegin(), sorted.rend());
      for(int k = 0; k < 2; ++k) {
        EXPECT_EQ(topValues[r * 2 + k], sorted[k]) << at;
        // Positions are columns within the row, not offsets into the whole buffer. They are
        // checked through the value they lead to, so either column would do for equal values.
        EXPECT_EQ(row[idx[r * 2 + k]], sorted[k]) << at;
      }
    }
  }
}

// One flat move of the whole buffer: offsets along inner axes cross row boundaries.
TEST(OperatorValues, ShiftTable) {
  const std::vector<float> x{1.f, 2.f, 3.f, 4.f, 5.f, 6.f};
  // For the {3, 2} input the entries combine into one offset, 2 * s0 + s1: {-1, 1} gives -2 + 1 =
  // -1 and equals {0, -1}. A missing entry counts as 0, so {1} moves by 2. Offsets of 6 or -6 push
  // out all six elements and leave only padding.
  struct Case {
    Shape shift;
    std::vector<float> want;
  } cases[] = {
      {{0, 0}, {1, 2, 3, 4, 5, 6}},  {{1}, {0, 0, 1, 2, 3, 4}},     {{0, 1}, {0, 1, 2, 3, 4, 5}},
      {{0, -1}, {2, 3, 4, 5, 6, 0}}, {{-1, 1}, {2, 3, 4, 5, 6, 0}}, {{-1, 0}, {3, 4, 5, 6, 0, 0}},
      {{3}, {0, 0, 0, 0, 0, 0}},     {{0, -6}, {0, 0, 0, 0, 0, 0}},
  };
  for(const auto& c : cases) {
    auto graph = qn::test::cpuGraph();
    auto y = tavrin::shift(input(graph, {3, 2}, x), c.shift, 0.f);
    graph->forward();
    EXPECT_EQ(valuesOf(y), c.want) << c.shift.toString();
  }
}

TEST(OperatorValues, LambdaRunsItsFunction) {
  auto graph = qn::test::cpuGraph();
  auto x = input(graph, {3}, {1.f, 2.f, 3.f});
  // The function runs in forward(), not at construction. It copies the child's values out, changes
  // the copy and has to fill self's own tensor, so x keeps its values.
  auto y = tavrin::lambda({x}, {3}, ElementType::float32, [](NodePtr self, const tavrin::NodePtrList& children) {
    std::vector<float> v;
    children[0]->val()->get(v);
    for(auto& e : v)
      e *= 10;
    self->val()->set(v.data(), v.data() + v.size());
  });
  EXPECT_FALSE(y->trainable());
  EXPECT_FALSE(y->memoize());
  graph->forward();
  EXPECT_EQ(valuesOf(y), (std::vector<float>{10.f, 20.f, 30.f}));
  // Only a forward function was passed, so asking for a gradient is a fatal error instead of
  // passing silently.
  EXPECT_EQ(qn::test::fatalMessage([&] { y->backward(); }), "No backward lambda given?");
}

}  // namespace
