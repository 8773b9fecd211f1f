// The operator functions: identity shortcuts, the decisions of slice, swapAxes and
// index_select, constants of the scalar forms, views, and a small attention block.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tavrin/common/numeric_limits.h"
#include "tavrin/tensors/allocator.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/operators/operators_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::input;
using qn::test::placeholder;
using qn::test::randomValues;
using qn::test::valuesOf;
using tavrin::ElementType;
using tavrin::NodePtr;
using tavrin::Shape;
using tavrin::Slice;

// The id the graph gives the next node: unchanged when an operator registered nothing.
std::uint64_t nextId(const NodePtr& anyNode) {
  // The probe placeholder is a node itself and takes an id, so two calls with nothing registered
  // between them differ by exactly one. That is why the callers below compare with before + 1 and
  // not with before.
  return placeholder(anyNode->graph(), {1})->getId();
}

// Each case builds one operator over a fresh placeholder and checks whether the result is the same
// node object, not merely an equal one. Pairs of cases sit on both sides of a condition, for
// example repeat 1 against repeat 2.
TEST(OperatorShortcuts, InputReturnedExactlyAtTheCondition) {
  using namespace tavrin;
  using Build = std::function<NodePtr(NodePtr)>;
  // NaN compares unequal to every number, so a shortcut that asks whether the factor is 1 or the
  // clip bound is 0 must not fire on it. A condition written the other way round would let NaN
  // through as an identity.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Shape shape;
    Build build;
    bool returnsInput;
  } cases[] = {
      {"reshape to the same shape",
       {2, 3},
       [](NodePtr a) {
         return reshape(a, {2, 3});
       },
       true},
      {"reshape to another",
       {2, 3},
       [](NodePtr a) {
         return reshape(a, {3, 2});
       },
       false},
      {"flatten of one axis", {6}, [](NodePtr a) { return flatten(a); }, false},
      {"addScalar 0", {2}, [](NodePtr a) { return addScalar(a, 0.f); }, true},
      {"addScalar 1e-30", {2}, [](NodePtr a) { return addScalar(a, 1e-30f); }, false},
      {"subtractScalar -0", {2}, [](NodePtr a) { return subtractScalar(a, -0.f); }, true},
      {"multiplyScalar 1", {2}, [](NodePtr a) { return multiplyScalar(a, 1.f); }, true},
      {"multiplyScalar 1 first", {2}, [](NodePtr a) { return multiplyScalar(1.f, a); }, true},
      {"multiplyScalar NaN", {2}, [=](NodePtr a) { return multiplyScalar(a, nan); }, false},
      {"divideScalar 1", {2}, [](NodePtr a) { return divideScalar(a, 1.f); }, true},
      {"divideScalar 0", {2}, [](NodePtr a) { return divideScalar(a, 0.f); }, false},
      {"clip 0", {2}, [](NodePtr a) { return clip(a, 0.f); }, true},
      {"clip NaN", {2}, [=](NodePtr a) { return clip(a, nan); }, false},
      {"sum over an axis of 1", {4, 1}, [](NodePtr a) { return sum(a, -1); }, true},
      {"sum over an axis of 4", {4, 1}, [](NodePtr a) { return sum(a, 0); }, false},
      {"mean over an axis of 1", {3, 1}, [](NodePtr a) { return mean(a, -1); }, true},
      {"max over an axis of 1", {1, 3}, [](NodePtr a) { return max(a, 0); }, true},
      {"cast to its own type", {2}, [](NodePtr a) { return cast(a, ElementType::float32); }, true},
      {"cast to float16", {2}, [](NodePtr a) { return cast(a, ElementType::float16); }, false},
      {"swapAxes of one axis", {2, 3}, [](NodePtr a) { return swapAxes(a, 1, -1); }, true},
      {"slice of a whole axis",
       {5},
       [](NodePtr a) {
         // Begin 0, end 5 and stride 1 cover the whole axis of 5, so there is nothing to cut. The
         // case ending at 4 below drops one element and needs a node of its own.
         return slice(a, 0, {0, 5, 1});
       },
       true},
      {"slice to the end",
       {5},
       [](NodePtr a) {
         return slice(a, -1, {0, Slice::END});
       },
       true},
      {"slice of all but one",
       {5},
       [](NodePtr a) {
         return slice(a, 0, {0, 4});
       },
       false},
      {"repeat 1", {1, 1, 2, 3}, [](NodePtr a) { return repeat(a, 1); }, true},
      {"repeat 2", {1, 1, 2, 3}, [](NodePtr a) { return repeat(a, 2); }, false},
      {"ensureAxes to fewer", {3, 4}, [](NodePtr a) { return ensureAxes(a, 2); }, true},
      {"ensureAxes to more", {3, 4}, [](NodePtr a) { return ensureAxes(a, 4); }, false},
      {"dropout 0", {2}, [](NodePtr a) { return dropout(a, 0.f, {2}); }, true},
      {"plus of one", {2}, [](NodePtr a) { return plus({a}); }, true},
      {"transpose by the identity",
       {2, 3},
       [](NodePtr a) {
         // Even the identity permutation yields a new node here: returnsInput is false, so
         // transpose takes no shortcut, unlike swapAxes of one axis with itself.
         return transpose(a, {0, 1});
       },
       false},
      {"concatenate of one", {2, 3}, [](NodePtr a) { return concatenate({a}, 0); }, false},
  };
  for(const auto& c : cases) {
    // A graph per case keeps ids and already registered nodes of one case out of the next.
    auto graph = qn::test::cpuGraph();
    auto a = placeholder(graph, c.shape);
    // The first probe must run before the build: if it gives id n, a shortcut leaves the second
    // probe with n + 1, while a node registered and then thrown away would make it larger.
    const std::uint64_t before = nextId(a);
    NodePtr y = c.build(a);
    EXPECT_EQ(y.get() == a.get(), c.returnsInput) << c.what;
    if(c.returnsInput) {
      EXPECT_EQ(nextId(a), before + 1) << c.what << ": registered a node";
    }
  }
}

TEST(OperatorShortcuts, CompositionsAndConstants) {
  using namespace tavrin;
  auto graph = qn::test::cpuGraph();
  auto a = placeholder(graph, {2, 3});

  // 0 - a is built as a negation plus 0, and adding 0 returns its input, so the negate node itself
  // comes back. With 2 the addition remains and the negation becomes its child.
  auto n = scalarMinus(0.f, a);
  EXPECT_EQ(n->type(), "negate");
  auto m = scalarMinus(2.f, a);
  EXPECT_EQ(m->type(), "scalar_add");
  EXPECT_EQ(m->child(0).get(), n.get());  // the negation is merged, not built twice

  // The scalar becomes a constant of shape {1} and stays the first child, in the order of the
  // arguments. Order matters for the gradient, since a tie goes to the second child.
  auto mx = maximum(0.f, a);
  EXPECT_EQ(mx->type(), "max");
  EXPECT_EQ(mx->child(0)->type(), "const");
  EXPECT_EQ(mx->child(0)->shape(), Shape{1});
  EXPECT_NE(maximum(0.f, a).get(), mx.get());  // a new constant every time

  auto ints = placeholder(graph, {3}, ElementType::int32);
  // The scalar 5.f is turned into a constant of the other operand's type, here int32, so both
  // children of the comparison agree. The result keeps that type too.
  auto e = eq(ints, 5.f);
  EXPECT_EQ(e->type(), "eq");
  EXPECT_EQ(e->valueType(), ElementType::int32);
  EXPECT_EQ(e->child(1)->valueType(), ElementType::int32);

  // Building the same expression twice must give one node. For the product this needs two merges
  // in turn: the two transposes first, then the two dots over the same children.
  EXPECT_EQ(add(a, a).get(), add(a, a).get());
  EXPECT_EQ(dot(a, transpose(a)).get(), dot(a, transpose(a)).get());
  auto x = placeholder(graph, {2, 5, 8});
  auto w = placeholder(graph, {8, 3});
  auto bias = placeholder(graph, {3});
  auto f1 = affine(x, w, bias);
  // The leading axes of x are folded into rows, 2 * 5 = 10, so the fourth child, the column of
  // ones, has shape 10x1.
  EXPECT_EQ(f1->child(3)->shape(), (Shape{10, 1}));
  EXPECT_NE(affine(x, w, bias).get(), f1.get());  // its ones column is a new constant

  auto weights = placeholder(graph, {1, 2, 3});
  // The average is a quotient with the sum of the weights below the line. The weights have an axis
  // of 1 in front, so that sum takes the shortcut and is the weights node itself.
  auto avg = weightedAverage(placeholder(graph, {4, 2, 3}), weights);
  EXPECT_EQ(avg->type(), "/");
  EXPECT_EQ(avg->child(1).get(), weights.get());  // the sum over an axis of 1 is the weights

  auto masked = softmax(placeholder(graph, {2, 3}), placeholder(graph, {1, 3}));
  // The types met on the way from the softmax down to the mask: the mask is negated, shifted by a
  // constant and scaled, and the result is added to the scores before the softmax.
  const char* chain[] = {"softmax", "+", "scalar_mult", "scalar_add", "negate", "const"};
  NodePtr node = masked;
  // The mask branch is the second child of the sum and the first child elsewhere, so the walk
  // turns right only at "+" and stops at the constant.
  for(const char* type : chain) {
    ASSERT_EQ(node->type(), type);
    if(node->type() == "+")
      node = node->child(1);
    else if(node->type() != "const")
      node = node->child(0);
  }
  EXPECT_EQ(masked->child(0)->child(1)->type(), "scalar_mult");
}

// A slice can be a view only where its elements lie next to each other: the stride is 1 and no
// axis before the sliced one is longer than 1. In a 2x6 tensor, row 1 is elements 6 to 11 and can
// be a view, while columns 1 and 2 are elements 1, 2, 7 and 8 and have to be gathered.
TEST(OperatorDecisions, SliceViewOrCopy) {
  struct Case {
    Shape shape;
    int axis;
    // Negative bounds count from the end of the axis: {-2, END} on 5 elements starts at 3 and
    // gives 2, and {1, -1} on 6 runs from 1 up to but not including 5 and gives 4.
    Slice slice;
    std::string type;
    Shape result;
  } cases[] = {
      {{5}, 0, {-2, Slice::END}, "sliceView", {2}},       {{2, 6}, 0, {1, 2}, "sliceView", {1, 6}},
      {{1, 6}, 1, {1, -1}, "sliceView", {1, 4}},          {{2, 6}, 1, {1, 3}, "gather", {2, 2}},
      {{2, 6}, -1, {1, Slice::END, 2}, "gather", {2, 3}}, {{6}, 0, {0, 6, 2}, "gather", {3}},
  };
  for(const auto& c : cases) {
    auto graph = qn::test::cpuGraph();
    auto y = tavrin::slice(placeholder(graph, c.shape), c.axis, c.slice);
    EXPECT_EQ(y->type(), c.type) << c.shape.toString();
    EXPECT_EQ(y->shape(), c.result) << c.shape.toString();
  }
  auto graph = qn::test::cpuGraph();
  // The range from 1 to 1 is empty, yet the stride is still refused: a negative stride is an error
  // whatever the bounds are.
  EXPECT_EQ(fatalMessage([&] {
              tavrin::sliceCopy(placeholder(graph, {5}), 0, {1, 1, -1});
            }),
            "Negative strides are not supported yet");
}

// On 5x1x1x7 a swap that moves just one axis longer than 1 past axes of 1 leaves the order in
// memory alone, so a reshape is enough: axes 0 and 2 give 1x1x5x7. Swapping 0 and 3 exchanges 5
// and 7 and needs a real transpose. Swapping two axes of 1 changes nothing, and -3 is axis 1
// again.
TEST(OperatorDecisions, SwapAxes) {
  struct Case {
    int i, j;
    std::string type;  // "input" for the node itself
    Shape result;
  } cases[] = {
      {0, 2, "reshape", {1, 1, 5, 7}}, {1, 2, "input", {5, 1, 1, 7}},    {0, 3, "transpose", {7, 1, 1, 5}},
      {1, -3, "input", {5, 1, 1, 7}},  {-1, 1, "reshape", {5, 7, 1, 1}},
  };
  for(const auto& c : cases) {
    auto graph = qn::test::cpuGraph();
    auto a = placeholder(graph, {5, 1, 1, 7});
    auto y = tavrin::swapAxes(a, c.i, c.j);
    // Identity is tested before the type, because the input node has a type of its own that would
    // hide the shortcut.
    EXPECT_EQ(y.get() == a.get() ? "input" : y->type(), c.type) << c.i << " " << c.j;
    EXPECT_EQ(y->shape(), c.result) << c.i << " " << c.j;
  }
  auto graph = qn::test::cpuGraph();
  auto t = tavrin::transpose(placeholder(graph, {2, 3, 4}));
  // Without a permutation, transpose swaps the last two axes and leaves those before them in
  // place.
  EXPECT_EQ(t->shape(), (Shape{2, 4, 3}));
}

// Matrices take the rows or cols operator, with negative axes resolved first, so -2 means rows.
// Other ranks fall back to gather.
TEST(OperatorDecisions, IndexSelect) {
  struct Case {
    Shape shape;
    int axis;
    std::string type;
    Shape result;
  } cases[] = {
      {{4, 8}, 0, "rows", {3, 8}},  {{4, 8}, -2, "rows", {3, 8}},        {{4, 8}, 1, "cols", {4, 3}},
      {{4, 8}, -1, "cols", {4, 3}}, {{2, 4, 8}, 1, "gather", {2, 3, 8}}, {{8}, 0, "gather", {3}},
  };
  for(const auto& c : cases) {
    auto graph = qn::test::cpuGraph();
    auto y = tavrin::index_select(placeholder(graph, c.shape), c.axis, std::vector<std::uint32_t>{0, 1, 2});
    EXPECT_EQ(y->type(), c.type) << c.shape.toString() << " axis " << c.axis;
    EXPECT_EQ(y->shape(), c.result) << c.shape.toString() << " axis " << c.axis;
    if(c.type == "gather") {
      // For gather the index list is shaped to the rank of the input with 1 on the other axes, so
      // that it broadcasts over them: axis 1 of 2x4x8 gives 1x3x1.
      Shape idx(std::vector<int>(c.shape.size(), 1));
      idx.dim(c.axis) = 3;
      EXPECT_EQ(y->child(1)->shape(), idx);
    }
  }
}

TEST(OperatorViews, LieInTheChildsMemoryAndReturnNoBytes) {
  // This graph is made with the inference flag off, because the second half asks for gradients.
  auto graph = qn::test::cpuGraph(false);
  std::vector<float> xv(10);
  for(int i = 0; i < 10; ++i)
    xv[i] = static_cast<float>(i);
  auto x = input(graph, {10}, xv);
  graph->forward();
  auto allocator = graph->allocator();
  // Counted after x has its memory, so that a change in the count can come only from the views
  // that follow.
  const std::size_t pieces = allocator->allocatedCount();

  // outer covers elements 2 to 7 of x, and inner takes elements 1 and 2 of outer, which are 3 and
  // 4 of x. Offsets of nested views must add up.
  auto outer = tavrin::slice(x, 0, {2, 8});
  auto inner = tavrin::slice(outer, 0, {1, 3});
  auto reshaped = tavrin::reshape(x, {2, 5});
  graph->forward();
  EXPECT_EQ(allocator->allocatedCount(), pieces);
  const float* base = x->val()->data<float>();
  EXPECT_EQ(outer->val()->data<float>(), base + 2);
  EXPECT_EQ(inner->val()->data<float>(), base + 3);  // the sum of both offsets
  EXPECT_EQ(valuesOf(inner), (std::vector<float>{3.f, 4.f}));
  EXPECT_EQ(reshaped->val()->data<float>(), base);

  // Writing through a view writes the child.
  reshaped->val()->set(1.f);
  EXPECT_EQ(valuesOf(x), std::vector<float>(10, 1.f));

  // A view's gradient is the child's gradient, made on request.
  reshaped->initGradToZero();
  // The request was made on the view alone, yet x now owns a gradient, and both nodes see the same
  // memory, each with its own shape.
  ASSERT_TRUE(x->grad());
  EXPECT_EQ(reshaped->grad()->data<float>(), x->grad()->data<float>());
  EXPECT_EQ(reshaped->grad()->shape(), (Shape{2, 5}));

  // The gradient of x has been allocated since the first count, so a new reference value is needed
  // here.
  const std::size_t withGradient = allocator->allocatedCount();
  // An explicit free on a view and the loss of the handles must both leave the count alone; a view
  // that gave back bytes would take them away from x.
  inner->free();
  outer = NodePtr();
  inner = NodePtr();
  reshaped = NodePtr();
  EXPECT_EQ(allocator->allocatedCount(), withGradient);
  EXPECT_EQ(valuesOf(x), std::vector<float>(10, 1.f));
}

TEST(OperatorViews, TupleViewHasNoGradient) {
  auto graph = qn::test::cpuGraph();
  // The largest of 1, 3 and 2 along the last axis is the 3 at position 1, so the view of the
  // positions has to read {1} after the forward step.
  auto top = tavrin::makeNode<tavrin::TopKNodeOp>(input(graph, {1, 3}, {1.f, 3.f, 2.f}), 1, -1);
  auto positions = dynamic_cast<tavrin::TupleNode*>(top.get())->getTupleView();
  EXPECT_EQ(positions->type(), "tupleView");
  EXPECT_EQ(positions->valueType(), ElementType::uint32);
  // Asking a tuple view for a zero gradient is accepted and does nothing that ends the program;
  // only reading the gradient is fatal.
  positions->initGradToZero();
  EXPECT_EQ(fatalMessage([&] { positions->grad(); }), "There should be no gradients for tuple values");
  // The view can be built over a node that holds no tuple. The mistake surfaces at the first
  // access to its value.
  auto notTuple = tavrin::makeNode<tavrin::TupleViewNodeOp>(placeholder(graph, {1}), Shape{1}, ElementType::uint32);
  EXPECT_EQ(fatalMessage([&] { notTuple->val(); }), "Could not convert to tuple?");
  graph->forward();
  std::vector<std::uint32_t> idx;
  positions->val()->get(idx);
  EXPECT_EQ(idx, std::vector<std::uint32_t>{1});
}

// Embedding rows, a dense layer, layer normalisation, masked attention weights over a batched
// product, and their weighted sum, against the same steps in double precision.
TEST(OperatorBlocks, MiniAttention) {
  const int vocab = 6, dim = 4, len = 3;
  const std::vector<std::uint32_t> ids{1, 4, 2};
  const std::vector<float> mask{1.f, 1.f, 0.f};
  const float eps = 1e-6f, scale = 0.5f;
  auto E = randomValues(vocab * dim, 21), W = randomValues(dim * dim, 22), b = randomValues(dim, 23);
  auto gain = randomValues(dim, 24), bias = randomValues(dim, 25);

  auto graph = qn::test::cpuGraph();
  auto emb = tavrin::index_select(input(graph, {vocab, dim}, E), 0, ids);
  auto h = tavrin::affine(emb, input(graph, {dim, dim}, W), input(graph, {dim}, b));
  auto n = tavrin::layerNorm(h, input(graph, {1, dim}, gain), input(graph, {1, dim}, bias), eps);
  // The batched product takes a batch axis, so the three rows become one batch of 3x4.
  auto q = tavrin::reshape(n, {1, len, dim});
  // The second operand is transposed, which gives 1x3x3 scores, row t holding the products of
  // position t with all positions, times scale.
  auto scores = tavrin::bdot(q, q, false, true, scale);
  // The mask has one row and broadcasts over the three rows of scores, so position 2 is closed to
  // all of them.
  auto weights = tavrin::softmax(scores, input(graph, {1, 1, len}, mask));
  auto out = tavrin::bdot(weights, q);
  graph->forward();
  ASSERT_EQ(out->shape(), (Shape{1, len, dim}));

  std::vector<double> nd(len * dim);
  for(int t = 0; t < len; ++t) {
    std::vector<double> row(dim);
    for(int j = 0; j < dim; ++j) {
      // Plain row-major arithmetic: ids[1] is 4 and dim is 4, so the second row of the batch
      // starts at element 16 of E.
      double s = b[j];
      for(int k = 0; k < dim; ++k)
        s += double(E[ids[t] * dim + k]) * W[k * dim + j];
      row[j] = s;
    }
    double mu = 0, var = 0;
    for(double v : row)
      mu += v;
    mu /= dim;
    for(double v : row)
      var += (v - mu) * (v - mu);
    // The variance is divided by dim, not dim - 1, and eps goes inside the root. Both choices must
    // match the operator or the comparison drifts.
    const double sd = std::sqrt(var / dim + eps);
    for(int j = 0; j < dim; ++j)
      nd[t * dim + j] = (row[j] - mu) / sd * gain[j] + bias[j];
  }
  std::vector<double> want(len * dim, 0.);
  for(int t = 0; t < len; ++t) {
    // The weights start at zero, so a masked position skipped below contributes neither to z nor
    // to the result.
    std::vector<double> w(len);
    double z = 0;
    for(int u = 0; u < len; ++u) {
      if(mask[u] == 0.f)
        continue;
      double s = 0;
      for(int j = 0; j < dim; ++j)
        s += nd[t * dim + j] * nd[u * dim + j];
      w[u] = std::exp(scale * s);
      z += w[u];
    }
    for(int u = 0; u < len; ++u)
      for(int j = 0; j < dim; ++j)
        want[t * dim + j] += w[u] / z * nd[u * dim + j];
  }
  const auto got = valuesOf(out);
  for(int i = 0; i < len * dim; ++i)
    EXPECT_NEAR(got[i], want[i], 1e-4) << i;
  // The masked position takes no weight at all.
  const auto wv = valuesOf(weights);
  // Exact equality is meant: the mask term has to push the exponential of column 2 down to zero,
  // not just near it.
  for(int t = 0; t < len; ++t)
    EXPECT_EQ(wv[t * len + 2], 0.f);
}

TEST(OperatorLimits, PerElementType) {
  struct Case {
    ElementType type;
    // The bounds are held as float, so wide integer limits round up to the next power of two:
    // 2147483647 becomes 2147483648. For float64 the range is that of float.
    float max, lowest;
  } cases[] = {
      {ElementType::int8, 127.f, -128.f},
      {ElementType::int16, 32767.f, -32768.f},
      {ElementType::int32, 2147483648.f, -2147483648.f},
      {ElementType::int64, 9223372036854775808.f, -9223372036854775808.f},
      {ElementType::uint8, 255.f, 0.f},
      {ElementType::uint16, 65535.f, 0.f},
      {ElementType::uint32, 4294967296.f, 0.f},
      {ElementType::uint64, 18446744073709551616.f, 0.f},
      {ElementType::float32, 3.4028235e38f, -3.4028235e38f},
      {ElementType::float64, 3.4028235e38f, -3.4028235e38f},
  };
  for(const auto& c : cases) {
    tavrin::NumericLimits<float> limits(c.type);
    EXPECT_EQ(limits.max, c.max) << c.type;
    EXPECT_EQ(limits.lowest, c.lowest) << c.type;
  }
  // Types without limits end in a fatal error at construction, with one wording for float16 and
  // another for the other two.
  EXPECT_EQ(fatalMessage([] { (void)tavrin::NumericLimits<float>(ElementType::float16); }), "Broken type float16");
  EXPECT_EQ(fatalMessage([] { (void)tavrin::NumericLimits<float>(ElementType::ridgemul8); }), "Unknown type ridgemul8");
  EXPECT_EQ(fatalMessage([] { (void)tavrin::NumericLimits<float>(ElementType::packed16); }), "Unknown type packed16");
}

TEST(OperatorBlocks, BackwardAddsIntoTheChildsGradient) {
  auto graph = qn::test::cpuGraph(false);
  auto w = graph->param("w", {2, 2}, tavrin::inits::fromValue(1.f));
  auto y = tavrin::exp(w);
  graph->forward();
  // The backward step reads the gradient of y and adds into that of w, so both must exist first: y
  // gets the adjoint 1 and w must start from zero, or old content would stay in the sum.
  y->initGradToOne();
  w->initGradToZero();
  y->backward();
  std::vector<float> g;
  w->grad()->get(g);
  // The derivative of exp at 1 is e, times the adjoint 1, for all four elements.
  EXPECT_EQ(g, std::vector<float>(4, std::exp(1.f)));
}

}  // namespace
