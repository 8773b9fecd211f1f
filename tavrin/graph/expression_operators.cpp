/*
 * Turns requests for arithmetic, activations, reshaping, products and losses into graph nodes.
 * Most functions hand their operands to makeNode with a node class and compute no values
 * themselves; those appear when the graph evaluates its tape. Where an operation would change
 * nothing, many of them return the operand itself, so a caller may get back the handle it passed
 * in. Constants are made through an operand's own graph. On the CPU, dot and affine first choose
 * between float and integer arithmetic, while larger functions such as unlikelihood are composed
 * from the small ones.
 */
#include "tavrin/graph/expression_operators.h"

#include <algorithm>

#include "tavrin/common/logging.h"
#include "tavrin/common/numeric_limits.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/tensors/cpu/integer.h"

namespace tavrin {

NodePtr constantOfSameShape(NodePtr a, const std::shared_ptr<inits::NodeInitializer>& init) {
  return a->graph()->constant(a->shape(), init, a->valueType());
}

NodePtr checkpoint(NodePtr a) {
  // Marks the existing node and hands the same handle back; nothing is added to the graph.
  a->markCheckpoint();
  return a;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic and comparison.

NodePtr add(NodePtr a, NodePtr b) {
  return makeNode<PlusNodeOp>(a, b);
}

NodePtr subtract(NodePtr a, NodePtr b) {
  return makeNode<MinusNodeOp>(a, b);
}

NodePtr multiply(NodePtr a, NodePtr b) {
  return makeNode<MultNodeOp>(a, b);
}

NodePtr divide(NodePtr a, NodePtr b) {
  return makeNode<DivNodeOp>(a, b);
}

NodePtr maximum(NodePtr a, NodePtr b) {
  return makeNode<MaximumNodeOp>(a, b);
}

NodePtr eq(NodePtr a, NodePtr b) {
  return makeNode<CmpNodeOp>(a, b, 0, false);
}

NodePtr addScalar(NodePtr a, float s) {
  // Zero leaves the values as they are, so no node is spent on it. The result is then a itself,
  // and anything set on it is set on a.
  if(s == 0)
    return a;
  return makeNode<ScalarAddNodeOp>(a, s);
}

NodePtr subtractScalar(NodePtr a, float s) {
  if(s == 0)
    return a;
  // Subtraction is stored as addition of the opposite number, so subtracting 3 and adding -3 build
  // the same kind of node with the same scalar.
  return makeNode<ScalarAddNodeOp>(a, -s);
}

// Computed as (-a) + s: with s = 1 and a = 0.25, negation gives -0.25 and the addition 0.75. For s
// = 0 the negation alone is the answer.
NodePtr scalarMinus(float s, NodePtr a) {
  NodePtr n = negate(a);
  if(s == 0)
    return n;
  return makeNode<ScalarAddNodeOp>(n, s);
}

NodePtr multiplyScalar(NodePtr a, float s) {
  if(s == 1)
    return a;
  return makeNode<ScalarMultNodeOp>(a, s);
}

NodePtr multiplyScalar(float s, NodePtr a) {
  return multiplyScalar(std::move(a), s);
}

NodePtr divideScalar(NodePtr a, float s) {
  // Division becomes multiplication by the reciprocal, so s = 4 multiplies by 0.25. The reciprocal
  // is rounded when s is not a power of two, and results may differ in the last bit from a true
  // division.
  const float r = 1.f / s;
  if(r == 1)
    return a;
  return makeNode<ScalarMultNodeOp>(a, r);
}

NodePtr maximum(float s, NodePtr b) {
  auto graph = b->graph();
  auto k = graph->constant({1}, inits::fromValue(s), graph->getDefaultElementType());
  return makeNode<MaximumNodeOp>(k, b);
}

NodePtr eq(NodePtr a, float s) {
  auto graph = a->graph();
  // The scalar becomes a one-element constant of a's element type, so both sides of the comparison
  // have the same type whatever the graph's default is.
  auto k = graph->constant({1}, inits::fromValue(s), a->valueType());
  return makeNode<CmpNodeOp>(a, k, 0, false);
}

// ---------------------------------------------------------------------------------------------
// Unary maths and activations.

NodePtr clip(NodePtr a, float c) {
  // A limit of 0 means no clipping, not clipping to zero. This lets dot and affine pass the
  // backend's setting unconditionally and get their operands back when clipping is off.
  if(c == 0)
    return a;
  return makeNode<ClipNodeOp>(a, c);
}

NodePtr log(NodePtr a) {
  return makeNode<LogNodeOp>(a);
}

NodePtr exp(NodePtr a) {
  return makeNode<ExpNodeOp>(a);
}

NodePtr negate(NodePtr a) {
  return makeNode<NegNodeOp>(a);
}

NodePtr sqrt(NodePtr a, float eps) {
  return makeNode<SqrtNodeOp>(a, eps);
}

NodePtr square(NodePtr a) {
  return makeNode<SquareNodeOp>(a);
}

NodePtr sigmoid(NodePtr a) {
  return makeNode<SigmoidNodeOp>(a);
}

NodePtr relu(NodePtr a) {
  return makeNode<ReLUNodeOp>(a);
}

NodePtr swish(NodePtr a) {
  return makeNode<SwishNodeOp>(a, 1.f);
}

NodePtr gelu(NodePtr a) {
  // GELU is approximated by the swish operator with the factor 1.702 where swish itself passes 1;
  // it is not the exact form based on the error function.
  return makeNode<SwishNodeOp>(a, 1.702f);
}

NodePtr tanh(const NodePtrList& nodes) {
  return makeNode<TanhNodeOp>(nodes);
}

NodePtr tanh(NodePtr a, NodePtr b, NodePtr c) {
  return tanh(NodePtrList{a, b, c});
}

NodePtr softmax(NodePtr a) {
  return makeNode<SoftmaxNodeOp>(a);
}

NodePtr softmax(NodePtr a, NodePtr mask) {
  // The mask holds 1 for entries to keep and 0 for entries to suppress. A kept entry gets (1 - 1)
  // * lowest = 0 added, a suppressed one (1 - 0) * lowest, which drives its probability to
  // practically nothing. Half of the type's lowest value is used so that a negative logit can
  // still be added without overflowing to minus infinity. The limit follows a's element type,
  // since float32's would not fit a narrower type.
  const float lowest = NumericLimits<float>(a->valueType()).lowest * 0.5f;
  NodePtr suppressed = multiplyScalar(scalarMinus(1.f, mask), lowest);
  return softmax(add(a, suppressed));
}

NodePtr logsoftmax(NodePtr a) {
  return makeNode<LogSoftmaxNodeOp>(a);
}

NodePtr logsoftmaxOnColumns(NodePtr a, RowColumns columns) {
  return makeNode<LogSoftmaxOnColumnsNodeOp>(a, std::move(columns));
}

NodePtr dropout(NodePtr x, float dropProb, const Shape& shape) {
  // Without dropout no mask constant is created. Otherwise the mask has the shape the caller
  // gives, which need not be that of x.
  if(dropProb == 0)
    return x;
  return multiply(x, x->graph()->dropoutMask(dropProb, shape));
}

namespace {

// The list forms apply an activation chosen by name to a layer's inputs; only one input is
// supported, and an empty list has no first entry to read.
const NodePtr& onlyNode(const NodePtrList& nodes) {
  ABORT_IF(nodes.empty(), "An activation needs at least one node");
  ABORT_IF(nodes.size() > 1, "Not implemented");
  // The reference points into the caller's list, so it is valid only as long as that list is.
  return nodes[0];
}

}  // namespace

NodePtr plus(const NodePtrList& nodes) {
  return onlyNode(nodes);
}

NodePtr swish(const NodePtrList& nodes) {
  return swish(onlyNode(nodes));
}

NodePtr relu(const NodePtrList& nodes) {
  return relu(onlyNode(nodes));
}

NodePtr sigmoid(const NodePtrList&) {
  ABORT("Not implemented");
}

NodePtr leakyrelu(const NodePtrList&) {
  ABORT("Not implemented");
}

NodePtr prelu(const NodePtrList&) {
  ABORT("Not implemented");
}

// ---------------------------------------------------------------------------------------------
// Shapes, slices and indices.

NodePtr reshape(NodePtr a, const Shape& shape) {
  if(a->shape() == shape)
    return a;
  return makeNode<ReshapeNodeOp>(a, shape);
}

NodePtr flatten(NodePtr a) {
  // Unlike reshape, this does not compare shapes first, so a node that already has one axis still
  // gets a reshape node.
  const Shape shape{a->shape().elements()};
  return makeNode<ReshapeNodeOp>(a, shape);
}

NodePtr ensureAxes(NodePtr a, int n) {
  const int rank = static_cast<int>(a->shape().size());
  if(rank >= n)
    return a;
  // Sizes are copied from the last axis backwards, so the added axes of 1 end up in front: {5, 7}
  // with n = 4 becomes {1, 1, 5, 7}. A node with more than n axes was returned above unchanged,
  // never cut down.
  Shape shape(std::vector<int>(n, 1));
  for(int i = 1; i <= rank; ++i)
    shape.set(-i, a->shape()[-i]);
  return reshape(a, shape);
}

// Exchanges the last two axes and keeps the others: rank 3 gives the order {0, 2, 1}. With fewer
// than two axes the order stays the identity.
NodePtr transpose(NodePtr a) {
  const int rank = static_cast<int>(a->shape().size());
  std::vector<int> axes(rank);
  for(int i = 0; i < rank; ++i)
    axes[i] = i;
  if(rank >= 2)
    std::swap(axes[rank - 1], axes[rank - 2]);
  return makeNode<TransposeNodeOp>(a, axes);
}

NodePtr transpose(NodePtr a, const std::vector<int>& axes) {
  return makeNode<TransposeNodeOp>(a, axes);
}

NodePtr swapAxes(NodePtr a, int axis1, int axis2) {
  const Shape& shape = a->shape();
  const int rank = static_cast<int>(shape.size());
  shape.dim(axis1);  // axes outside the shape stop here
  shape.dim(axis2);
  // Negative axes count from the end, so with rank 4, -1 becomes 3. The comparison, the loop
  // bounds and the vector indexing below all need the non-negative form.
  if(axis1 < 0)
    axis1 += rank;
  if(axis2 < 0)
    axis2 += rank;
  if(axis1 == axis2)
    return a;
  // Elements keep their order in memory when one of the two axes is 1 and so is every axis between
  // them. {2, 1, 1, 5} with axes 1 and 3 exchanged is just a reshape to {2, 5, 1, 1}. {1, 3, 5}
  // with axes 0 and 2 exchanged has a 3 in between, so it must really be transposed.
  if(shape[axis1] == 1 || shape[axis2] == 1) {
    const int lo = std::min(axis1, axis2);
    const int hi = std::max(axis1, axis2);
    bool between = true;
    for(int i = lo + 1; i < hi; ++i)
      between = between && shape[i] == 1;
    if(between) {
      // Exchanging an axis of 1 across axes of 1 moves no data.
      Shape swapped = shape;
      // Both sizes are read from the untouched original; reading the second from the copy would
      // return the value just written.
      swapped.set(lo, shape[hi]);
      swapped.set(hi, shape[lo]);
      return reshape(a, swapped);
    }
  }
  std::vector<int> axes(rank);
  for(int i = 0; i < rank; ++i)
    axes[i] = i;
  std::swap(axes[axis1], axes[axis2]);
  return transpose(a, axes);
}

NodePtr concatenate(const NodePtrList& nodes, int axis) {
  return makeNode<ConcatenateNodeOp>(nodes, axis);
}

NodePtr repeat(NodePtr a, std::size_t repeats) {
  if(repeats == 1)
    return a;
  // The same handle is listed several times and joined along the fourth axis from the end: {1, 7,
  // 2, 8} repeated 3 times gives {3, 7, 2, 8}.
  return concatenate(NodePtrList(repeats, a), -4);
}

NodePtr gather(NodePtr a, int axis, NodePtr indices) {
  return makeNode<GatherNodeOp>(a, axis, indices);
}

NodePtr index_select(NodePtr a, int axis, NodePtr indices) {
  ABORT_IF(indices->shape().size() != 1, "Indices must be a 1D tensor");
  const Shape& shape = a->shape();
  // Matrices have dedicated row and column operators that take the flat index list directly; other
  // ranks go through gather below.
  if(shape.size() == 2 && (axis == 0 || axis == -2))
    return makeNode<RowsNodeOp>(a, indices);
  if(shape.size() == 2 && (axis == 1 || axis == -1))
    return makeNode<ColsNodeOp>(a, indices);
  // gather needs indices with as many axes as a. For a of {2, 3, 4}, axis 1 and 5 indices, the
  // list is reshaped to {1, 5, 1}.
  Shape idxShape(std::vector<int>(shape.size(), 1));
  idxShape.dim(axis) = indices->shape()[0];
  return gather(a, axis, reshape(indices, idxShape));
}

NodePtr index_select(NodePtr a, int axis, const std::vector<std::uint32_t>& indices) {
  auto idx = a->graph()->indices(indices);
  return index_select(a, axis, idx);
}

namespace {

// Axis and slice made non-negative; an end of 2147483647 stands for the end of the axis.
int normalise(const NodePtr& a, int& axis, Slice& slice) {
  const int d = a->shape().dim(axis);  // an axis outside the shape stops here
  if(axis < 0)
    axis += static_cast<int>(a->shape().size());
  // Negative bounds count from the end of the axis: with 10 entries, -3:-1 becomes 7:9. Bounds are
  // only translated here, not checked against the axis.
  if(slice.begin < 0)
    slice.begin += d;
  if(slice.end < 0)
    slice.end += d;
  else if(slice.end == Slice::END)
    slice.end = d;
  return d;
}

}  // namespace

NodePtr slice(NodePtr a, int axis, Slice s) {
  // Also rewrites axis and s in place; the loop below relies on the axis being non-negative.
  const int d = normalise(a, axis, s);
  if(s.begin == 0 && s.end == d && s.stride == 1)
    return a;
  // A view works only if the selected entries form one unbroken run in memory, which takes stride
  // 1 and only axes of 1 in front. Taking 2:5 on axis 1 of {1, 6, 4} is a single run of 12 values;
  // in {3, 6, 4} it is three separate runs, so the entries are copied.
  bool contiguous = s.stride == 1;
  for(int i = 0; i < axis && contiguous; ++i)
    contiguous = a->shape()[i] == 1;
  return contiguous ? sliceView(a, axis, s) : sliceCopy(a, axis, s);
}

NodePtr sliceView(NodePtr a, int axis, Slice slice) {
  // The conditions for a view are not tested here. A direct caller has to ensure them as slice
  // does.
  return makeNode<SliceViewNodeOp>(a, axis, slice);
}

NodePtr sliceCopy(NodePtr a, int axis, Slice slice) {
  // Repeated here because this function can also be called directly, with negative bounds or an
  // open end.
  const int d = normalise(a, axis, slice);
  ABORT_IF(slice.stride < 0, "Negative strides are not supported yet");
  ABORT_IF(slice.begin == slice.end, "Empty slices are not allowed");
  // A stride of 0 would never reach the end of the slice.
  ABORT_IF(slice.stride == 0, "Slice strides must be positive, got 0");
  ABORT_IF(slice.begin < 0 || slice.begin > slice.end || slice.end > d, "Slice {}:{} does not lie within axis {} of {}",
           slice.begin, slice.end, axis, a->shape());
  // The end is exclusive: 1:8 with stride 3 gives the indices 1, 4 and 7, which gather then picks
  // out along the axis.
  std::vector<std::uint32_t> indices;
  for(int i = slice.begin; i < slice.end; i += slice.stride)
    indices.push_back(static_cast<std::uint32_t>(i));
  auto idx = a->graph()->indices(indices, a, axis);
  return gather(a, axis, idx);
}

NodePtr sum(NodePtr a, int axis) {
  // Reducing an axis of one entry gives that entry back, and this holds for the sum, the mean and
  // the maximum alike.
  if(a->shape().dim(axis) == 1)
    return a;
  // The last argument selects the reduction: 0 for the sum, 1 for the mean and 5 for the maximum.
  // These codes have to agree with the ones ReduceNodeOp expects.
  return makeNode<ReduceNodeOp>(a, axis, 0);
}

NodePtr mean(NodePtr a, int axis) {
  if(a->shape().dim(axis) == 1)
    return a;
  return makeNode<ReduceNodeOp>(a, axis, 1);
}

NodePtr max(NodePtr a, int axis) {
  if(a->shape().dim(axis) == 1)
    return a;
  return makeNode<ReduceNodeOp>(a, axis, 5);
}

NodePtr cast(NodePtr a, ElementType type) {
  if(a->valueType() == type)
    return a;
  return makeNode<CastNodeOp>(a, type);
}

NodePtr shift(NodePtr a, const Shape& shifts, float padValue) {
  return makeNode<ShiftNodeOp>(a, shifts, padValue);
}

NodePtr tupleView(NodePtr tuple, const Shape& shape, ElementType type) {
  return makeNode<TupleViewNodeOp>(tuple, shape, type);
}

NodePtr lambda(const NodePtrList& nodes, const Shape& shape, ElementType type, LambdaNodeOp::LambdaFunctor forward) {
  // Shape and type are taken from the caller, not derived from the children, so the functor has to
  // produce a result that fits them.
  return makeNode<LambdaNodeOp>(nodes, shape, type, std::move(forward));
}

// ---------------------------------------------------------------------------------------------
// Products.

namespace {

bool isFloat(ElementType t) {
  return hasClass(t, TypeClass::floatingPoint) != 0;
}

bool isPacked(ElementType t) {
  return hasClass(t, TypeClass::packed) != 0;
}

enum class Product { floating, int8, int16 };

// A prepared weight picks its own chain whatever the flags: the 8-bit chain would read 16-bit
// packed data as bytes and its multiplier at the wrong offset. For float weights the flags
// decide, the 8-bit one first.
Product choose(Backend& backend, ElementType A, ElementType B) {
  // The left operand must be float on every path, including those with a prepared integer weight,
  // so this is settled before b is looked at.
  if(!isFloat(A))
    ABORT("Combination of types A: {} B: {} not supported", A, B);
  if(B == ElementType::ridgemul8)
    return Product::int8;
  if(B == ElementType::ridgemul16)
    return Product::int16;
  if(isFloat(B)) {
    if(backend.isInt8())
      return Product::int8;
    if(backend.isInt16())
      return Product::int16;
    return Product::floating;
  }
  if(isPacked(B))
    ABORT("Packed GEMM is not available in this build");
  ABORT("Combination of types A: {} B: {} not supported", A, B);
}

}  // namespace

NodePtr dot(NodePtr a, NodePtr b, bool transA, bool transB, float scale) {
  auto backend = a->graph()->backend();
  if(backend->getDeviceId().type == DeviceType::cpu) {
    switch(choose(*backend, a->valueType(), b->valueType())) {
      case Product::int8:
        // The empty handle means that there is no bias. This product asks isShiftedAll where
        // affine asks isShifted, so the two calls are not interchangeable.
        return cpu::integer::integerProduct<257>(a, b, NodePtr(), transA, transB, scale, backend->isShiftedAll());
      case Product::int16:
        return cpu::integer::integerProduct<258>(a, b, NodePtr(), transA, transB, scale);
      case Product::floating:
        break;
    }
  }
  // Reached only for the float product; the integer paths have returned above with their operands
  // unclipped.
  const float c = backend->getClip();
  NodePtr clippedB = clip(b, c);
  NodePtr clippedA = clip(a, c);
  return makeNode<DotNodeOp>(clippedA, clippedB, transA, transB, scale);
}

NodePtr affine(NodePtr a, NodePtr b, NodePtr bias, bool transA, bool transB, float scale) {
  auto graph = a->graph();
  auto backend = graph->backend();
  const ElementType A = a->valueType();
  const ElementType B = b->valueType();
  if(backend->getDeviceId().type == DeviceType::cpu) {
    switch(choose(*backend, A, B)) {
      case Product::int8:
        return cpu::integer::integerProduct<257>(a, b, bias, transA, transB, scale, backend->isShifted());
      case Product::int16:
        return cpu::integer::integerProduct<258>(a, b, bias, transA, transB, scale);
      case Product::floating:
        break;
    }
  } else {
    ABORT_IF(!isFloat(A) || !isFloat(B), "GPU-based GEMM only supports float types, you have A: {} and B: {}", A, B);
  }
  // One 1 per row of the product, that is of op(a): with a transposed, a's columns (a is then
  // one matrix, which the node checks).
  const Shape& sa = a->shape();
  // For a of {2, 5, 8} this counts 2 * 5 = 10 rows; for a transposed {5, 8} it is 8. An a of {4,
  // 0} still counts 4 rows, where dividing its 0 elements by its width of 0 would fail.
  int rows = 1;
  if(transA) {
    rows = sa[-1];
  } else {
    // Counted, not divided out: a zero-width a still has its rows, each of which gets the bias.
    for(int i = 0; i + 1 < static_cast<int>(sa.size()); ++i)
      rows *= sa[i];
  }
  // A column of ones times a one-row bias repeats that bias once per row: 3 ones and a bias (2, 5)
  // make three rows of (2, 5).
  auto ones = graph->constant({rows, 1}, inits::fromValue(1.f), graph->getDefaultElementType());
  const float c = backend->getClip();
  NodePtr clippedA = clip(a, c);
  NodePtr clippedB = clip(b, c);
  return makeNode<AffineNodeOp>(NodePtrList{clippedA, clippedB, bias, ones}, transA, transB, scale);
}

NodePtr bdot(NodePtr a, NodePtr b, bool transA, bool transB, float scale) {
  return makeNode<DotBatchedNodeOp>(a, b, transA, transB, scale);
}

NodePtr csr_dot(const Shape& A_shape, NodePtr Avalues, NodePtr Aindices, NodePtr Aoffsets, NodePtr B) {
  // Compressed sparse rows: values (5, 7, 9), indices (0, 2, 1) and offsets (0, 2, 3) mean 5 and 7
  // in columns 0 and 2 of row 0, and 9 in column 1 of row 1. The arrays do not tell how many
  // columns the matrix has, hence the separate shape.
  return makeNode<CSRDotNodeOp>(A_shape, Avalues, Aindices, Aoffsets, B, false, false);
}

NodePtr scalarProduct(NodePtr a, NodePtr b, int axis) {
  return makeNode<ScalarProductNodeOp>(a, b, axis);
}

// ---------------------------------------------------------------------------------------------
// Losses.

NodePtr crossEntropy(NodePtr logits, NodePtr indices, float labelSmoothing) {
  return makeNode<CrossEntropyNodeOp>(logits, indices, labelSmoothing, ElementType::float32);
}

// The loss is -log(1 - p), with p the probability of the indexed entry, so it grows as an unwanted
// entry gets likelier: p = 0.1 costs about 0.105 and p = 0.9 about 2.303.
NodePtr unlikelihood(NodePtr logits, NodePtr indices) {
  const int dimBatch = logits->shape()[-3];
  const int dimTime = logits->shape()[-2];
  // There must be exactly one index per batch entry and time step. The trailing axis of 1 makes
  // gather pick a single entry from the last axis at each position.
  NodePtr idx = reshape(indices, {1, dimBatch, dimTime, 1});
  NodePtr probs = softmax(logits);
  NodePtr notProbs = scalarMinus(1.f, probs);
  return negate(log(gather(notProbs, -1, idx)));
}

// ---------------------------------------------------------------------------------------------
// Normalisation and averaging.

NodePtr weightedAverage(NodePtr values, NodePtr weights) {
  // Dividing by the sum of the weights means that they need not add up to 1: values 2 and 4 with
  // weights 1 and 3 give 14 / 4 = 3.5.
  NodePtr numerator = scalarProduct(values, weights, -3);
  NodePtr denominator = sum(weights, -3);
  return makeNode<DivNodeOp>(numerator, denominator);
}

NodePtr layerNorm(NodePtr x, NodePtr gamma, NodePtr beta, float eps) {
  NodePtrList nodes{x, gamma};
  // beta is optional. An empty handle is left out of the list, so the node has either two or three
  // children and never a null one.
  if(beta)
    nodes.push_back(beta);
  return makeNode<LayerNormalizationOp>(nodes, eps);
}

NodePtr highway(NodePtr a, NodePtr b, NodePtr t) {
  return makeNode<HighwayNodeOp>(NodePtrList{a, b, t});
}

}  // namespace tavrin
