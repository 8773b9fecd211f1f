/*
 * Builds the value and gradient passes of the graph's unary operators, plus a tanh that sums
 * several children. Computing nodes return closures that look up val(), grad() and the children's
 * tensors only when run, so the lists may be built before the tensors hold data. Backward passes
 * generally add into the child's gradient, because other nodes may feed it too. Nodes with
 * parameters fold them into a cached hash and compare them in equal(), so that different settings
 * are told apart. Views run no forward kernel: they lay a tensor over the child's memory and
 * follow it when it changes.
 */
#include "tavrin/graph/node_operators_unary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tavrin/common/logging.h"
#include "tavrin/functional/functors.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_operators_binary.h"
#include "tavrin/graph/operator_kernels.h"

namespace tavrin {

namespace f = functional;

namespace {

// Null when the node is of another class, so callers test the result before reading its
// attributes.
template <class T>
T* sameClass(const NodePtr& node) {
  return dynamic_cast<T*>(node.get());
}

// The largest finite float and its negative, bit patterns 0x7F7FFFFF and 0xFF7FFFFF.
constexpr float kMaxFloat = 3.40282347e+38f;

}  // namespace

std::uint64_t UnaryScalarNodeOp::hash() {
  // Zero means "not computed yet"; the attribute is mixed in once and the result kept, so
  // attributes must not change after the first call.
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, attribute_);
  hash_ = seed;
  return hash_;
}

bool UnaryScalarNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))  // compares the type strings, so the classes too
    return false;
  auto* other = sameClass<UnaryScalarNodeOp>(node);
  return other && attribute_ == other->attribute_;
}

// One forward pass of an element functor over (value, child value).
#define TAVRIN_UNARY_FORWARD(Class, functor)                              \
  NodeOps Class::forwardOps() {                                           \
    return {[this]() { cpu::Element(functor, val(), child(0)->val()); }}; \
  }

// The functor expression is pasted inside the closure, so attribute_ is read when the pass runs,
// not when the list is built. In the backward table further down the tensor order differs by
// functor (ClipGrad gets the child's value first, SigmoidGrad the gradient first), so an entry
// cannot be copied from its neighbour without checking the order.
TAVRIN_UNARY_FORWARD(ScalarAddNodeOp, f::ScalarAdd{attribute_})
TAVRIN_UNARY_FORWARD(ScalarMultNodeOp, f::ScalarMult{attribute_})
TAVRIN_UNARY_FORWARD(ClipNodeOp, f::Clip{attribute_})
TAVRIN_UNARY_FORWARD(SigmoidNodeOp, f::Sigmoid())
TAVRIN_UNARY_FORWARD(ReLUNodeOp, f::ReLU())
TAVRIN_UNARY_FORWARD(PReLUNodeOp, f::PReLU{attribute_})
TAVRIN_UNARY_FORWARD(SwishNodeOp, f::Swish{attribute_})
TAVRIN_UNARY_FORWARD(LogNodeOp, f::Log())
TAVRIN_UNARY_FORWARD(ExpNodeOp, f::Exp())
TAVRIN_UNARY_FORWARD(SinNodeOp, f::Sin())
TAVRIN_UNARY_FORWARD(SqrtNodeOp, f::Sqrt{attribute_})
TAVRIN_UNARY_FORWARD(SquareNodeOp, f::Square())
TAVRIN_UNARY_FORWARD(NegNodeOp, f::Neg())
TAVRIN_UNARY_FORWARD(AbsNodeOp, f::Abs())

#undef TAVRIN_UNARY_FORWARD

// One accumulating pass of a gradient functor into the child's gradient over the tensors named.
#define TAVRIN_UNARY_BACKWARD(Class, functor, ...)                               \
  NodeOps Class::backwardOps() {                                               \
    return {[this]() { cpu::Add(functor, 1.f, child(0)->grad(), __VA_ARGS__); }}; \
  }

TAVRIN_UNARY_BACKWARD(ScalarAddNodeOp, f::Identity(), grad())
TAVRIN_UNARY_BACKWARD(ScalarMultNodeOp, f::ScalarMultGrad{attribute_}, grad())
TAVRIN_UNARY_BACKWARD(ClipNodeOp, f::ClipGrad{attribute_}, child(0)->val(), grad())
TAVRIN_UNARY_BACKWARD(SigmoidNodeOp, f::SigmoidGrad(), grad(), val())
TAVRIN_UNARY_BACKWARD(ReLUNodeOp, f::ReLUGrad(), grad(), child(0)->val())
TAVRIN_UNARY_BACKWARD(PReLUNodeOp, f::PReLUGrad{attribute_}, grad(), child(0)->val())
TAVRIN_UNARY_BACKWARD(SwishNodeOp, f::SwishGrad{attribute_}, grad(), child(0)->val(), val())
TAVRIN_UNARY_BACKWARD(LogNodeOp, f::LogGrad(), grad(), child(0)->val())
TAVRIN_UNARY_BACKWARD(ExpNodeOp, f::ExpGrad(), grad(), child(0)->val())
TAVRIN_UNARY_BACKWARD(SinNodeOp, f::SinGrad(), grad(), child(0)->val())
TAVRIN_UNARY_BACKWARD(SqrtNodeOp, f::SqrtGrad(), val(), grad())
TAVRIN_UNARY_BACKWARD(SquareNodeOp, f::SquareGrad(), child(0)->val(), grad())
TAVRIN_UNARY_BACKWARD(NegNodeOp, f::NegateGrad(), grad())
TAVRIN_UNARY_BACKWARD(AbsNodeOp, f::AbsGrad(), child(0)->val(), grad())

#undef TAVRIN_UNARY_BACKWARD

NodeOps CastNodeOp::forwardOps() {
  return {[this]() { cpu::CopyCast(val(), child(0)->val()); }};
}

NodeOps CastNodeOp::backwardOps() {
  // Between float32 sides the gradient is added, as every gradient is, so that a child that also
  // feeds other nodes keeps their share. Across types it is converted back into the child's
  // gradient, replacing it.
  return {[this]() {
    TensorPtr into = child(0)->grad();
    if(into->type() == ElementType::float32 && grad()->type() == ElementType::float32)
      cpu::Add(f::Identity(), 1.f, into, grad());
    else
      cpu::CopyCast(into, grad());
  }};
}

TanhNodeOp::TanhNodeOp(const std::vector<NodePtr>& nodes) : NaryNodeOp(nodes, Shape::broadcast(nodes)) {}

NodeOps TanhNodeOp::forwardOps() {
  return {[this]() {
    // Up to three children are summed and squashed in a single pass. From four on, val() serves as
    // the accumulator: with five children, Sum3 writes the sum of children 0 to 2, the loop adds 3
    // and 4, and tanh comes last, since tanh of a sum is not the sum of the tanhs.
    const std::size_t n = children().size();
    if(n == 1) {
      cpu::Element(f::Tanh(), val(), child(0)->val());
    } else if(n == 2) {
      cpu::Element(f::Tanh2(), val(), child(0)->val(), child(1)->val());
    } else if(n == 3) {
      cpu::Element(f::Tanh3(), val(), child(0)->val(), child(1)->val(), child(2)->val());
    } else {
      cpu::Element(f::Sum3(), val(), child(0)->val(), child(1)->val(), child(2)->val());
      for(std::size_t i = 3; i < n; ++i)
        cpu::Element(f::AddToOutput(), val(), child(i)->val());
      cpu::Element(f::TanhInPlace(), val());
    }
  }};
}

NodeOps TanhNodeOp::backwardOps() {
  // Every child gets the same gradient, summed over the axes along which it was broadcast.
  NodeOps ops;
  // One closure per child. The index is captured by value because the loop variable is gone when
  // the closure runs. val() is passed because the derivative, 1 - tanh(x)^2, follows from the
  // output alone, so the sum of the children need not be formed again.
  for(std::size_t i = 0; i < children().size(); ++i)
    ops.push_back([this, i]() { cpu::Add(f::TanhGrad(), 1.f, child(i)->grad(), grad(), val()); });
  return ops;
}

NodeOps SoftmaxNodeOp::forwardOps() {
  return {[this]() { cpu::Softmax(val(), child(0)->val()); }};
}

NodeOps SoftmaxNodeOp::backwardOps() {
  // Works from the node's output rather than the child's value, so val() must still hold the
  // result of the forward pass.
  return {[this]() { cpu::SoftmaxGrad(child(0)->grad(), grad(), val()); }};
}

NodeOps LogSoftmaxNodeOp::forwardOps() {
  return {[this]() { cpu::LogSoftmax(val(), child(0)->val()); }};
}

NodeOps LogSoftmaxNodeOp::backwardOps() {
  return {[this]() { cpu::LogSoftmaxGrad(child(0)->grad(), grad(), val()); }};
}

// Walks the tensor as a flat list of rows and asks columns_ by position within the second-to-last
// axis, so the blocks of the outer axes share the same answers. For a 2x3x5 child there are 30 / 5
// = 6 rows; row 4 starts at offset 20 and asks for columns_(4 % 3), that is row 1.
void LogSoftmaxOnColumnsNodeOp::forEachRow(
    const std::function<void(std::size_t, int, const std::vector<std::uint32_t>*)>& f) {
  const Shape& shape = child(0)->shape();
  const int cols = shape[-1];
  // Empty tensors leave here, which also keeps the division by cols and the remainder by
  // rowsPerBlock from meeting a zero.
  if(cols == 0 || shape.elements() == 0)
    return;
  const std::size_t rowsPerBlock = shape.size() >= 2 ? static_cast<std::size_t>(shape[-2]) : 1;
  const std::size_t rows = static_cast<std::size_t>(shape.elements()) / static_cast<std::size_t>(cols);
  for(std::size_t r = 0; r < rows; ++r)
    f(r * static_cast<std::size_t>(cols), cols, columns_(r % rowsPerBlock));
}

NodeOps LogSoftmaxOnColumnsNodeOp::forwardOps() {
  return {[this]() {
    const float* x = child(0)->val()->data<float>();
    float* y = val()->data<float>();
    forEachRow([&](std::size_t at, int cols, const std::vector<std::uint32_t>* own) {
      const float* in = x + at;
      float* out = y + at;
      if(!own) {
        cpu::logSoftmaxRowsKernel(out, in, 1, cols);
        return;
      }
      // The row's own scores are packed side by side so that the kernel normalises over them
      // alone. For scores 1, 2, 3, 4 and columns 1 and 3, row_ holds 2 and 4, which become about
      // -2.127 and -0.127; these go back to columns 1 and 3. row_ is a member so that its storage
      // is reused from row to row.
      row_.resize(own->size());
      for(std::size_t k = 0; k < own->size(); ++k) {
        // Tested before the score is read, since the index comes from the caller's list.
        ABORT_IF((*own)[k] >= static_cast<std::uint32_t>(cols), "Column {} outside a row of {} scores", (*own)[k],
                 cols);
        row_[k] = in[(*own)[k]];
      }
      cpu::logSoftmaxRowsKernel(row_.data(), row_.data(), 1, static_cast<int>(row_.size()));
      // The whole row is filled first and the chosen columns written over it; the other way round
      // the results would be lost. The lowest float is finite, yet its exponential is 0.
      std::fill(out, out + cols, std::numeric_limits<float>::lowest());
      for(std::size_t k = 0; k < own->size(); ++k)
        out[(*own)[k]] = row_[k];
    });
  }};
}

NodeOps LogSoftmaxOnColumnsNodeOp::backwardOps() {
  return {[this]() {
    // forEachRow asks columns_ again here, so it must give the answer it gave in the forward pass,
    // where the columns were checked against the row length.
    float* g = child(0)->grad()->data<float>();
    const float* adj = grad()->data<float>();
    const float* v = val()->data<float>();
    // adj - exp(val) * sum(adj) over the row's own columns; the others are constants.
    forEachRow([&](std::size_t at, int cols, const std::vector<std::uint32_t>* own) {
      // The sum has to be complete before the first element is updated, as each update uses all of
      // it. With two columns of probability 0.5 and incoming gradients 1 and 0, the sum is 1 and
      // the child receives 0.5 and -0.5.
      float sum = 0.f;
      if(!own) {
        for(int k = 0; k < cols; ++k)
          sum += adj[at + k];
        for(int k = 0; k < cols; ++k)
          g[at + k] += adj[at + k] - std::exp(v[at + k]) * sum;
        return;
      }
      for(std::uint32_t k : *own)
        sum += adj[at + k];
      for(std::uint32_t k : *own)
        g[at + k] += adj[at + k] - std::exp(v[at + k]) * sum;
    });
  }};
}

// ---------------------------------------------------------------------------------------------
// Reductions.

ReduceNodeOp::ReduceNodeOp(const NodePtr& a, int axis, int opCode)
    : UnaryNodeOp(a, newShape(a, axis)),
      axis_(axis < 0 ? axis + static_cast<int>(a->shape().size()) : axis),
      opCode_(opCode),
      reducedDim_(a->shape()[axis]) {
  // Cross-checks the extent against the element counts: reducing axis 1 of 2x3x4 gives 2x1x4, and
  // 24 / 8 = 3. A result without elements would divide by zero, so the test is passed over there.
  const int quotient = shape().elements() == 0 ? reducedDim_ : a->shape().elements() / shape().elements();
  ABORT_IF(reducedDim_ != quotient, "Bug in determining reducedDim {} != {}", reducedDim_, quotient);
}

Shape ReduceNodeOp::newShape(const NodePtr& a, int axis) {
  Shape shape = a->shape();
  // The axis stays with extent 1 instead of vanishing, so the rank is unchanged and the result
  // still broadcasts against the child.
  shape.set(axis, 1);  // an axis outside the shape stops here
  return shape;
}

NodeOps ReduceNodeOp::forwardOps() {
  const float n = static_cast<float>(reducedDim_);
  switch(opCode_) {
    case 0:
    case 1:
      return {[this, n]() {
        // The kernel adds into its output, so the value has to start at 0. Mean is the same sum
        // scaled by 1 / n.
        val()->set(0.f);
        cpu::Add(f::Identity(), opCode_ == 0 ? 1.f : 1.f / n, val(), child(0)->val());
      }};
    case 2:
    case 3:
      return {[this, n]() {
        val()->set(0.f);
        // Squares are summed and scaled by 1 / n, and only rms takes the root afterwards: 3 and 4
        // give (9 + 16) / 2 = 12.5 for meanSqr and about 3.54 for rms.
        cpu::Aggregate(f::SumSquares(), 0.f, f::AggPlus(), 1.f / n, val(), child(0)->val());
        if(opCode_ == 2)
          cpu::Element(f::SqrtInPlace(), val());
      }};
    case 4:
      return {[this]() {
        // Starts from the largest finite float, so that any smaller element replaces it; the
        // maximum below mirrors this with the negative.
        val()->set(kMaxFloat);
        cpu::Aggregate(f::Identity(), kMaxFloat, f::AggMin(), 1.f, val(), child(0)->val());
      }};
    case 5:
      return {[this]() {
        val()->set(-kMaxFloat);
        cpu::Aggregate(f::Identity(), -kMaxFloat, f::AggMax(), 1.f, val(), child(0)->val());
      }};
    case 6:
      return {[this]() {
        // One is the neutral start for a product; a start of 0 would make every result 0.
        val()->set(1.f);
        cpu::Aggregate(f::Identity(), 1.f, f::AggProd(), 1.f, val(), child(0)->val());
      }};
    case 7:
      return {[this]() {
        // Stands for the logarithm of zero: its exponential is 0, so combining it with a first
        // element x gives log(0 + exp(x)) = x.
        val()->set(-kMaxFloat);
        cpu::Aggregate(f::Identity(), -kMaxFloat, f::AggLogAddExp(), 1.f, val(), child(0)->val());
      }};
    default:
      ABORT("Unexpected reduction op-code {}", opCode_);
  }
}

NodeOps ReduceNodeOp::backwardOps() {
  // Without a gradient tensor there is nothing to pass back, so the list is empty.
  if(!grad())
    return {};
  if(opCode_ < 0 || opCode_ > 7)
    ABORT("Unexpected reduction op-code {}", opCode_);
  // The product too has a gradient: the product of the other elements, zeros included.
  return {[this]() { cpu::ReduceGrad(opCode_, child(0)->grad(), grad(), child(0)->val(), val(), reducedDim_); }};
}

// The name depends on the op-code and feeds typeHash(), so a new op-code needs an entry here as
// well as in forwardOps() and in the range test of backwardOps().
std::string ReduceNodeOp::type() {
  switch(opCode_) {
    case 0:
      return "sum";
    case 1:
      return "mean";
    case 2:
      return "rms";
    case 3:
      return "meanSqr";
    case 4:
      return "min";
    case 5:
      return "max";
    case 6:
      return "prod";
    case 7:
      return "logSumExp";
    default:
      ABORT("Unexpected reduction op-code {}", opCode_);
  }
}

std::uint64_t ReduceNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  // axis_ was made non-negative in the constructor, so for rank 3 reductions over axis -1 and axis
  // 2 hash and compare alike.
  hashCombine(seed, axis_);
  hashCombine(seed, opCode_);
  hash_ = seed;
  return hash_;
}

bool ReduceNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<ReduceNodeOp>(node);
  return other && axis_ == other->axis_ && opCode_ == other->opCode_;
}

// ---------------------------------------------------------------------------------------------
// Transpose and shift.

namespace {

// Negative entries count from the end; the result must name every axis once, else the inverse
// permutation does not exist and the kernel would read outside the tensor.
std::vector<int> normalisedPermutation(const NodePtr& a, const std::vector<int>& axes) {
  // As many entries as axes, each in range and none repeated, can only be a permutation. For rank
  // 3, {0, -1, 1} becomes {0, 2, 1}.
  const int rank = static_cast<int>(a->shape().size());
  ABORT_IF(static_cast<int>(axes.size()) != rank, "Shape and transpose axes have different number of dimensions");
  std::vector<int> out(axes);
  std::vector<bool> seen(rank, false);
  for(int& axis : out) {
    if(axis < 0)
      axis += rank;
    // The range tests stand before seen[axis] because they guard that lookup. The message prints
    // the caller's axes, not the partly normalised copy.
    ABORT_IF(axis < 0 || axis >= rank || seen[axis], "Transpose axes {} are not a permutation of the axes of {}",
             fmt::join(axes, ", "), a->shape());
    seen[axis] = true;
  }
  return out;
}

}  // namespace

TransposeNodeOp::TransposeNodeOp(const NodePtr& a, const std::vector<int>& axes)
    : TransposeNodeOp(Normalised{}, a, normalisedPermutation(a, axes)) {}

// The base class takes its shape from perm before perm is moved into axes_, and axesBack_ is sized
// from axes_, which is declared ahead of it. Reordering those two members would break this.
TransposeNodeOp::TransposeNodeOp(Normalised, const NodePtr& a, std::vector<int> perm)
    : UnaryNodeOp(a, permutedShape(a, perm)), axes_(std::move(perm)), axesBack_(axes_.size()) {
  // Builds the inverse permutation, which carries gradients back to the child's layout: axes {1,
  // 2, 0} give axesBack_ {2, 0, 1}.
  for(std::size_t i = 0; i < axes_.size(); ++i)
    axesBack_[axes_[i]] = static_cast<int>(i);
}

Shape TransposeNodeOp::newShape(const NodePtr& a, const std::vector<int>& axes) {
  return permutedShape(a, normalisedPermutation(a, axes));
}

Shape TransposeNodeOp::permutedShape(const NodePtr& a, const std::vector<int>& perm) {
  Shape shape = a->shape();
  // Reads extents from the child's shape, not from the copy being overwritten, where an earlier
  // step may already have replaced the one needed. A 2x3x4 child under {1, 2, 0} gives 3x4x2.
  for(std::size_t i = 0; i < perm.size(); ++i)
    shape.set(static_cast<int>(i), a->shape()[perm[i]]);
  return shape;
}

NodeOps TransposeNodeOp::forwardOps() {
  return {[this]() { cpu::TransposeND(val(), child(0)->val(), axes_); }};
}

NodeOps TransposeNodeOp::backwardOps() {
  return {[this]() { cpu::TransposeNDGrad(child(0)->grad(), grad(), axesBack_); }};
}

std::uint64_t TransposeNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  for(int axis : axes_)
    hashCombine(seed, axis);
  hash_ = seed;
  return hash_;
}

bool TransposeNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<TransposeNodeOp>(node);
  return other && axes_ == other->axes_;
}

ShiftNodeOp::ShiftNodeOp(const NodePtr& a, const Shape& shift, float padValue)
    : UnaryNodeOp(a, a->shape()), shift_(shift), padValue_(padValue) {
  // The kernel multiplies entry i by the stride of axis i and tests nothing.
  ABORT_IF(shift.size() > a->shape().size(), "Shift {} has more entries than {} has axes", shift, a->shape());
}

NodeOps ShiftNodeOp::forwardOps() {
  // The shifts collapse into one flat distance: on a 2x3 child, whose strides are 3 and 1, a shift
  // of {1, 2} moves the elements by 1 * 3 + 2 * 1 = 5 places.
  return {[this]() { cpu::Shift(val(), child(0)->val(), shift_, padValue_); }};
}

NodeOps ShiftNodeOp::backwardOps() {
  // The pad value is not passed on: padded places are constants and owe the child no gradient.
  return {[this]() { cpu::ShiftGrad(child(0)->grad(), grad(), shift_); }};
}

std::uint64_t ShiftNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  for(std::size_t i = 0; i < shift_.size(); ++i)
    hashCombine(seed, shift_[static_cast<int>(i)]);
  hashCombine(seed, padValue_);
  hash_ = seed;
  return hash_;
}

bool ShiftNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<ShiftNodeOp>(node);
  return other && shift_ == other->shift_ && padValue_ == other->padValue_;
}

// ---------------------------------------------------------------------------------------------
// Views.

TensorPtr viewTensor(const TensorPtr& source, std::int64_t byteOffset, const Shape& shape) {
  const std::size_t bytes = static_cast<std::size_t>(shape.elements()) * sizeOf(source->type());
  // At offset 0 the source's own piece is shared even when the view covers just its front, so the
  // shape alone then bounds the view. Any other offset gets a piece of exactly the view's length.
  auto piece = byteOffset == 0 ? source->memory()
                               : MemoryPiece::New(source->memory(), static_cast<std::size_t>(byteOffset), bytes);
  return TensorPtr(new TensorBase(std::move(piece), shape, source->type(), source->getBackend()));
}

ViewNodeOp::ViewNodeOp(const NodePtr& a, const Shape& shape) : UnaryNodeOp(a, shape), viewed_(a) {
  destroy_ = false;  // the memory is the child's
}

TensorPtr ViewNodeOp::viewOf(const TensorPtr& source) {
  // A child without a tensor yields a null view, so grad() on a view is null until the child's
  // gradient exists.
  if(!source)
    return TensorPtr();
  return viewTensor(source, byteOffset(), shape());
}

TensorPtr& ViewNodeOp::val() {
  // Asked for by every reader of the view and by the graph's check of each node's children: a
  // new tensor at every call would cost a heap block or two each time.
  static const TensorPtr none;
  const TensorPtr& source = viewed_ ? viewed_->val() : none;
  if(!source) {
    // The held references are dropped along with the view; otherwise they would keep memory alive
    // that the child has already let go.
    val_ = nullptr;
    viewedVal_ = nullptr;
    viewedMemory_ = nullptr;
    return val_;
  }
  MemoryPiece::PtrType memory = source->memory();
  // Both the tensor and its memory piece are compared, since a tensor object may stay the same
  // while its memory is exchanged. Offset and shape are not compared because they belong to the
  // node.
  if(!val_ || source.get() != viewedVal_.get() || memory.get() != viewedMemory_.get()) {
    val_ = viewOf(source);
    viewedVal_ = source;
    viewedMemory_ = std::move(memory);
  }
  return val_;
}

void ViewNodeOp::replaceChild(std::size_t i, const NodePtr& node) {
  // viewed_ is a second reference to child 0, so it has to change together with the child list, or
  // val() would go on reading the old child.
  NaryNodeOp::replaceChild(i, node);
  if(i == 0)
    viewed_ = node;  // val() sees the other tensor and makes the view again
}

TensorPtr& ViewNodeOp::grad() {
  // Made anew at each call, unlike val(). What consumers add to this tensor lands directly in the
  // child's gradient, which is why plain views have an empty backward().
  adj_ = viewOf(viewed_->grad());
  return adj_;
}

ReshapeNodeOp::ReshapeNodeOp(const NodePtr& a, const Shape& shape) : ViewNodeOp(a, shape) {
  // Equal counts mean that the view covers the child's elements exactly: 2x6 may become 3x4, as
  // both have 12.
  ABORT_IF(a->shape().elements() != shape.elements(), "Reshape must not change the number of elements (from {} to {})",
           a->shape(), shape);
}

std::uint64_t ReshapeNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  // Two reshapes of one child agree in type and child, so the target shape is what sets their
  // hashes apart.
  for(std::size_t i = 0; i < shape().size(); ++i)
    hashCombine(seed, shape()[static_cast<int>(i)]);
  hash_ = seed;
  return hash_;
}

bool ReshapeNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<ReshapeNodeOp>(node);
  return other && shape() == other->shape();
}

ClipGradientNodeOp::ClipGradientNodeOp(const NodePtr& a, float clipValue)
    : ViewNodeOp(a, a->shape()), clipValue_(clipValue) {}

// Clips whatever the child's gradient holds at this moment, so the node's consumers must have
// added their parts first. With a limit of 1, the values -3, 0.5 and 2 become -1, 0.5 and 1.
void ClipGradientNodeOp::backward() {
  // In place over the child's gradient, which this node's gradient lies on.
  if(child(0)->trainable())
    cpu::Element(f::ClipGradient{clipValue_}, grad());
}

std::uint64_t ClipGradientNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, clipValue_);
  hash_ = seed;
  return hash_;
}

bool ClipGradientNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<ClipGradientNodeOp>(node);
  return other && clipValue_ == other->clipValue_;
}

SliceViewNodeOp::SliceViewNodeOp(const NodePtr& a, int axis, Slice slice)
    : ViewNodeOp(a, newShape(a, axis, slice)), slice_(slice), axis_(axis) {
  // newShape() has already normalised axis and slice by reference when the members copy them, so
  // begin is non-negative here. For a 1x4x8 float32 child cut 1:3 along axis 1, the stride is 8
  // and the view starts at byte 4 * 8 * 1 = 32. The 64-bit operands keep the product from
  // overflowing an int.
  const std::int64_t elementSize = static_cast<std::int64_t>(sizeOf(a->valueType()));
  const std::int64_t stride = a->shape().stride(axis_);
  byteOffset_ = elementSize * stride * slice_.begin;
  byteSize_ = elementSize * stride * (slice_.end - slice_.begin);
}

Shape SliceViewNodeOp::newShape(const NodePtr& a, int& axis, Slice& slice) {
  Shape shape = a->shape();
  const int d = shape.dim(axis);  // an axis outside the shape stops here
  if(axis < 0)
    axis += static_cast<int>(shape.size());
  // Negative bounds count from the end: on an extent of 5, -2:-1 becomes 3:4. The single position
  // -1 arrives with end END and becomes 4:5. Equal bounds are accepted and give an axis of extent
  // 0.
  if(slice.begin < 0)
    slice.begin += d;
  if(slice.end < 0)
    slice.end += d;
  else if(slice.end == Slice::END)
    slice.end = d;
  // A view outside the child's extent would lie outside its memory.
  ABORT_IF(slice.begin < 0 || slice.begin > slice.end || slice.end > d, "Slice {}:{} does not lie within axis {} of {}",
           slice.begin, slice.end, axis, shape);
  // Taking the whole axis leaves the child's layout intact, so it is allowed whatever the axes
  // before it are.
  if(!(slice.begin == 0 && slice.end == d && slice.stride == 1)) {
    ABORT_IF(slice.stride != 1, "Strides other than 1 are presently not supported by sliceView()");
    // A partial cut is one unbroken block only if every axis before it has extent 1. Cutting
    // columns 0:2 from a 2x3 child would need elements 0, 1, 3 and 4, with a gap that a single
    // offset and length cannot express.
    for(int i = 0; i < axis; ++i)
      ABORT_IF(shape[i] != 1, "Non-consecutive slices are presently not supported by sliceView()");
  }
  shape.set(axis, slice.end - slice.begin);
  return shape;
}

std::uint64_t SliceViewNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  // These are the normalised bounds, so on an extent of 5 the slices -1:END and 4:5 give the same
  // hash and compare equal.
  hashCombine(seed, slice_.begin);
  hashCombine(seed, slice_.end);
  hashCombine(seed, slice_.stride);
  hashCombine(seed, axis_);
  hash_ = seed;
  return hash_;
}

bool SliceViewNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<SliceViewNodeOp>(node);
  return other && slice_ == other->slice_ && axis_ == other->axis_;
}

}  // namespace tavrin
