/*
 * Implements graph nodes with several inputs: matrix products, element-wise operations, selection
 * by index, cross-entropy, layer normalisation, highway, concatenation and lambdas. Shapes are
 * derived and checked while a node is constructed, so a mismatch stops there and not inside a
 * kernel. forwardOps returns closures that compute val(); backwardOps returns closures in child
 * order that pass grad() on to the children's gradients. Where a node has settings of its own,
 * such as an axis, a scale or a transposition, hash and equal both take them in, so that nodes
 * with different results are not taken for the same one.
 */
#include "tavrin/graph/node_operators_binary.h"

#include <algorithm>

#include "tavrin/common/logging.h"
#include "tavrin/functional/functors.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/operator_kernels.h"

namespace tavrin {

namespace f = functional;

namespace {

// The matrix a product kernel sees in a transposed operand, or in b, is the whole flattened
// tensor; the shape rule reads only the last two axes. The two agree only for one matrix.
bool singleMatrix(const Shape& s) {
  // A vector has no second-last axis and is refused. [1, 1, 3, 4] passes, [2, 3, 4] does not.
  if(s.size() < 2)
    return false;
  for(int i = 0; i + 2 < static_cast<int>(s.size()); ++i)
    if(s[i] != 1)
      return false;
  return true;
}

// The number of matrices of the last two axes: the product of the leading dimensions.
std::int64_t batchCount(const Shape& s) {
  // Rank 2 or lower gives 1, and [2, 5, 3, 4] gives 10. A leading dimension of 0 gives 0, which
  // callers must rule out before they use the count as a divisor.
  std::int64_t n = 1;
  for(int i = 0; i + 2 < static_cast<int>(s.size()); ++i)
    n *= s[i];
  return n;
}

Shape transposedShape(const Shape& s, bool trans) {
  // Both sizes are read from s, so the first write to out cannot spoil the second.
  Shape out = s;
  if(trans) {
    out.set(-2, s[-1]);
    out.set(-1, s[-2]);
  }
  return out;
}

Shape productShape(const NodePtr& a, const NodePtr& b, bool transA, bool transB, const char* what) {
  // The leading axes and the rows come from op(A), the columns from op(B): [5, 2, 3] times [3, 4]
  // gives [5, 2, 4].
  const Shape sA = transposedShape(a->shape(), transA);
  const Shape sB = transposedShape(b->shape(), transB);
  Shape out = sA;
  out.set(-1, sB[-1]);
  // Compares the shapes after transposition; the message prints those too, each followed by its
  // flag.
  ABORT_IF(sA[-1] != sB[-2], "{} requires inner dimensions to match in {}{} * {}{}", what, sA, transA, sB, transB);
  return out;
}

Shape denseProductShape(const NodePtr& a, const NodePtr& b, bool transA, bool transB) {
  // The rank is tested ahead of productShape, which reads axis -2 of b. The full single-matrix
  // test comes after it, so an inner dimension that does not match is reported first.
  ABORT_IF(b->shape().size() < 2, "Matrix product requires b to be one matrix (leading dimensions 1), got {}",
           b->shape());
  Shape out = productShape(a, b, transA, transB, "Matrix product");
  ABORT_IF(!singleMatrix(b->shape()), "Matrix product requires b to be one matrix (leading dimensions 1), got {}",
           b->shape());
  // An untransposed a may have leading axes, because its matrices simply stack up as rows: [5, 2,
  // 3] acts as 10 × 3. Transposed as a whole, that would be 3 × 10, which disagrees with the shape
  // computed from the last two axes.
  ABORT_IF(transA && !singleMatrix(a->shape()),
           "Matrix product requires a transposed a to be one matrix (leading dimensions 1), got {}", a->shape());
  return out;
}

template <class T>
T* sameClass(const NodePtr& node) {
  // Null when the node belongs to another class, so callers test the result before they read its
  // fields.
  return dynamic_cast<T*>(node.get());
}

// The two gradients of C = scalar * op(A) * op(B), added into the children's gradients. The
// product kernel is called as Product(out, first, second, firstTrans, secondTrans, beta, alpha).
template <class Product>
NodeOps transposedProductBackward(Chainable<TensorPtr>* node, bool transA, bool transB, float scalar,
                                  Product product) {
  // Values and gradients are looked up when an op runs, not when the list is built, so the
  // gradients need not exist yet. The closures hold a plain pointer to the node and must not
  // outlive it.
  auto a = [node]() { return node->child(0)->val(); };
  auto b = [node]() { return node->child(1)->val(); };
  auto g = [node]() { return node->grad(); };
  auto gA = [node]() { return node->child(0)->grad(); };
  auto gB = [node]() { return node->child(1)->grad(); };
  // For C = A · B the shares are g · Bᵀ and Aᵀ · g. With A 2 × 3 and B 3 × 4, g is 2 × 4, and the
  // products come out as 2 × 3 and 3 × 4, the shapes of A and B.
  if(!transA && !transB)
    return {[=]() { product(gA(), g(), b(), false, true, scalar); },
            [=]() { product(gB(), a(), g(), true, false, scalar); }};
  // For C = A · Bᵀ, B is stored as 4 × 3. Its gradient must have that layout too, so it is gᵀ · A,
  // (4 × 2) · (2 × 3), while A gets g · B.
  if(!transA && transB)
    return {[=]() { product(gA(), g(), b(), false, false, scalar); },
            [=]() { product(gB(), g(), a(), true, false, scalar); }};
  // For C = Aᵀ · B, A is stored as 3 × 2 and gets B · gᵀ, (3 × 4) · (4 × 2), while B gets A · g.
  if(transA && !transB)
    return {[=]() { product(gA(), b(), g(), false, true, scalar); },
            [=]() { product(gB(), a(), g(), false, false, scalar); }};
  // With both transposed, A gets Bᵀ · gᵀ, (3 × 4) · (4 × 2), and B gets gᵀ · Aᵀ, (4 × 2) · (2 ×
  // 3).
  return {[=]() { product(gA(), b(), g(), true, true, scalar); },
          [=]() { product(gB(), g(), a(), true, true, scalar); }};
}

NodeOps productBackward(Chainable<TensorPtr>* node, bool transA, bool transB, float scalar) {
  // The fixed 1.f is beta: it keeps what other uses of the same child have already added to the
  // gradient.
  return transposedProductBackward(node, transA, transB, scalar,
                                   [](TensorPtr out, const TensorPtr& x, const TensorPtr& y, bool tx, bool ty,
                                      float alpha) { matmulFloat(out, x, y, tx, ty, 1.f, alpha); });
}

// One matrix of the last two axes of t.
TensorPtr matrixOf(const TensorPtr& t, std::int64_t item) {
  const Shape& s = t->shape();
  const Shape matrix{s[-2], s[-1]};
  // The offset is in bytes: item 2 of float32 matrices of 3 × 4 starts at 2 · 12 · 4 = 96. The
  // result is a view, so writing to it changes t itself.
  return viewTensor(t, item * matrix.elements() * static_cast<std::int64_t>(sizeOf(t->type())), matrix);
}

NodeOps batchedProductBackward(Chainable<TensorPtr>* node, bool transA, bool transB, float scalar) {
  return transposedProductBackward(
      node, transA, transB, scalar,
      [node](TensorPtr out, const TensorPtr& x, const TensorPtr& y, bool tx, bool ty, float alpha) {
        // Besides having nothing to add to, an empty gradient could have a batch count of 0, which
        // would become a divisor in the loop below.
        if(out->size() == 0)
          return;
        // If a has no items and b is one matrix, items is 0, the loop below does not run, and b's
        // gradient stays as it was.
        const std::int64_t items = std::max(batchCount(x->shape()), batchCount(y->shape()));
        // One output matrix per item, as for the gradient of a, means no two items share a target
        // and one batched call is enough.
        if(batchCount(out->shape()) == items) {
          matmulFloatBatchedWrapper(out, node->graph()->allocator(), x, y, tx, ty, 1.f, alpha);
          return;
        }
        // b repeated over the items of a: its gradient is the sum of every item's.
        const std::int64_t nOut = batchCount(out->shape());
        const std::int64_t nX = batchCount(x->shape());
        const std::int64_t nY = batchCount(y->shape());
        // Beta 1 turns the repeated writes into a sum. With 6 matrices in a and 2 in b, items 0, 2
        // and 4 add into the first gradient matrix of b, and items 1, 3 and 5 into the second.
        for(std::int64_t i = 0; i < items; ++i)
          matmulFloat(matrixOf(out, i % nOut), matrixOf(x, i % nX), matrixOf(y, i % nY), tx, ty, 1.f, alpha);
      });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Products.

DotNodeOp::DotNodeOp(const NodePtr& a, const NodePtr& b, bool transA, bool transB, float scalar)
    : NaryNodeOp({a, b}, newShape(a, b, transA, transB)), transA_(transA), transB_(transB), scalar_(scalar) {}

Shape DotNodeOp::newShape(const NodePtr& a, const NodePtr& b, bool transA, bool transB) {
  return denseProductShape(a, b, transA, transB);
}

NodeOps DotNodeOp::forwardOps() {
  // Beta 0 makes the product replace whatever val() held; scalar_ multiplies the product.
  return {[this]() { matmulFloat(val(), child(0)->val(), child(1)->val(), transA_, transB_, 0.f, scalar_); }};
}

NodeOps DotNodeOp::backwardOps() {
  return productBackward(this, transA_, transB_, scalar_);
}

std::uint64_t DotNodeOp::hash() {
  // Zero marks a hash not computed yet. Should the real hash be 0, it is just computed again at
  // the next call.
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, transA_);
  hashCombine(seed, transB_);
  hashCombine(seed, scalar_);
  hash_ = seed;
  return hash_;
}

// The flags and the scale are compared directly, since equal hashes alone do not prove equal
// nodes. The base comparison comes first, and the cast guards against a node of another class.
bool DotNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<DotNodeOp>(node);
  return other && transA_ == other->transA_ && transB_ == other->transB_ && scalar_ == other->scalar_;
}

// The nodes are a, b, the bias row and a column of ones, in that order. at() stops on a list that
// is too short, where plain indexing would read past its end.
AffineNodeOp::AffineNodeOp(const std::vector<NodePtr>& nodes, bool transA, bool transB, float scalar)
    : NaryNodeOp(nodes, newShape(nodes.at(0), nodes.at(1), transA, transB)),
      transA_(transA),
      transB_(transB),
      scalar_(scalar) {
  // The bias row and the ones column feed a second product that trusts their sizes; a bias
  // from a model file of the wrong length would be read past its end.
  const int cols = shape()[-1];
  int rows = 1;  // a product of no columns still has its rows
  // Leading axes count as rows here, because the kernel sees the flattened tensor: a result of [5,
  // 2, 4] needs a ones column of 10.
  for(int i = 0; i + 1 < static_cast<int>(shape().size()); ++i)
    rows *= shape()[i];
  const Shape& bias = nodes.at(2)->shape();
  // Both tests are needed: the element count alone would admit a column of the right length, and
  // the last axis alone a matrix of several rows.
  ABORT_IF(bias[-1] != cols || bias.elements() != cols, "Affine bias {} must be one row of {} values", bias, cols);
  const Shape& ones = nodes.at(3)->shape();
  ABORT_IF(ones[-1] != 1 || ones.elements() != rows, "Affine ones column {} must have {} rows", ones, rows);
}

Shape AffineNodeOp::newShape(const NodePtr& a, const NodePtr& b, bool transA, bool transB) {
  return denseProductShape(a, b, transA, transB);
}

NodeOps AffineNodeOp::forwardOps() {
  return {[this]() {
    // Must run first: with beta 0 it overwrites val(), which would wipe out a bias added earlier.
    matmulFloat(val(), child(0)->val(), child(1)->val(), transA_, transB_, 0.f, scalar_);
    // The ones column times the bias row adds the bias, unscaled, to every row.
    matmulFloat(val(), child(3)->val(), child(2)->val(), false, false, 1.f, 1.f);
  }};
}

NodeOps AffineNodeOp::backwardOps() {
  // Supplies the ops for a and b; the bias op is appended third to keep child order. The ones
  // column is a constant helper and gets no op.
  NodeOps ops = productBackward(this, transA_, transB_, scalar_);
  // The column sums of the gradient, added like every other gradient so that a bias used twice,
  // or a second backward pass, accumulates.
  ops.push_back([this]() { matmulFloat(child(2)->grad(), child(3)->val(), grad(), true, false, 1.f, 1.f); });
  return ops;
}

std::uint64_t AffineNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, transA_);
  hashCombine(seed, transB_);
  hashCombine(seed, scalar_);
  hash_ = seed;
  return hash_;
}

bool AffineNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<AffineNodeOp>(node);
  return other && transA_ == other->transA_ && transB_ == other->transB_ && scalar_ == other->scalar_;
}

DotBatchedNodeOp::DotBatchedNodeOp(const NodePtr& a, const NodePtr& b, bool transA, bool transB, float scalar)
    : NaryNodeOp({a, b}, newShape(a, b, transA, transB)), transA_(transA), transB_(transB), scalar_(scalar) {}

Shape DotBatchedNodeOp::newShape(const NodePtr& a, const NodePtr& b, bool transA, bool transB) {
  // The leading axes of the result are those of a, even where b has its own. Both operands may
  // hold many matrices here, transposed or not, as each is handled on its own.
  Shape out = productShape(a, b, transA, transB, "Batched matrix product");
  // The kernel pairs item i of a with item i mod (b's count) and writes max(both counts) items:
  // b may repeat over a, never outnumber it.
  const std::int64_t batchA = batchCount(a->shape());
  const std::int64_t batchB = batchCount(b->shape());
  // Counts of 6 and 3 fit; 6 and 4 do not, nor do 3 and 6. A batchB of 0 is handled apart, which
  // keeps it from being a divisor, and goes only with an empty a. A single matrix in b fits an
  // empty a as well.
  const bool fits = batchB == 1 || (batchB == 0 ? batchA == 0 : batchB <= batchA && batchA % batchB == 0);
  ABORT_IF(!fits,
           "Batched matrix product requires the batch count of b ({}) to be 1 or to divide that of a ({}) in {} * {}",
           batchB, batchA, a->shape(), b->shape());
  return out;
}

NodeOps DotBatchedNodeOp::forwardOps() {
  return {[this]() {
    // With a zero batch or matrix dimension there is nothing to write, so the kernel is not
    // called.
    if(val()->size() == 0)
      return;
    matmulFloatBatchedWrapper(val(), graph()->allocator(), child(0)->val(), child(1)->val(), transA_, transB_, 0.f,
                              scalar_);
  }};
}

NodeOps DotBatchedNodeOp::backwardOps() {
  // Goes through the batched form because b may repeat over the items of a, and its gradient then
  // has to sum the shares of those items.
  return batchedProductBackward(this, transA_, transB_, scalar_);
}

std::uint64_t DotBatchedNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, transA_);
  hashCombine(seed, transB_);
  hashCombine(seed, scalar_);
  hash_ = seed;
  return hash_;
}

bool DotBatchedNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<DotBatchedNodeOp>(node);
  return other && transA_ == other->transA_ && transB_ == other->transB_ && scalar_ == other->scalar_;
}

CSRDotNodeOp::CSRDotNodeOp(const Shape& S_shape, const NodePtr& S_values, const NodePtr& S_indices,
                           const NodePtr& S_offsets, const NodePtr& D, bool transS, bool swapOperands)
    : NaryNodeOp({S_values, S_indices, S_offsets, D},
                 newShape(S_shape, S_values, S_indices, S_offsets, D, transS, swapOperands), commonType({S_values, D})),
      transS_(transS),
      swapOperands_(swapOperands) {
  // Indices and offsets have to be uint32. They are left out of commonType above, so the result
  // type follows from the values and D alone.
  matchOrAbort<std::uint32_t>(S_indices->valueType());
  matchOrAbort<std::uint32_t>(S_offsets->valueType());
}

Shape CSRDotNodeOp::newShape(const Shape& S_shape, const NodePtr& S_values, const NodePtr& S_indices,
                             const NodePtr& S_offsets, const NodePtr& D, bool transS, bool swapOperands) {
  ABORT_IF(S_values->shape().size() != 1 || S_indices->shape().size() != 1 || S_offsets->shape().size() != 1,
           "Sparse matrix components must all be vectors");
  // Values and indices run in parallel, one pair for each stored entry of S.
  ABORT_IF(S_values->shape() != S_indices->shape(), "Sparse matrix values and indices must have the same shape");
  ABORT_IF(S_shape.size() != 2, "Sparse matrix must have rank 2");
  // In CSR layout the entries of row i lie between offsets i and i + 1, so a matrix of 3 rows has
  // 4 offsets.
  ABORT_IF(S_offsets->shape()[0] - 1 != S_shape[0], "Sparse matrix offset vector has incorrect size");
  // k is the axis of S that survives in the result; the other one must match D. Without flags the
  // product is op(S) · D: S of 2 × 3 and D of 3 × 4 give k = 0 and 2 × 4. With swapOperands it is
  // D · op(S): D of 5 × 2 and the same S give k = 1 and 5 × 3. Setting both flags brings k back to
  // 0, for D · Sᵀ.
  const int k = transS != swapOperands ? 1 : 0;
  Shape out = D->shape();
  // The axis of D that meets S: its last one when D stands on the left, otherwise its first.
  const int inner = swapOperands ? -1 : 0;
  ABORT_IF(S_shape[1 - k] != out[inner], "Matrix product requires inner dimensions to match");
  out.set(inner, S_shape[k]);
  return out;
}

NodeOps CSRDotNodeOp::forwardOps() {
  // The final 0.f makes the product replace val(), where the backward pass uses 1.f to accumulate.
  return {[this]() {
    cpu::CSRProd(val(), graph()->allocator(), child(0)->val(), child(1)->val(), child(2)->val(), child(3)->val(),
                 transS_, swapOperands_, 0.f);
  }};
}

NodeOps CSRDotNodeOp::backwardOps() {
  // The sparse components get no gradient; D gets op(S) transposed times the gradient.
  return {nullptr, nullptr, nullptr, [this]() {
            // Negating transS is enough, since D stays on the same side. With S 2 × 3 and D 3 × 4,
            // the 2 × 4 gradient multiplied by Sᵀ is 3 × 4 again, the shape of D. The empty
            // entries before this one keep it at position 3, the index of D among the children.
            cpu::CSRProd(child(3)->grad(), graph()->allocator(), child(0)->val(), child(1)->val(), child(2)->val(),
                         grad(), !transS_, swapOperands_, 1.f);
          }};
}

std::uint64_t CSRDotNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  // The shape of S is a plain argument and not a child, so its column count cannot be read from
  // the three vectors. It shows either in D or in the result shape, which is why the latter is
  // hashed here and compared in equal.
  for(std::size_t i = 0; i < shape().size(); ++i)
    hashCombine(seed, shape()[static_cast<int>(i)]);
  hashCombine(seed, transS_);
  hashCombine(seed, swapOperands_);
  hash_ = seed;
  return hash_;
}

bool CSRDotNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<CSRDotNodeOp>(node);
  return other && transS_ == other->transS_ && shape() == other->shape() && swapOperands_ == other->swapOperands_;
}

ScalarProductNodeOp::ScalarProductNodeOp(const NodePtr& a, const NodePtr& b, int axis)
    : NaryNodeOp({a, b}, newShape(a, b, axis)), axis_(axis) {}

// Takes axis by reference and makes a negative one positive. The base class is initialised before
// axis_, so the member receives the corrected value, and -1 and 1 on a rank 2 result give equal
// nodes.
Shape ScalarProductNodeOp::newShape(const NodePtr& a, const NodePtr& b, int& axis) {
  Shape full = Shape::broadcast(std::vector<NodePtr>{a, b});
  full.dim(axis);  // an axis outside the shape stops here
  if(axis < 0)
    axis += static_cast<int>(full.size());
  full.set(axis, 1);
  return full;
}

NodeOps ScalarProductNodeOp::forwardOps() {
  return {[this]() {
    // Add accumulates, so the result has to start from 0. Because val() has size 1 along the axis,
    // the products are summed there: [1, 2, 3] and [4, 5, 6] give 4 + 10 + 18 = 32.
    val()->set(0.f);
    cpu::Add(f::Product(), 1.f, val(), child(0)->val(), child(1)->val());
  }};
}

NodeOps ScalarProductNodeOp::backwardOps() {
  // The derivative of a sum of products by one factor is the other factor. grad() has size 1 along
  // the axis and is spread over it again, so with a gradient of 1 the first child receives exactly
  // the values of the second.
  return {[this]() { cpu::Add(f::Product(), 1.f, child(0)->grad(), child(1)->val(), grad()); },
          [this]() { cpu::Add(f::Product(), 1.f, child(1)->grad(), child(0)->val(), grad()); }};
}

std::uint64_t ScalarProductNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, axis_);
  hash_ = seed;
  return hash_;
}

bool ScalarProductNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<ScalarProductNodeOp>(node);
  return other && axis_ == other->axis_;
}

// ---------------------------------------------------------------------------------------------
// Element-wise binary nodes.

#define TAVRIN_BINARY_FORWARD(Class, Functor)                                                   \
  NodeOps Class::forwardOps() {                                                                 \
    return {[this]() { cpu::Element(f::Functor(), val(), child(0)->val(), child(1)->val()); }}; \
  }

// These nodes differ only in their functor. A child smaller than the result is broadcast, which
// the gradient ops below undo by summing.
TAVRIN_BINARY_FORWARD(PlusNodeOp, Plus)
TAVRIN_BINARY_FORWARD(MinusNodeOp, Minus)
TAVRIN_BINARY_FORWARD(MultNodeOp, Mult)
TAVRIN_BINARY_FORWARD(DivNodeOp, Div)
TAVRIN_BINARY_FORWARD(LogAddExpNodeOp, LogAddExp)
TAVRIN_BINARY_FORWARD(MaximumNodeOp, Maximum)
TAVRIN_BINARY_FORWARD(MinimumNodeOp, Minimum)

#undef TAVRIN_BINARY_FORWARD

// Each child's gradient gains its share, summed over the axes along which it was broadcast.
NodeOps PlusNodeOp::backwardOps() {
  // With a of [2, 3] and b of [1, 3], a receives the gradient as it is and b the sum of its two
  // rows.
  return {[this]() { cpu::Add(f::Identity(), 1.f, child(0)->grad(), grad()); },
          [this]() { cpu::Add(f::Identity(), 1.f, child(1)->grad(), grad()); }};
}

NodeOps MinusNodeOp::backwardOps() {
  // The result falls as b grows, so the second child receives the gradient with its sign changed.
  return {[this]() { cpu::Add(f::Identity(), 1.f, child(0)->grad(), grad()); },
          [this]() { cpu::Add(f::NegateGrad(), 1.f, child(1)->grad(), grad()); }};
}

NodeOps DivNodeOp::backwardOps() {
  // The derivative of a / b by a is 1 / b and needs only b; by b it is -a / b² and needs both
  // values. Hence the different argument lists.
  return {[this]() { cpu::Add(f::DivGrad1(), 1.f, child(0)->grad(), grad(), child(1)->val()); },
          [this]() { cpu::Add(f::DivGrad2(), 1.f, child(1)->grad(), grad(), child(0)->val(), child(1)->val()); }};
}

// The three below read (adj, a, b) for either child.
#define TAVRIN_BINARY_BACKWARD(Class, Grad1, Grad2)                                                              \
  NodeOps Class::backwardOps() {                                                                                \
    return {[this]() { cpu::Add(f::Grad1(), 1.f, child(0)->grad(), grad(), child(0)->val(), child(1)->val()); }, \
            [this]() { cpu::Add(f::Grad2(), 1.f, child(1)->grad(), grad(), child(0)->val(), child(1)->val()); }}; \
  }

// For these three, the share of one child depends on how its value compares with the other's, so
// both values are passed to both functors in the same order.
TAVRIN_BINARY_BACKWARD(LogAddExpNodeOp, LogAddExpGrad1, LogAddExpGrad2)
TAVRIN_BINARY_BACKWARD(MaximumNodeOp, MaximumGrad1, MaximumGrad2)
TAVRIN_BINARY_BACKWARD(MinimumNodeOp, MinimumGrad1, MinimumGrad2)

#undef TAVRIN_BINARY_BACKWARD

NodeOps MultNodeOp::backwardOps() {
  // The factors cross over: each child's share is the gradient times the value of the other child.
  return {[this]() { cpu::Add(f::Product(), 1.f, child(0)->grad(), grad(), child(1)->val()); },
          [this]() { cpu::Add(f::Product(), 1.f, child(1)->grad(), grad(), child(0)->val()); }};
}

CmpNodeOp::CmpNodeOp(const NodePtr& a, const NodePtr& b, int comparison, bool negated)
    : ElementBinaryNodeOp(a, b), comparison_(comparison), negated_(negated) {}

NodeOps CmpNodeOp::forwardOps() {
  return {[this]() {
    // The functor gets the comparison code and the negation as floats, so a single functor type
    // serves all six relations named in type().
    const f::Cmp cmp{static_cast<float>(comparison_), negated_ ? 1.f : 0.f};
    cpu::Element(cmp, val(), child(0)->val(), child(1)->val());
  }};
}

std::string CmpNodeOp::type() {
  // The code is the sign of the wanted order, -1, 0 or 1, and negation gives the opposite
  // relation: not less is "ge". Other codes stop here.
  switch(comparison_) {
    case -1:
      return negated_ ? "ge" : "lt";
    case 0:
      return negated_ ? "ne" : "eq";
    case 1:
      return negated_ ? "le" : "gt";
    default:
      ABORT("Should not get here??");
  }
}

std::uint64_t CmpNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, comparison_);
  hashCombine(seed, negated_);
  hash_ = seed;
  return hash_;
}

bool CmpNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<CmpNodeOp>(node);
  return other && comparison_ == other->comparison_ && negated_ == other->negated_;
}

// ---------------------------------------------------------------------------------------------
// Selection by index.

RowsNodeOp::RowsNodeOp(const NodePtr& a, const NodePtr& indices)
    : NaryNodeOp({a, indices}, newShape(a, indices), a->valueType()) {
  // Done in the body, after the base class has been built with a's type; the indices do not affect
  // the type of the result.
  matchOrAbort<std::uint32_t>(indices->valueType());
}

Shape RowsNodeOp::newShape(const NodePtr& a, const NodePtr& indices) {
  Shape shape = a->shape();
  ABORT_IF(shape.size() != 2, "rows operator can only be used with 2-dimensional tensors");
  // Indices of any shape are taken as one flat list: an index tensor of [2, 3] on a 5 × 4 matrix
  // gives 6 × 4.
  shape.set(0, indices->shape().elements());
  return shape;
}

NodeOps RowsNodeOp::forwardOps() {
  return {[this]() { cpu::CopyRows(val(), child(0)->val(), child(1)->val()); }};
}

NodeOps RowsNodeOp::backwardOps() {
  // There is one op for two children, because integer indices have no gradient. The same indices
  // that chose the rows now direct the gradient rows back to them.
  return {[this]() { cpu::PasteRows(child(0)->grad(), grad(), child(1)->val()); }};
}

ColsNodeOp::ColsNodeOp(const NodePtr& a, const NodePtr& indices)
    : NaryNodeOp({a, indices}, newShape(a, indices), a->valueType()) {
  matchOrAbort<std::uint32_t>(indices->valueType());
}

Shape ColsNodeOp::newShape(const NodePtr& a, const NodePtr& indices) {
  Shape shape = a->shape();
  // The kernel reads the last axis as the columns; for another rank the shape would not match.
  ABORT_IF(shape.size() != 2, "cols operator can only be used with 2-dimensional tensors");
  // The row count stays: 2 indices on a 4 × 6 matrix give 4 × 2.
  shape.set(1, indices->shape().elements());
  return shape;
}

NodeOps ColsNodeOp::forwardOps() {
  return {[this]() { cpu::CopyCols(val(), child(0)->val(), child(1)->val()); }};
}

NodeOps ColsNodeOp::backwardOps() {
  return {[this]() { cpu::PasteCols(child(0)->grad(), grad(), child(1)->val()); }};
}

GatherNodeOp::GatherNodeOp(const NodePtr& a, int axis, const NodePtr& indices)
    : NaryNodeOp({a, indices}, newShape(a, axis, indices), a->valueType()),
      axis_(axis < 0 ? axis + static_cast<int>(a->shape().size()) : axis) {
  matchOrAbort<std::uint32_t>(indices->valueType());
}

// axis is passed by value here, unlike in ScalarProductNodeOp, so the constructor makes it
// positive once more for axis_.
Shape GatherNodeOp::newShape(const NodePtr& a, int axis, const NodePtr& indices) {
  Shape shape = a->shape();
  shape.dim(axis);  // an axis outside the shape stops here
  if(axis < 0)
    axis += static_cast<int>(shape.size());
  const Shape& idx = indices->shape();
  // Equal ranks are required first, since the loop below reads idx at every axis of the input.
  ABORT_IF(shape.size() != idx.size(), "Mismatching ranks for input ({}) and indices ({})", a->shape(), idx);
  // The result is as long along the axis as the indices. An input of [4, 5] on axis 1 gives [4, 2]
  // with indices of [4, 2], one choice per row, and also with [1, 2], where all rows share the
  // same choice. Indices of [3, 2] stop below.
  shape.set(axis, idx[axis]);
  for(int i = 0; i < static_cast<int>(shape.size()); ++i)
    if(i != axis && shape[i] != idx[i] && idx[i] != 1)
      ABORT("Dimensions must match or broadcast for input ({}) and indices ({})", shape, idx);
  return shape;
}

NodeOps GatherNodeOp::forwardOps() {
  return {[this]() { cpu::Select(val(), child(0)->val(), child(1)->val(), axis_); }};
}

NodeOps GatherNodeOp::backwardOps() {
  // Uses the same indices and axis as the forward Select, so gradient values return to the
  // positions their inputs were read from.
  return {[this]() { cpu::Insert(child(0)->grad(), grad(), child(1)->val(), axis_); }};
}

std::uint64_t GatherNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, axis_);
  hash_ = seed;
  return hash_;
}

bool GatherNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<GatherNodeOp>(node);
  return other && axis_ == other->axis_;
}

// ---------------------------------------------------------------------------------------------
// Cross-entropy.

CrossEntropyNodeOp::CrossEntropyNodeOp(const NodePtr& logits, const NodePtr& labels, float labelSmoothing,
                                       ElementType outputType)
    : NaryNodeOp({logits, labels}, newShape(logits), outputType), labelSmoothing_(labelSmoothing) {
  matchOrAbort<std::uint32_t>(labels->valueType());
  // The last axis holds the classes and everything before it counts as examples: logits of [2, 5,
  // 1000] need 10 labels, in whatever shape. Logits without columns count as 0 rows, which avoids
  // a division by zero.
  const int cols = logits->shape()[-1];
  const int rows = cols == 0 ? 0 : logits->shape().elements() / cols;
  ABORT_IF(rows != labels->shape().elements(), "Number of examples and labels does not match: {} != {}", rows,
           labels->shape().elements());
}

Shape CrossEntropyNodeOp::newShape(const NodePtr& logits) {
  Shape shape = logits->shape();
  // One loss per example: [2, 5, 1000] becomes [2, 5, 1].
  shape.set(-1, 1);
  return shape;
}

NodeOps CrossEntropyNodeOp::forwardOps() {
  return {[this]() { cpu::CrossEntropyPick(val(), child(0)->val(), child(1)->val(), labelSmoothing_); }};
}

NodeOps CrossEntropyNodeOp::backwardOps() {
  // Only the logits get an op, as labels are integers. The smoothing has to be the one used in the
  // forward pass, or the gradient would belong to a different loss.
  return {[this]() {
    cpu::CrossEntropyPickBackward(child(0)->grad(), grad(), child(0)->val(), child(1)->val(), labelSmoothing_);
  }};
}

std::uint64_t CrossEntropyNodeOp::hash() {
  std::uint64_t seed = NaryNodeOp::hash();
  // Two losses over the same logits and labels still differ when their smoothing does, for example
  // 0 and 0.1.
  hashCombine(seed, labelSmoothing_);
  return seed;
}

bool CrossEntropyNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<CrossEntropyNodeOp>(node);
  return other && labelSmoothing_ == other->labelSmoothing_;
}

// ---------------------------------------------------------------------------------------------
// Layer normalisation and highway.

namespace {

// Gain and bias come from model files; the kernel reads either one value or one per column.
const std::vector<NodePtr>& checkedNormalisation(const std::vector<NodePtr>& nodes) {
  // Handing the list back unchanged lets the constructor run these checks in its initialiser list,
  // ahead of the base class. The count comes first because nodes[0] is read next.
  ABORT_IF(nodes.size() != 2 && nodes.size() != 3, "Layer normalisation takes 2 or 3 inputs, got {}", nodes.size());
  const int cols = nodes[0]->shape()[-1];
  for(std::size_t i = 1; i < nodes.size(); ++i) {
    // One row means that the element count equals the last axis. For an input of 4 columns, [1,
    // 1], [1, 4] and [1, 12] pass, while [1, 3] is too short and [2, 4] has two rows.
    const Shape& s = nodes[i]->shape();
    // A longer row is used from its start: the plain recurrent cells keep gains of three
    // states' width for a state-wide projection.
    ABORT_IF(s.elements() != s[-1] || (s[-1] != 1 && s[-1] < cols),
             "Layer normalisation {} {} must be one row of 1 or at least {} values", i == 1 ? "gain" : "bias", s,
             cols);
  }
  return nodes;
}

}  // namespace

LayerNormalizationOp::LayerNormalizationOp(const std::vector<NodePtr>& nodes, float eps)
    : NaryNodeOp(checkedNormalisation(nodes)), eps_(eps) {}

NodeOps LayerNormalizationOp::forwardOps() {
  return {[this]() {
    // A missing bias is passed to the kernel as a null tensor.
    cpu::LayerNormalization(val(), child(0)->val(), child(1)->val(),
                            children().size() == 3 ? child(2)->val() : TensorPtr(), eps_);
  }};
}

NodeOps LayerNormalizationOp::backwardOps() {
  // The kernel fills the three gradients at once. It runs in the place of the first trainable
  // child, so that the gain and bias are trained also over an input that is not; an untrainable
  // child's share goes to scratch memory returned at once.
  const std::size_t n = children().size();
  // One entry per child, all doing nothing until the op of the first trainable child is replaced
  // below.
  NodeOps ops(n, []() {});
  std::size_t first = 0;
  while(first < n && !child(first)->trainable())
    ++first;
  // No trainable child: the gradient is not computed at all.
  if(first == n)
    return ops;
  // With a constant input and a trainable gain and bias, first is 1: this op writes both real
  // gradients, and only that of the input goes to scratch.
  ops[first] = [this, n]() {
    ExpressionGraph& g = *graph();
    std::vector<TensorPtr> grads, scratch;
    for(std::size_t i = 0; i < n; ++i) {
      if(child(i)->trainable()) {
        grads.push_back(child(i)->grad());
      } else {
        TensorPtr t;
        allocateTensor(g, t, child(i)->shape(), child(i)->valueType());
        t->set(0.f);
        grads.push_back(t);
        scratch.push_back(t);
      }
    }
    const bool bias = n == 3;
    cpu::LayerNormalizationGrad(grads[0], grads[1], bias ? grads[2] : TensorPtr(), grad(), val(), child(0)->val(),
                                child(1)->val(), bias ? child(2)->val() : TensorPtr(), eps_);
    // Only scratch memory is returned, and only once the kernel is done with it; the gradients of
    // trainable children belong to their nodes.
    for(auto& t : scratch)
      g.allocator()->free(t->memory());
  };
  return ops;
}

std::uint64_t LayerNormalizationOp::hash() {
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, eps_);
  return seed;
}

bool LayerNormalizationOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<LayerNormalizationOp>(node);
  return other && eps_ == other->eps_;
}

namespace {

// The element-wise passes walk the output's shape; every input must broadcast to it.
const std::vector<NodePtr>& checkedHighway(const std::vector<NodePtr>& nodes) {
  ABORT_IF(nodes.size() != 3, "Highway takes 3 inputs, got {}", nodes.size());
  // Only the second and third input may be the smaller ones. A first input of [4, 8] accepts a
  // third of [4, 1], but a first of [1, 8] with a second of [4, 8] is refused, since the result
  // takes the first one's shape.
  const Shape full = Shape::broadcast(nodes);
  ABORT_IF(full != nodes[0]->shape(), "Highway inputs {}, {} and {} do not broadcast to the first one's shape",
           nodes[0]->shape(), nodes[1]->shape(), nodes[2]->shape());
  // The gradient passes write each child's gradient at the result's shape: a smaller child that
  // trains would fail only at its first backward step, far from where it was made.
  const bool trains = nodes[0]->graph() && !nodes[0]->graph()->isInference();
  // Starts at 1 because the first input was just shown to have the full shape. In an inference
  // graph no gradient is written, so smaller inputs are let through.
  for(std::size_t i = 1; i < 3 && trains; ++i)
    ABORT_IF(nodes[i]->trainable() && nodes[i]->shape() != full,
             "Highway input {} of {} is smaller than the result {}: it cannot be trained", i + 1, nodes[i]->shape(),
             full);
  return nodes;
}

}  // namespace

HighwayNodeOp::HighwayNodeOp(const std::vector<NodePtr>& nodes) : NaryNodeOp(checkedHighway(nodes)) {}

NodeOps HighwayNodeOp::forwardOps() {
  return {[this]() { cpu::HighwayForward(val(), child(0)->val(), child(1)->val(), child(2)->val()); }};
}

NodeOps HighwayNodeOp::backwardOps() {
  // The three passes of the highway gradient, one per child, so that each trainable child gets
  // its share also when another is a constant (the first cell of a recurrence is one).
  return {[this]() { cpu::Element(f::HighwayGradIn1(), child(0)->grad(), child(2)->val(), grad()); },
          [this]() { cpu::Element(f::HighwayGradIn2(), child(1)->grad(), child(2)->val(), grad()); },
          [this]() {
            // The gate's gradient depends on both inputs, so this pass reads three values; the two
            // passes above need only the gate.
            cpu::Element(f::HighwayGradGate(), child(2)->grad(), child(2)->val(), child(0)->val(), child(1)->val(),
                         grad());
          }};
}

// ---------------------------------------------------------------------------------------------
// Concatenation and lambdas.

ConcatenateNodeOp::ConcatenateNodeOp(const std::vector<NodePtr>& nodes, int axis)
    : NaryNodeOp(nodes, newShape(nodes, axis)), axis_(axis) {}

// axis is passed by reference and made positive, so axis_, which is set after the base class, gets
// the corrected value that forward, backward, hash and equal rely on.
Shape ConcatenateNodeOp::newShape(const std::vector<NodePtr>& nodes, int& axis) {
  ABORT_IF(nodes.empty(), "No child nodes given");
  // Kept for the error message, so that it shows the axis the caller gave.
  const int given = axis;
  Shape shape = nodes[0]->shape();
  shape.dim(axis);  // an axis outside the shape stops here
  if(axis < 0)
    axis += static_cast<int>(shape.size());
  int sum = 0;
  for(const auto& child : nodes) {
    // The first child's shape with this child's size along the axis put in: it equals the child's
    // shape only if the two differ in nothing else. Along axis 1, [2, 3] and [2, 5] join to [2,
    // 8], while [3, 5] stops.
    Shape check = nodes[0]->shape();
    // A child of too low a rank has no such axis to read. The 0 stands in for it, and the
    // comparison below then fails because the ranks differ.
    check.set(axis, child->shape().size() > static_cast<std::size_t>(axis) ? child->shape()[axis] : 0);
    ABORT_IF(check != child->shape(), "Child shapes {} and {} cannot be concatenated along axis {}", nodes[0]->shape(),
             child->shape(), given);
    sum += child->shape()[axis];
  }
  shape.set(axis, sum);
  return shape;
}

void ConcatenateNodeOp::forward() {
  std::vector<TensorPtr> inputs;
  for(auto& child : children())
    inputs.push_back(child->val());
  // Along the last axis the inputs alternate within each row: for [2, 3] and [2, 5], 3 values and
  // then 5, twice over. Along an earlier axis whole blocks can be copied. backward must make the
  // same choice to cut the gradient where the inputs were joined.
  if(static_cast<int>(val()->shape().size()) == axis_ + 1)
    cpu::Concatenate1(val(), inputs);
  else
    cpu::ConcatenateContiguous(val(), inputs, axis_);
}

void ConcatenateNodeOp::backward() {
  // Untrainable children (constants, fixed parameters) get no gradient: their slices go to
  // scratch tensors that are returned at once.
  std::vector<TensorPtr> gradients;
  std::vector<TensorPtr> scratch;
  // The list needs one entry for each child, in order, because the split finds a slice by the
  // sizes of those before it. Leaving out an untrainable child would shift the slices that follow.
  for(auto& child : children()) {
    if(child->trainable()) {
      // The gradient has to be set up before grad() is read on the next line.
      child->initGradToZero();
      gradients.push_back(child->grad());
    } else {
      TensorPtr t;
      allocateTensor(*graph(), t, child->shape(), child->valueType());
      scratch.push_back(t);
      gradients.push_back(t);
    }
  }
  if(static_cast<int>(val()->shape().size()) == axis_ + 1)
    cpu::Split1(gradients, grad());
  else
    cpu::SplitContiguous(gradients, grad(), axis_);
  for(auto& t : scratch)
    graph()->allocator()->free(t->memory());
}

std::uint64_t ConcatenateNodeOp::hash() {
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, axis_);
  return seed;
}

bool ConcatenateNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<ConcatenateNodeOp>(node);
  return other && axis_ == other->axis_;
}

LambdaNodeOp::LambdaNodeOp(const std::vector<NodePtr>& nodes, const Shape& shape, ElementType type,
                           LambdaFunctor forward)
    : NaryNodeOp(nodes, shape, type), forward_(std::make_unique<LambdaFunctor>(std::move(forward))) {
  // There is only a forward function at this point, so the node takes no part in training.
  trainable_ = false;
  // The hash is the function holder's address, which the heap reuses once this node is gone:
  // a long-lived cache would hand a later, different lambda this node's value.
  memoize_ = false;
}

void LambdaNodeOp::forward() {
  (*forward_)(NodePtr(this), children());
}

void LambdaNodeOp::backward() {
  // Stops with a message when there is no backward function, where the call below would follow a
  // null pointer.
  ABORT_IF(!backward_, "No backward lambda given?");
  (*backward_)(NodePtr(this), children());
}

std::uint64_t LambdaNodeOp::hash() {
  std::uint64_t seed = NaryNodeOp::hash();
  // Functions cannot be compared by content, so the address of the holder stands for the function.
  // Two nodes built from the same lambda expression therefore have different holders.
  hashCombine(seed, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(forward_.get())));
  hashCombine(seed, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(backward_.get())));
  return seed;
}

bool LambdaNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = sameClass<LambdaNodeOp>(node);
  // Holders are owned by one node each, so no other live node can share this forward_, and a
  // lambda node equals only itself.
  return other && forward_ == other->forward_ && backward_ == other->backward_;
}

}  // namespace tavrin
