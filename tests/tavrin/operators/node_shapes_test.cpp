// Shapes, element types and construction failures of the operator nodes, and what their hash
// and equality keep apart.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tavrin/tensors/cpu/integer.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/operators/operators_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::placeholder;
using tavrin::ElementType;
using tavrin::NodePtr;
using tavrin::Shape;
using Graph = std::shared_ptr<tavrin::ExpressionGraph>;

// One table row. message chooses the branch in runCases: empty means that construction must
// succeed with exactly this shape, non-empty means that it must die with exactly that text. In the
// failing rows shape is written as {} and is never compared. build is a function, not a finished
// node, so that construction happens where a fatal check can be caught.
struct ShapeCase {
  const char* what;
  std::function<NodePtr(const Graph&)> build;
  Shape shape;          // when message is empty
  std::string message;  // the fatal check expected instead
};

// Each row gets a new graph, so no node or failed construction of an earlier row can influence a
// later one.
void runCases(const std::vector<ShapeCase>& cases) {
  for(const auto& c : cases) {
    auto graph = qn::test::cpuGraph();
    if(c.message.empty()) {
      // node lives outside the lambda because fatalMessage hands back only the message. "(no fatal
      // check)" is the text for a build that went through, so an unexpected failure appears here
      // with its real message.
      NodePtr node;
      EXPECT_EQ(fatalMessage([&] { node = c.build(graph); }), "(no fatal check)") << c.what;
      // After an unexpected fatal check node is still null. The failure has been reported by then,
      // and reading the shape would crash the run.
      if(node) {
        EXPECT_EQ(node->shape(), c.shape) << c.what << ": " << node->shape().toString();
      }
    } else {
      EXPECT_EQ(fatalMessage([&] { c.build(graph); }), c.message) << c.what;
    }
  }
}

NodePtr ph(const Graph& g, Shape s, ElementType t = ElementType::float32) {
  return placeholder(g, s, t);
}

// The case tables keep one case per line or two; the formatter would spread every lambda.
// clang-format off
TEST(OperatorShapes, Products) {
  using namespace tavrin;
  // A transposed operand is checked with its axes already swapped: a of {3, 2} with transA counts
  // as 2x3, which fits {3, 4} and gives {2, 4}. Messages print the swapped shape and then the flag
  // without a space, hence "shape=3x2 size=6true". For bdot the leading axes multiply into an item
  // count: {2, 4, 1, 3} holds 8 matrices, {4, 5, 3} holds 4, and 4 divides 8. Four items in b
  // against 2 or 6 in a are refused.
  runCases({
      {"dot", [](const Graph& g) { return dot(ph(g, {2, 3}), ph(g, {3, 4})); }, {2, 4}, ""},
      {"dot transA", [](const Graph& g) { return dot(ph(g, {3, 2}), ph(g, {3, 4}), true); }, {2, 4}, ""},
      {"dot transB", [](const Graph& g) { return dot(ph(g, {2, 3}), ph(g, {4, 3}), false, true); }, {2, 4}, ""},
      {"dot rows of a flattened", [](const Graph& g) { return dot(ph(g, {2, 5, 3}), ph(g, {3, 4})); }, {2, 5, 4}, ""},
      {"dot b of leading 1s", [](const Graph& g) { return dot(ph(g, {2, 3}), ph(g, {1, 1, 3, 4})); }, {2, 4}, ""},
      {"dot inner", [](const Graph& g) { return dot(ph(g, {2, 3}), ph(g, {4, 5})); }, {},
       "Matrix product requires inner dimensions to match in shape=2x3 size=6false * shape=4x5 size=20false"},
      {"dot inner transposed", [](const Graph& g) { return dot(ph(g, {2, 3}), ph(g, {4, 5}), true, true); }, {},
       "Matrix product requires inner dimensions to match in shape=3x2 size=6true * shape=5x4 size=20true"},
      {"dot stacked b", [](const Graph& g) { return dot(ph(g, {2, 3}), ph(g, {2, 3, 4})); }, {},
       "Matrix product requires b to be one matrix (leading dimensions 1), got shape=2x3x4 size=24"},
      {"dot b of rank 1", [](const Graph& g) { return dot(ph(g, {2, 3}), ph(g, {3})); }, {},
       "Matrix product requires b to be one matrix (leading dimensions 1), got shape=3 size=3"},
      {"dot stacked transposed a", [](const Graph& g) { return dot(ph(g, {2, 3, 2}), ph(g, {3, 4}), true); }, {},
       "Matrix product requires a transposed a to be one matrix (leading dimensions 1), got shape=2x3x2 size=12"},
      {"affine", [](const Graph& g) { return affine(ph(g, {2, 5, 8}), ph(g, {8, 3}), ph(g, {1, 3})); }, {2, 5, 3},
       ""},
      {"affine short bias", [](const Graph& g) { return affine(ph(g, {2, 8}), ph(g, {8, 3}), ph(g, {1, 2})); }, {},
       "Affine bias shape=1x2 size=2 must be one row of 3 values"},
      {"affine bias of two rows", [](const Graph& g) { return affine(ph(g, {2, 8}), ph(g, {8, 3}), ph(g, {2, 3})); },
       {}, "Affine bias shape=2x3 size=6 must be one row of 3 values"},
      {"bdot", [](const Graph& g) { return bdot(ph(g, {4, 2, 3}), ph(g, {1, 3, 5})); }, {4, 2, 5}, ""},
      {"bdot dividing", [](const Graph& g) { return bdot(ph(g, {2, 4, 1, 3}), ph(g, {4, 5, 3}), false, true); },
       {2, 4, 1, 5}, ""},
      {"bdot more items in b", [](const Graph& g) { return bdot(ph(g, {2, 2, 3}), ph(g, {4, 3, 5})); }, {},
       "Batched matrix product requires the batch count of b (4) to be 1 or to divide that of a (2) in shape=2x2x3 "
       "size=12 * shape=4x3x5 size=60"},
      {"bdot not dividing", [](const Graph& g) { return bdot(ph(g, {6, 2, 3}), ph(g, {4, 3, 5})); }, {},
       "Batched matrix product requires the batch count of b (4) to be 1 or to divide that of a (6) in shape=6x2x3 "
       "size=36 * shape=4x3x5 size=60"},
      {"bdot inner", [](const Graph& g) { return bdot(ph(g, {4, 2, 3}), ph(g, {4, 2, 5})); }, {},
       "Batched matrix product requires inner dimensions to match in shape=4x2x3 size=24false * shape=4x2x5 "
       "size=40false"},
      {"scalar product", [](const Graph& g) { return scalarProduct(ph(g, {2, 3}), ph(g, {1, 3}), -1); }, {2, 1}, ""},
      {"scalar product broadcast", [](const Graph& g) { return scalarProduct(ph(g, {2, 3}), ph(g, {4, 3}), -1); }, {},
       "Shapes shape=2x3 size=6 and shape=4x3 size=12 cannot be broadcasted"},
  });
}

// The first row is valid and each other row changes one argument of it, so a message can be traced
// to a single check. Three rows of the sparse matrix need four offsets, one more than the rows, so
// five are refused; a dense operand with five rows does not fit the four columns of {3, 4}.
TEST(OperatorShapes, SparseProduct) {
  using namespace tavrin;
  // Returns a builder instead of a node, because runCases supplies the graph later. idxType is the
  // one element type a row can vary; the values and the dense operand stay float32 and the offsets
  // uint32.
  auto csr = [](Shape values, Shape idx, Shape offsets, Shape s, Shape d, ElementType idxType = ElementType::uint32) {
    // The capture is by value: the shapes are parameters of csr and are gone by the time runCases
    // calls the returned lambda, so references would dangle.
    return [=](const Graph& g) {
      return csr_dot(s, ph(g, values), ph(g, idx, idxType), ph(g, offsets, ElementType::uint32), ph(g, d));
    };
  };
  runCases({
      {"csr", csr({3}, {3}, {4}, {3, 4}, {4, 6}), {3, 6}, ""},
      {"csr offsets", csr({3}, {3}, {5}, {3, 4}, {4, 6}), {}, "Sparse matrix offset vector has incorrect size"},
      {"csr matrix values", csr({3, 1}, {3}, {4}, {3, 4}, {4, 6}), {}, "Sparse matrix components must all be vectors"},
      {"csr shapes", csr({3}, {2}, {4}, {3, 4}, {4, 6}), {},
       "Sparse matrix values and indices must have the same shape"},
      {"csr rank", csr({3}, {3}, {4}, {3, 4, 1}, {4, 6}), {}, "Sparse matrix must have rank 2"},
      {"csr inner", csr({3}, {3}, {4}, {3, 4}, {5, 6}), {}, "Matrix product requires inner dimensions to match"},
      {"csr index type", csr({3}, {3}, {4}, {3, 4}, {4, 6}, ElementType::float32), {},
       "Requested type (uint32) and underlying type (float32) do not match"},
  });
}

// Broadcasting aligns shapes from the last axis: {2, 1, 5} with {3, 1} is treated as {2, 1, 5}
// with {1, 3, 1} and gives {2, 3, 5}, while 2 against 3 in the first axis fails because neither is
// 1.
TEST(OperatorShapes, ElementWiseAndSelection) {
  using namespace tavrin;
  auto idx = [](const Graph& g, Shape s) { return ph(g, s, ElementType::uint32); };
  // gather compares the axes other than the gathered one, and its message shows the input with
  // that axis reduced to 1: input {2, 3} on axis 1 is reported as 2x1 against indices 3x1. Indices
  // {1, 2} pass, as their first axis stretches to the 2 rows and the result is {2, 2}. The indices
  // need the same rank as the input, and axis 2 of a matrix is out of bounds.
  runCases({
      {"plus broadcast", [](const Graph& g) { return add(ph(g, {2, 3}), ph(g, {1, 3})); }, {2, 3}, ""},
      {"minus broadcast", [](const Graph& g) { return subtract(ph(g, {2, 1, 5}), ph(g, {3, 1})); }, {2, 3, 5}, ""},
      {"plus not broadcasting", [](const Graph& g) { return add(ph(g, {2, 3}), ph(g, {3, 3})); }, {},
       "Shapes shape=2x3 size=6 and shape=3x3 size=9 cannot be broadcasted"},
      {"plus types", [](const Graph& g) { return add(ph(g, {2}), ph(g, {2}, ElementType::int32)); }, {},
       "Child 1 has different type (first: float32 != child: int32)"},
      {"tanh of a list", [](const Graph& g) { return tanh({ph(g, {2, 1}), ph(g, {1, 3})}); }, {2, 3}, ""},
      {"rows", [=](const Graph& g) { return index_select(ph(g, {5, 4}), 0, idx(g, {3})); }, {3, 4}, ""},
      {"rows of a 3-D input", [=](const Graph& g) { return makeNode<RowsNodeOp>(ph(g, {2, 5, 4}), idx(g, {3})); }, {},
       "rows operator can only be used with 2-dimensional tensors"},
      {"rows by a {1, 3} list", [=](const Graph& g) { return makeNode<RowsNodeOp>(ph(g, {5, 4}), idx(g, {1, 3})); },
       {3, 4}, ""},
      {"rows by float32", [](const Graph& g) { return index_select(ph(g, {5, 4}), 0, ph(g, {3})); }, {},
       "Requested type (uint32) and underlying type (float32) do not match"},
      {"cols", [=](const Graph& g) { return index_select(ph(g, {2, 6}), -1, idx(g, {2})); }, {2, 2}, ""},
      {"cols of a 3-D input", [=](const Graph& g) { return makeNode<ColsNodeOp>(ph(g, {2, 5, 4}), idx(g, {3})); }, {},
       "cols operator can only be used with 2-dimensional tensors"},
      {"gather", [=](const Graph& g) { return gather(ph(g, {2, 3}), -1, idx(g, {2, 1})); }, {2, 1}, ""},
      {"gather broadcasting", [=](const Graph& g) { return gather(ph(g, {2, 3}), 1, idx(g, {1, 2})); }, {2, 2}, ""},
      {"gather not broadcasting", [=](const Graph& g) { return gather(ph(g, {2, 3}), 1, idx(g, {3, 1})); }, {},
       "Dimensions must match or broadcast for input (shape=2x1 size=2) and indices (shape=3x1 size=3)"},
      {"gather ranks", [=](const Graph& g) { return gather(ph(g, {2, 3}), 1, idx(g, {3})); }, {},
       "Mismatching ranks for input (shape=2x3 size=6) and indices (shape=3 size=3)"},
      {"gather axis", [=](const Graph& g) { return gather(ph(g, {2, 3}), 2, idx(g, {2, 3})); }, {},
       "Index 2 is out of bounds, shape shape=2x3 size=6 has 2 dimension"},
  });
}

// The gain or bias of a layer norm must be one row of either a single value or at least as many
// values as the input has columns: for four columns 3 is refused, and 12 is accepted with the
// output still {2, 4}. A reduction keeps the reduced axis with size 1. Highway may not grow beyond
// its first input, so a two-row gate on one-row inputs fails.
TEST(OperatorShapes, NormalisationReductionAndLayout) {
  using namespace tavrin;
  // Negative slice bounds count from the end of the axis: on five elements -1 becomes 4, which
  // leaves one element up to END, and -7 becomes -2, which is still outside and is printed that
  // way. For slice copies the stride is examined before emptiness: 2:2 with stride -1 reports the
  // stride, and only 2:2 with stride 1 reports an empty slice. Concat messages repeat the axis as
  // the caller wrote it, so 1 and -1 need separate texts.
  runCases({
      {"layer norm", [](const Graph& g) { return layerNorm(ph(g, {2, 4}), ph(g, {4}), ph(g, {1, 4}), 1e-6f); },
       {2, 4}, ""},
      {"layer norm short gain", [](const Graph& g) { return layerNorm(ph(g, {2, 4}), ph(g, {3}), NodePtr(), 0.f); },
       {}, "Layer normalisation gain shape=3 size=3 must be one row of 1 or at least 4 values"},
      {"layer norm longer gain", [](const Graph& g) { return layerNorm(ph(g, {2, 4}), ph(g, {1, 12}), NodePtr(), 0.f); },
       {2, 4}, ""},
      {"layer norm bias of two rows",
       [](const Graph& g) { return layerNorm(ph(g, {2, 4}), ph(g, {1}), ph(g, {2, 4}), 0.f); }, {},
       "Layer normalisation bias shape=2x4 size=8 must be one row of 1 or at least 4 values"},
      {"highway", [](const Graph& g) { return highway(ph(g, {2, 4}), ph(g, {2, 4}), ph(g, {1, 4})); }, {2, 4}, ""},
      {"highway larger gate", [](const Graph& g) { return highway(ph(g, {1, 4}), ph(g, {1, 4}), ph(g, {2, 4})); }, {},
       "Highway inputs shape=1x4 size=4, shape=1x4 size=4 and shape=2x4 size=8 do not broadcast to the first one's "
       "shape"},
      {"sum", [](const Graph& g) { return sum(ph(g, {2, 3}), -1); }, {2, 1}, ""},
      {"max axis 0", [](const Graph& g) { return max(ph(g, {2, 3}), 0); }, {1, 3}, ""},
      {"reduce axis", [](const Graph& g) { return sum(ph(g, {2, 3}), 2); }, {},
       "Index 2 is out of bounds, shape shape=2x3 size=6 has 2 dimension"},
      {"reduce op-code", [](const Graph& g) { return makeNode<ReduceNodeOp>(ph(g, {2, 3}), 0, 9); }, {},
       "Unexpected reduction op-code 9"},
      {"transpose", [](const Graph& g) { return transpose(ph(g, {2, 3, 4})); }, {2, 4, 3}, ""},
      {"transpose negative axes", [](const Graph& g) { return transpose(ph(g, {2, 3}), {-1, 0}); }, {3, 2}, ""},
      {"transpose rank", [](const Graph& g) { return transpose(ph(g, {2, 3}), {0}); }, {},
       "Shape and transpose axes have different number of dimensions"},
      {"transpose repeated axis", [](const Graph& g) { return transpose(ph(g, {2, 3}), {1, 1}); }, {},
       "Transpose axes 1, 1 are not a permutation of the axes of shape=2x3 size=6"},
      {"transpose axis outside", [](const Graph& g) { return transpose(ph(g, {2, 3}), {0, 2}); }, {},
       "Transpose axes 0, 2 are not a permutation of the axes of shape=2x3 size=6"},
      {"reshape", [](const Graph& g) { return reshape(ph(g, {2, 3}), {3, 2}); }, {3, 2}, ""},
      {"reshape count", [](const Graph& g) { return reshape(ph(g, {2, 3}), {4, 2}); }, {},
       "Reshape must not change the number of elements (from shape=2x3 size=6 to shape=4x2 size=8)"},
      {"slice view", [](const Graph& g) { return sliceView(ph(g, {5}), 0, {-1, tavrin::Slice::END}); }, {1}, ""},
      {"slice view stride", [](const Graph& g) { return sliceView(ph(g, {5}), 0, {0, 4, 2}); }, {},
       "Strides other than 1 are presently not supported by sliceView()"},
      {"slice view non-consecutive", [](const Graph& g) { return sliceView(ph(g, {2, 5}), 1, {1, 3}); }, {},
       "Non-consecutive slices are presently not supported by sliceView()"},
      {"slice view past the end", [](const Graph& g) { return sliceView(ph(g, {5}), 0, {2, 7}); }, {},
       "Slice 2:7 does not lie within axis 0 of shape=5 size=5"},
      {"slice view reversed", [](const Graph& g) { return sliceView(ph(g, {5}), 0, {3, 1}); }, {},
       "Slice 3:1 does not lie within axis 0 of shape=5 size=5"},
      {"slice view before the start", [](const Graph& g) { return sliceView(ph(g, {5}), 0, {-7, 2}); }, {},
       "Slice -2:2 does not lie within axis 0 of shape=5 size=5"},
      {"slice copy stride 0", [](const Graph& g) { return sliceCopy(ph(g, {5}), 0, {0, 4, 0}); }, {},
       "Slice strides must be positive, got 0"},
      {"slice copy negative stride", [](const Graph& g) { return sliceCopy(ph(g, {5}), 0, {2, 2, -1}); }, {},
       "Negative strides are not supported yet"},
      {"slice copy empty", [](const Graph& g) { return sliceCopy(ph(g, {5}), 0, {2, 2, 1}); }, {},
       "Empty slices are not allowed"},
      {"slice copy past the end", [](const Graph& g) { return sliceCopy(ph(g, {2, 5}), 1, {0, 9, 2}); }, {},
       "Slice 0:9 does not lie within axis 1 of shape=2x5 size=10"},
      {"shift", [](const Graph& g) { return shift(ph(g, {2, 3}), {0, 1}); }, {2, 3}, ""},
      {"shift entries", [](const Graph& g) { return shift(ph(g, {3}), {0, 1}); }, {},
       "Shift shape=0x1 size=0 has more entries than shape=3 size=3 has axes"},
      {"concat", [](const Graph& g) { return concatenate({ph(g, {2, 3}), ph(g, {2, 5})}, -1); }, {2, 8}, ""},
      {"concat axis 0", [](const Graph& g) { return concatenate({ph(g, {2, 3}), ph(g, {4, 3})}, 0); }, {6, 3}, ""},
      {"concat mismatch", [](const Graph& g) { return concatenate({ph(g, {2, 3}), ph(g, {3, 3})}, 1); }, {},
       "Child shapes shape=2x3 size=6 and shape=3x3 size=9 cannot be concatenated along axis 1"},
      {"concat mismatch axis -1", [](const Graph& g) { return concatenate({ph(g, {2, 3}), ph(g, {3, 3})}, -1); }, {},
       "Child shapes shape=2x3 size=6 and shape=3x3 size=9 cannot be concatenated along axis -1"},
      {"concat ranks", [](const Graph& g) { return concatenate({ph(g, {2, 3}), ph(g, {3})}, 0); }, {},
       "Child shapes shape=2x3 size=6 and shape=3 size=3 cannot be concatenated along axis 0"},
      {"concat none", [](const Graph&) { return concatenate({}, 0); }, {}, "No child nodes given"},
      {"repeat 0", [](const Graph& g) { return repeat(ph(g, {1, 1, 2, 3}), 0); }, {}, "No child nodes given"},
      {"top-k", [](const Graph& g) { return makeNode<TopKNodeOp>(ph(g, {2, 6}), 3, -1); }, {2, 3}, ""},
      {"cast", [](const Graph& g) { return cast(ph(g, {2}, ElementType::uint32)); }, {2}, ""},
  });
}

// The activations are called here in their list form. Where an overload for a single node exists
// too, NodePtrList is spelled out, because a braced single node could also initialise a NodePtr.
// The remaining rows expect unsuitable indices and element types to be refused at construction,
// with no forward().
TEST(OperatorShapes, ListFormsAndTypes) {
  using namespace tavrin;
  runCases({
      {"plus of two", [](const Graph& g) { return plus({ph(g, {2}), ph(g, {2})}); }, {}, "Not implemented"},
      {"sigmoid of one", [](const Graph& g) { return sigmoid(NodePtrList{ph(g, {2})}); }, {}, "Not implemented"},
      {"leakyrelu", [](const Graph& g) { return leakyrelu({ph(g, {2})}); }, {}, "Not implemented"},
      {"relu of two", [](const Graph& g) { return relu(NodePtrList{ph(g, {2}), ph(g, {2})}); }, {}, "Not implemented"},
      {"swish of none", [](const Graph&) { return swish(NodePtrList{}); }, {}, "An activation needs at least one node"},
      {"index select of a matrix", [](const Graph& g) {
         // The indices hold three values, enough for three rows, but index_select insists on rank
         // 1. RowsNodeOp by itself is more lenient: an earlier row builds it from a {1, 3} list.
         return index_select(ph(g, {4, 8}), 0, ph(g, {3, 1}, ElementType::uint32));
       }, {}, "Indices must be a 1D tensor"},
      {"dot of int8 b", [](const Graph& g) { return dot(ph(g, {2, 3}), ph(g, {3, 4}, ElementType::int8)); }, {},
       "Combination of types A: float32 B: int8 not supported"},
      {"dot of int32 a", [](const Graph& g) { return dot(ph(g, {2, 3}, ElementType::int32), ph(g, {3, 4})); }, {},
       "Combination of types A: int32 B: float32 not supported"},
      {"dot of packed b", [](const Graph& g) { return dot(ph(g, {2, 3}), ph(g, {3, 4}, ElementType::packed16)); }, {},
       "Packed GEMM is not available in this build"},
      {"masked softmax of float16", [](const Graph& g) {
         return softmax(ph(g, {2}, ElementType::float16), ph(g, {2}, ElementType::float16));
       }, {}, "Broken type float16"},
  });
}

// clang-format on

// Which product dot and affine build: float, or the 8-bit or 16-bit integer chain, by the
// backend's flags and the weight's type; the shifted flags reach the 8-bit chain.
std::string productBuilt(const NodePtr& y) {
  namespace integer = tavrin::cpu::integer;
  // The float products are told by their type string. The integer nodes need a dynamic_cast,
  // because the template argument that separates the two chains is part of the C++ type. y must
  // not be null.
  if(y->type() == "dot" || y->type() == "affine")
    return "float";
  // A DotNodeOp of the 8-bit chain is reported without a shifted variant. Where the table expects
  // "8 shifted" from dot, only the affine branch below can give that answer, so dot must have
  // built an AffineNodeOp there.
  if(dynamic_cast<integer::DotNodeOp<257>*>(y.get()))
    return "8";
  if(auto* affine = dynamic_cast<integer::AffineNodeOp<257>*>(y.get()))
    return affine->shifted() ? "8 shifted" : "8";
  if(dynamic_cast<integer::DotNodeOp<258>*>(y.get()) || dynamic_cast<integer::AffineNodeOp<258>*>(y.get()))
    return "16";
  // Any other node reports its own type, so a wrong choice appears by name in the failure text.
  return y->type();
}

TEST(OperatorShapes, ChoiceOfProduct) {
  // The four flags go to the backend, b is the element type of the weight, and the two strings are
  // what productBuilt must say for each operator. With int8 and int16 both set, int8 wins. shifted
  // alone affects affine but leaves dot at "8"; it takes shiftedAll as well to turn dot into "8
  // shifted".
  struct Case {
    bool int8, int16, shifted, shiftedAll;
    ElementType b;
    std::string dot, affine;
  } cases[] = {
      {false, false, false, false, ElementType::float32, "float", "float"},
      {true, false, false, false, ElementType::float32, "8", "8"},
      {false, true, false, false, ElementType::float32, "16", "16"},
      {true, true, false, false, ElementType::float32, "8", "8"},
      {false, false, false, false, ElementType::ridgemul8, "8", "8"},
      {false, false, false, false, ElementType::ridgemul16, "16", "16"},
      {false, true, false, false, ElementType::ridgemul8, "8", "8"},
      // A prepared weight decides its chain whatever the flags.
      {true, false, false, false, ElementType::ridgemul16, "16", "16"},
      {true, false, true, false, ElementType::float32, "8", "8 shifted"},
      {true, false, true, true, ElementType::float32, "8 shifted", "8 shifted"},
  };
  for(const auto& c : cases) {
    auto graph = qn::test::cpuGraph();
    // The flags must be in place before dot and affine are called: the choice is made while the
    // node is constructed, and productBuilt looks at the node without running the graph.
    graph->backend()->setInt8(c.int8);
    graph->backend()->setInt16(c.int16);
    graph->backend()->setShifted(c.shifted);
    graph->backend()->setShiftedAll(c.shiftedAll);
    auto a = placeholder(graph, {2, 64});
    auto b = placeholder(graph, {64, 32}, c.b);
    // Label for the failure text, with the flags as digits in the order of the struct: int8 and
    // shifted alone give "1010".
    const std::string what = std::to_string(c.int8) + std::to_string(c.int16) + std::to_string(c.shifted)
                             + std::to_string(c.shiftedAll) + " " + tavrin::typeName(c.b);
    // Turns a fatal check during construction into a comparable string. An empty result means that
    // build() never returned a node to productBuilt, and the message is handed back instead to
    // explain the mismatch.
    auto built = [&](const std::function<NodePtr()>& build) {
      std::string result;
      const std::string message = fatalMessage([&] { result = productBuilt(build()); });
      return result.empty() ? message : result;
    };
    EXPECT_EQ(built([&] { return tavrin::dot(a, b); }), c.dot) << what;
    EXPECT_EQ(built([&] { return tavrin::affine(a, b, placeholder(graph, {32})); }), c.affine) << what;
  }
}

TEST(OperatorShapes, ClipValueClipsFloatOperands) {
  auto graph = qn::test::cpuGraph();
  // Set before any product is built, because the clip nodes are inserted during construction; the
  // test never calls forward().
  graph->backend()->setClip(2.f);
  auto a = placeholder(graph, {2, 3});
  auto b = placeholder(graph, {3, 4});
  auto y = tavrin::dot(a, b);
  EXPECT_EQ(y->child(0)->type(), "clip");
  EXPECT_EQ(y->child(1)->type(), "clip");
  EXPECT_EQ(y->child(0)->child(0).get(), a.get());
  EXPECT_LT(y->child(1)->getId(), y->child(0)->getId());  // b's clip is registered first
  auto z = tavrin::affine(a, b, placeholder(graph, {4}));
  EXPECT_EQ(z->child(0)->child(0).get(), a.get());
}

// clang-format off
// Nodes that differ only in an attribute stay apart; equal attributes (0 and -0 included) merge;
// a NaN attribute merges with nothing.
TEST(OperatorIdentity, AttributesTakePartInHashAndEquality) {
  using namespace tavrin;
  using Build = std::function<NodePtr(const NodePtr&, const NodePtr&)>;
  // A NaN is unequal even to itself, so a node holding one cannot match an identical twin. 0 and
  // -0 are the opposite case: they compare equal but have different bit patterns, so the hash has
  // to treat them alike or the equal nodes would never meet in a lookup.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Both builders get the same a and b, and same says whether the second call must return the very
  // node of the first. The rows with true also cover spellings that normalise to one attribute,
  // such as concat axis -1 and 1 on a matrix. Reshapes to {1, 4} and {4} stay apart although they
  // hold the same four elements.
  struct Case {
    const char* what;
    Build first, second;
    bool same;
  } cases[] = {
      {"dot scale 0 / -0", [](auto a, auto b) { return makeNode<DotNodeOp>(a, b, false, false, 0.f); },
       [](auto a, auto b) { return makeNode<DotNodeOp>(a, b, false, false, -0.f); }, true},
      {"dot transB", [](auto a, auto b) { return makeNode<DotNodeOp>(a, b, false, false, 1.f); },
       [](auto a, auto b) { return makeNode<DotNodeOp>(a, b, false, true, 1.f); }, false},
      {"dot scale NaN", [=](auto a, auto b) { return makeNode<DotNodeOp>(a, b, false, false, nan); },
       [=](auto a, auto b) { return makeNode<DotNodeOp>(a, b, false, false, nan); }, false},
      {"dot / bdot", [](auto a, auto b) { return dot(a, b); }, [](auto a, auto b) { return bdot(a, b); }, false},
      {"scalar mult 2 / 2", [](auto a, auto) { return multiplyScalar(a, 2.f); },
       [](auto a, auto) { return multiplyScalar(a, 2.f); }, true},
      {"scalar mult 2 / 3", [](auto a, auto) { return multiplyScalar(a, 2.f); },
       [](auto a, auto) { return multiplyScalar(a, 3.f); }, false},
      {"scalar add 0 / -0", [](auto a, auto) { return makeNode<ScalarAddNodeOp>(a, 0.f); },
       [](auto a, auto) { return makeNode<ScalarAddNodeOp>(a, -0.f); }, true},
      {"clip NaN", [=](auto a, auto) { return clip(a, nan); }, [=](auto a, auto) { return clip(a, nan); }, false},
      {"swish / gelu", [](auto a, auto) { return swish(a); }, [](auto a, auto) { return gelu(a); }, false},
      {"swish twice", [](auto a, auto) { return swish(a); }, [](auto a, auto) { return swish(a); }, true},
      {"scalar add / scalar mult of 2", [](auto a, auto) { return addScalar(a, 2.f); },
       [](auto a, auto) { return multiplyScalar(a, 2.f); }, false},
      {"sum axis 0 / 1", [](auto a, auto) { return sum(a, 0); }, [](auto a, auto) { return sum(a, 1); }, false},
      {"sum / max", [](auto a, auto) { return sum(a, 1); }, [](auto a, auto) { return max(a, 1); }, false},
      {"eq / ne", [](auto a, auto b) { return makeNode<CmpNodeOp>(a, b, 0, false); },
       [](auto a, auto b) { return makeNode<CmpNodeOp>(a, b, 0, true); }, false},
      {"lt / gt", [](auto a, auto b) { return makeNode<CmpNodeOp>(a, b, -1, false); },
       [](auto a, auto b) { return makeNode<CmpNodeOp>(a, b, 1, false); }, false},
      {"eq twice", [](auto a, auto b) { return eq(a, b); }, [](auto a, auto b) { return eq(a, b); }, true},
      {"transpose {1, 0} / {-1, 0}", [](auto a, auto) { return transpose(a, {1, 0}); },
       [](auto a, auto) { return transpose(a, {-1, 0}); }, true},
      {"reshape {1, 4} / {4}", [](auto a, auto) { return reshape(a, {1, 4}); },
       [](auto a, auto) { return reshape(a, {4}); }, false},
      {"reshape {4} twice", [](auto a, auto) { return reshape(a, {4}); },
       [](auto a, auto) { return reshape(a, {4}); }, true},
      {"shift pad 0 / 1", [](auto a, auto) { return shift(a, {0, 1}, 0.f); },
       [](auto a, auto) { return shift(a, {0, 1}, 1.f); }, false},
      {"shift pad NaN", [=](auto a, auto) { return shift(a, {0, 1}, nan); },
       [=](auto a, auto) { return shift(a, {0, 1}, nan); }, false},
      {"concat axis 0 / 1", [](auto a, auto) { return concatenate({a, a}, 0); },
       [](auto a, auto) { return concatenate({a, a}, 1); }, false},
      {"concat axis -1 / 1", [](auto a, auto) { return concatenate({a, a}, -1); },
       [](auto a, auto) { return concatenate({a, a}, 1); }, true},
      {"layer norm eps", [](auto a, auto b) { return layerNorm(a, sum(b, 0), NodePtr(), 1e-6f); },
       [](auto a, auto b) { return layerNorm(a, sum(b, 0), NodePtr(), 1e-5f); }, false},
      {"layer norm eps 0 / -0", [](auto a, auto b) { return layerNorm(a, sum(b, 0), NodePtr(), 0.f); },
       [](auto a, auto b) { return layerNorm(a, sum(b, 0), NodePtr(), -0.f); }, true},
      {"top-k descending", [](auto a, auto) { return makeNode<TopKNodeOp>(a, 1, -1, true); },
       [](auto a, auto) { return makeNode<TopKNodeOp>(a, 1, -1, false); }, false},
      {"cast float16 twice", [](auto a, auto) { return cast(a, ElementType::float16); },
       [](auto a, auto) { return cast(a, ElementType::float16); }, true},
      {"lambda twice",
       [](auto a, auto) { return lambda({a}, a->shape(), ElementType::float32, [](NodePtr, const NodePtrList&) {}); },
       [](auto a, auto) { return lambda({a}, a->shape(), ElementType::float32, [](NodePtr, const NodePtrList&) {}); },
       false},
  };
  for(const auto& c : cases) {
    // Both nodes of a row are built in one graph, since merging means finding an equal node
    // already registered there. A new graph per row keeps the nodes of other rows out of that
    // search.
    auto graph = qn::test::cpuGraph(false);
    // The operands are square so that every row is valid on them: products with and without
    // transB, axes 0 and 1, a reshape to four elements, and sum(b, 0) as a {1, 2} gain. In the
    // layer norm rows that sum is built twice and has to merge itself before the outer nodes can
    // have equal children.
    auto a = placeholder(graph, {2, 2});
    auto b = placeholder(graph, {2, 2});
    NodePtr x = c.first(a, b);
    NodePtr y = c.second(a, b);
    EXPECT_EQ(x.get() == y.get(), c.same) << c.what;
    if(c.same) {
      // Once merged, x and y are one node and their hashes agree of necessity. The check helps
      // when the line above fails, as it then tells whether the hashes or only the equality kept
      // the nodes apart.
      EXPECT_EQ(x->hash(), y->hash()) << c.what;
    }
  }
}

// clang-format on

TEST(OperatorIdentity, GatherAxisIsStoredNormalised) {
  auto graph = qn::test::cpuGraph(false);
  auto a = placeholder(graph, {2, 2});
  auto idx = placeholder(graph, {2, 2}, ElementType::uint32);
  // On rank 2 the axis -1 means 1, so gather(-1) and gather(1) must be one node, while axis 0
  // remains another. The {2, 2} indices suit either axis, which leaves the axis as the only
  // difference.
  auto last = tavrin::gather(a, -1, idx);
  EXPECT_EQ(tavrin::gather(a, 1, idx).get(), last.get());
  EXPECT_NE(tavrin::gather(a, 0, idx).get(), last.get());
}

TEST(OperatorIdentity, ComparisonTypeStrings) {
  auto graph = qn::test::cpuGraph();
  auto a = placeholder(graph, {2});
  // code is the sign of the comparison: -1 less, 0 equal, 1 greater. negated asks for the
  // complement, so the negation of less is "ge" and the negation of greater is "le".
  struct Case {
    int code;
    bool negated;
    std::string type;
  } cases[] = {{-1, false, "lt"}, {0, false, "eq"}, {1, false, "gt"},
               {-1, true, "ge"},  {0, true, "ne"},  {1, true, "le"}};
  for(const auto& c : cases)
    EXPECT_EQ(tavrin::makeNode<tavrin::CmpNodeOp>(a, a, c.code, c.negated)->type(), c.type);
  // The lambda only constructs the node and never asks for its type, so a code outside -1 to 1 has
  // to be refused during construction.
  EXPECT_EQ(fatalMessage([&] { tavrin::makeNode<tavrin::CmpNodeOp>(a, a, 2, false); }), "Should not get here??");
}

}  // namespace
