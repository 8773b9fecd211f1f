/*
 * Runs matrix products on 8-bit or 16-bit integers inside the expression graph, with float32
 * values going in and coming out. A product is a chain of nodes: a multiplier for each operand,
 * the quantised activations, the packed weight, a corrected bias if the activations are shifted,
 * and the dot or affine product. Template argument 257 stands for the 8-bit width and 258 for the
 * 16-bit one. Constructors check types and shapes while the graph is built, so the forward steps
 * can pass raw pointers to the kernels. The preparing nodes keep their multiplier in quantMult_,
 * set by their own forward step, so they must have run before a product reads it.
 */
#include "tavrin/tensors/cpu/integer.h"

#include <array>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <type_traits>
#include <typeinfo>

#include "ridgemul/ridgemul.h"
#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/tensors/backend.h"

namespace tavrin {
namespace cpu {
namespace integer {

namespace {

// Declared without a body, so a Type other than 257 or 258 fails to compile wherever its Width is
// used.
template <int Type>
struct Width;

template <>
struct Width<257> {
  using Int = std::int8_t;
  // The type a product demands of its activations. Shifted activations carry it as well, although
  // PrepareANodeOp fills their buffer with uint8 values.
  static constexpr ElementType quantised = ElementType::int8;
  // Kept apart from the quantised type, so that a matrix which is merely quantised, but not packed
  // for the kernels, is refused as a weight.
  static constexpr ElementType packed = ElementType::ridgemul8;
};

// This width has no shifted variant: the activation and affine constructors abort if asked for
// one.
template <>
struct Width<258> {
  using Int = std::int16_t;
  static constexpr ElementType quantised = ElementType::int16;
  static constexpr ElementType packed = ElementType::ridgemul16;
};

// The check runs before the base constructor reads the operand's shape.
const NodePtr& present(const NodePtr& node, const char* message) {
  ABORT_IF(!node, message);
  // Handing the reference back lets the check stand inside the argument list of a base
  // constructor.
  return node;
}

// Holds a reference to the caller's handle, so it must not outlive the call it is written in; the
// braced lists in the constructors meet this.
struct Operand {
  const NodePtr& node;
  const char* missing;
};

// The children, each tested for presence in order. Constructors call it in both the children and
// the shape argument of their base (whose evaluation order is unspecified), so the first missing
// operand is reported before anything reads a shape.
std::vector<NodePtr> operands(std::initializer_list<Operand> list) {
  std::vector<NodePtr> nodes;
  nodes.reserve(list.size());
  for(const Operand& o : list) {
    ABORT_IF(!o.node, o.missing);
    nodes.push_back(o.node);
  }
  return nodes;
}

// The same checks without building the list, for the shape argument.
bool checkPresent(std::initializer_list<Operand> list) {
  for(const Operand& o : list)
    ABORT_IF(!o.node, o.missing);
  // The result is discarded. Callers put the call on the left of a comma operator, which is
  // evaluated before the right side, so the shape expression runs after the checks have passed.
  return true;
}

// Whether the node is of the class whose type string is given: the class is asked first, as a
// type string is built anew at every call.
template <class Derived>
bool isOfType(const NodePtr& node, const char* type) {
  // The class is final, so comparing classes answers what a cast would, without the cast's walk
  // through the node's bases (every product asks this of its weight, mostly a parameter).
  static_assert(std::is_final_v<Derived>, "a class comparison needs a final class");
  // The string can match for a node of another class, so a true result does not justify a cast by
  // itself; callers go through as(), which tests the class again.
  return typeid(*node) == typeid(Derived) || node->type() == type;
}

// The node as the class its type string names; the string alone is no proof.
template <class Derived>
Derived& as(const NodePtr& node) {
  static_assert(std::is_final_v<Derived>, "a class comparison needs a final class");
  // Equal type ids together with a final class make the static_cast exact. A PrepareANodeOp<258>
  // reaching 8-bit code is a different class, gives nullptr here and aborts below, instead of
  // being read through the wrong type.
  auto* derived = typeid(*node) == typeid(Derived) ? static_cast<Derived*>(node.get()) : nullptr;
  ABORT_IF(derived == nullptr, "Node {} of type {} ({}) is not of the width this product needs", node->name(),
           node->type(), node->valueType());
  return *derived;
}

// Does not settle the width. Where that matters, as in the PrepareBNodeOp constructor, the value
// type is also compared with Width<Type>::packed.
bool isPrepared(ElementType type) {
  return isRidgemul(type);
}

// Aborts if the graph is gone, but may still return a null backend, which both callers test for.
std::shared_ptr<Backend> backendOf(const NodePtr& node) {
  auto graph = node->graph();
  ABORT_IF(!graph, "The graph of node {} no longer exists", node->name());
  return graph->backend();
}

// True if the activation multipliers are read from the model rather than measured from the
// activations. This picks between fetchAlpha and quantMult in the product chains and decides
// whether a corrected bias is memoized. Without a backend the answer is no.
bool precomputedAlpha(const NodePtr& node) {
  auto backend = backendOf(node);
  return backend && backend->isPrecomputedAlpha();
}

// The multiplier a prepared weight carries right behind its packed elements.
template <int Type>
float storedMultiplier(const TensorPtr& packed) {
  float value;
  const char* bytes = static_cast<const char*>(packed->data());
  // The offset is counted in bytes: a 64 x 8 weight has 512 elements, so its multiplier sits at
  // byte 512 for int8 and at byte 1024 for int16. Copying the bytes avoids reading a float through
  // a pointer to other data.
  std::memcpy(&value, bytes + packed->size() * sizeof(typename Width<Type>::Int), sizeof(value));
  return value;
}

// B's multiplier as the products and the column selection read it: from the node that prepared or
// selected B, else from behind a weight prepared in the model.
template <int Type>
float multiplierOfB(const NodePtr& B) {
  // Both node classes answer from quantMult_, which their forward step sets, so B must have run by
  // the time this is called. A weight that is neither must have its multiplier stored behind the
  // elements.
  if(isOfType<SelectColumnsBNodeOp<Type>>(B, "ridgemulSelectColumnsB"))
    return as<SelectColumnsBNodeOp<Type>>(B).quantMult();
  if(isOfType<PrepareBNodeOp<Type>>(B, "ridgemulPrepareB"))
    return as<PrepareBNodeOp<Type>>(B).quantMult();
  return storedMultiplier<Type>(B->val());
}

// Reads element 0 without a check; checkMultiplier has made sure at construction that there is at
// least one float32 element. Further elements are ignored.
float firstValue(const NodePtr& node) {
  return node->val()->template data<float>()[0];
}

std::uint64_t nameHash(const std::string& name) {
  return fnv1a(name.data(), name.size());
}

// A product's operands fit the kernels: depth a multiple of the widest register block, columns
// a multiple of 8, inner dimensions equal. Checked when the node is built, naming the weight.
template <int Type>
void checkProductOperands(const NodePtr& A, const NodePtr& B) {
  // The value type is tested along with the node type, so activations quantised for one width
  // cannot enter a product of the other.
  ABORT_IF(!isOfType<PrepareANodeOp<Type>>(A, "ridgemulPrepareA") || A->valueType() != Width<Type>::quantised,
           "Integer product needs prepared activations of type {}, got {} of type {}", Width<Type>::quantised,
           A->type(), A->valueType());
  ABORT_IF(B->valueType() != Width<Type>::packed, "Integer product needs a weight of type {}, got {} of type {}",
           Width<Type>::packed, B->name(), B->valueType());
  ABORT_IF(B->shape().size() < 2, "Weight {} of an integer product needs two axes, it has {}", B->name(), B->shape());
  // The weight's rows are the inner dimension, which must equal the last axis of A.
  const int depth = rows(B->shape());
  ABORT_IF(cols(A->shape()) != depth, "Integer product requires inner dimensions to match in {} * weight {} {}",
           A->shape(), B->name(), B->shape());
  // A depth of 96 passes for 16 bits (96 % 32 = 0) but aborts for 8 bits (96 % 64 = 32). Zero
  // would pass the remainder test, hence the separate comparison.
  ABORT_IF(depth <= 0 || depth % depthMultiple(Type) != 0, "Depth {} of weight {} must be a multiple of {}", depth,
           B->name(), depthMultiple(Type));
  ABORT_IF(cols(B->shape()) <= 0 || cols(B->shape()) % 8 != 0, "Columns {} of weight {} must be a multiple of 8",
           cols(B->shape()), B->name());
}

// Guards the unchecked read in firstValue: a multiplier may have more than one element, but not
// none, and must be float32.
void checkMultiplier(const NodePtr& node, const char* what) {
  ABORT_IF(node->valueType() != ElementType::float32 || node->shape().elements() < 1,
           "{} multiplier must be a float32 value, got {} {}", what, node->valueType(), node->shape());
}

template <typename Node>
bool sameClass(const NodePtr& node) {
  // A null node casts to null and so gives false rather than being dereferenced.
  return dynamic_cast<Node*>(node.get()) != nullptr;
}

}  // namespace

int cols(const Shape& shape) {
  return shape.lastDim();
}

// Folds all axes but the last into one: shape {2, 3, 64} has 384 elements and therefore 6 rows.
// The kernels thus see a batch as one tall matrix.
int rows(const Shape& shape) {
  const int last = shape.lastDim();
  // An empty last axis gives 0 rows instead of a division by zero.
  return last == 0 ? 0 : shape.elements() / last;
}

int rows(const TensorPtr& tensor) {
  return rows(tensor->shape());
}

int cols(const TensorPtr& tensor) {
  return cols(tensor->shape());
}

// Both results span 64 bytes: 64 int8 values or 32 int16 values.
std::uint32_t depthMultiple(int type) {
  return type == 257 ? 64 : 32;
}

// Works out to -127 / (qA * qB), which is the unquantising factor of the product times -127. With
// qA = 63.5 and qB = 127 the steps give 1 * 2 = 2, then -2, then -2 / 127, about -0.01575. An
// infinite qA, as measured on all-zero activations, makes the correction zero. Regrouping the
// divisions could change the rounding of the result.
float biasCorrection(float quantMultA, float quantMultB) {
  float t = (127.0f / quantMultB) * (127.0f / quantMultA);
  t = t * -1.0f;
  return t / 127.0f;
}

// ---- QuantMultNodeOp ----

template <int Type>
QuantMultNodeOp<Type>::QuantMultNodeOp(const NodePtr& operand, bool isA, const std::string& name)
    : UnaryNodeOp(present(operand, "Operand of a quantisation multiplier cannot be null"), Shape({1}),
                  ElementType::float32),
      isA_(isA) {
  if(isA) {
    // The caller supplies the name. prepareOperands passes the weight's name, so the activation
    // multiplier of a product is named after its weight, as the entries that alphaName looks up in
    // the model are.
    setName(name + "_QuantMultA");
    setMemoize(false);
  } else {
    // The name matters beyond messages: hash() is built from it, and for B equality rests on that
    // hash.
    setName(operand->name() + "_QuantMultB");
  }
}

template <int Type>
QuantMultNodeOp<Type>::~QuantMultNodeOp() = default;

template <int Type>
NodeOps QuantMultNodeOp<Type>::forwardOps() {
  // The sources are tried in a fixed order: the constant for 16 bits, a column selection, a packed
  // weight, and last a measurement of float values.
  return {[this]() {
    float* out = val()->template data<float>();
    if constexpr(Type == 258) {
      // Constant, so the operand's values are not looked at. With 1024 on both sides the product
      // unquantises by 1 / 1048576.
      out[0] = 1024.0f;
    } else {
      NodePtr c = child(0);
      // Must come before the test for a packed type, which a selection would pass too: its
      // multiplier is held by the node, while the next branch reads it from behind the elements.
      if(c->type() == "ridgemulSelectColumnsB") {
        out[0] = as<SelectColumnsBNodeOp<Type>>(c).quantMult();
      } else if(isPrepared(c->valueType())) {
        out[0] = storedMultiplier<Type>(c->val());
      } else {
        ABORT_IF(c->valueType() != ElementType::float32, "Cannot measure a quantisation multiplier of {} type {}",
                 c->name(), c->valueType());
        // The value of largest magnitude is mapped to 127: for values between -2 and 0.5 the
        // multiplier is 127 / 2 = 63.5, and -2 scales to -127.
        const float* begin = c->val()->template data<float>();
        const float* end = begin + c->val()->size();
        auto backend = backendOf(c);
        // The statistics go to the error stream and leave the multiplier unchanged; they cost
        // extra passes over the data, so they are computed on request.
        if(backend && backend->isDumpQuantMult()) {
          const ridgemul::MeanStd absolute = ridgemul::meanAndDeviation(begin, end, true);
          const ridgemul::MeanStd plain = ridgemul::meanAndDeviation(begin, end, false);
          const float maxAbs = ridgemul::largestMagnitude(begin, end);
          std::cerr << "Name: " << name() << " MeanAbs: " << absolute.mean << " stddevAbs: " << absolute.stddev
                    << " Mean: " << plain.mean << " stddev: " << plain.stddev << " MaxAbs: " << maxAbs << std::endl;
        }
        // All-zero activations give an infinite multiplier; the product then unquantises by 0
        // and yields exactly the bias.
        out[0] = 127.0f / ridgemul::largestMagnitude(begin, end);
      }
    }
  }};
}

template <int Type>
NodeOps QuantMultNodeOp<Type>::backwardOps() {
  ABORT("Only used for inference");
}

template <int Type>
std::string QuantMultNodeOp<Type>::type() {
  return isA_ ? "ridgemulQuantMultA" : "ridgemulQuantMultB";
}

template <int Type>
std::uint64_t QuantMultNodeOp<Type>::hash() {
  // The children stay out of the hash: it depends on the name, whose suffix already separates A
  // from B, and on the width, so 8-bit and 16-bit multipliers of one weight differ.
  std::uint64_t seed = nameHash(name());
  hashCombine(seed, Type);
  return seed;
}

template <int Type>
bool QuantMultNodeOp<Type>::equal(NodePtr node) {
  if(!sameClass<QuantMultNodeOp<Type>>(node))
    return false;
  // A's multiplier is compared through the base class. B's is equal to another node of this class
  // if the hashes agree, which means by weight name and width.
  if(isA_)
    return NaryNodeOp::equal(node);
  return node->hash() == hash();
}

// ---- fetchAlphaFromModelNodeOp ----

namespace {

// The key under which the model stores the activation multiplier of a weight: "W" gives
// "F0::W_QuantMultA", while "F0::W" gives the same key without a second prefix. The suffix is
// added first, so front() has a character to read even if the weight has no name.
std::string alphaName(const NodePtr& B) {
  const std::string s = B->name() + "_QuantMultA";
  return s.front() != 'F' ? "F0::" + s : s;
}

}  // namespace

fetchAlphaFromModelNodeOp::fetchAlphaFromModelNodeOp(const NodePtr& B)
    : UnaryNodeOp(present(B, "B cannot be null"), Shape({1}), ElementType::float32) {
  // The name is also the lookup key in forwardOps, so renaming this node changes which parameter
  // it fetches.
  setName(alphaName(B));
  // The value is the parameter's own memory, which the workspace must never take back.
  destroy_ = false;
}

fetchAlphaFromModelNodeOp::~fetchAlphaFromModelNodeOp() = default;

NodeOps fetchAlphaFromModelNodeOp::forwardOps() {
  return {[this]() {
    // The lookup waits for the forward step, so a missing or unsuitable parameter is reported when
    // the graph runs, not when it is built.
    const std::map<std::string, NodePtr>& map = child(0)->graph()->params()->getMap();
    auto it = map.find(name());
    ABORT_IF(it == map.end(), "We did not find an alpha in the model named: {}.", name());
    const NodePtr& alpha = it->second;
    ABORT_IF(!alpha->val() || alpha->valueType() != ElementType::float32 || alpha->shape().elements() < 1,
             "Alpha {} in the model must be a float32 value, it is {} {}", name(), alpha->valueType(), alpha->shape());
    // Binds the parameter's tensor itself rather than copying its value.
    val() = alpha->val();
  }};
}

std::uint64_t fetchAlphaFromModelNodeOp::hash() {
  // The hash follows the name, which setName can still change, so the cached value is kept
  // together with the name it was made from. A separate flag marks it as computed, which leaves
  // zero usable as a hash.
  if(!hashed_ || hashedName_ != name()) {
    hashedName_ = name();
    nameHash_ = nameHash(hashedName_);
    hashed_ = true;
  }
  return nameHash_;
}

bool fetchAlphaFromModelNodeOp::equal(NodePtr node) {
  // The hash covers the name alone, so two fetches of the same model entry are equal whichever
  // node they were built from.
  return sameClass<fetchAlphaFromModelNodeOp>(node) && node->hash() == hash();
}

// ---- PrepareANodeOp ----

template <int Type>
PrepareANodeOp<Type>::PrepareANodeOp(const NodePtr& A, const NodePtr& multiplier, float clipValue, bool shifted)
    : NaryNodeOp(operands({{A, "A cannot be null"}, {multiplier, "Quant mult of A cannot be null"}}),
                 (checkPresent({{A, "A cannot be null"}, {multiplier, "Quant mult of A cannot be null"}}), A->shape()),
                 Width<Type>::quantised),
      clipValue_(clipValue),
      shifted_(shifted) {
  ABORT_IF(A->valueType() != ElementType::float32, "Integer products need float32 activations, {} is {}", A->name(),
           A->valueType());
  ABORT_IF(Type == 258 && shifted, "Shifted activations exist for 8-bit products only");
  checkMultiplier(multiplier, "Activation");
  // The suffix tells the shifted and the plain version of the same activations apart by name.
  setName(shifted ? A->name() + "_shifted" : A->name());
  setMemoize(false);
}

template <int Type>
PrepareANodeOp<Type>::~PrepareANodeOp() = default;

template <int Type>
NodeOps PrepareANodeOp<Type>::forwardOps() {
  return {[this]() {
    // Kept in the node because the product asks for it later through quantMult(), after the float
    // input is no longer of interest to it.
    quantMult_ = firstValue(child(1));
    const TensorPtr& in = child(0)->val();
    // The count covers the whole tensor, leading axes included, so a batch is quantised in one
    // call: {2, 3, 64} gives 6 * 64 = 384 values.
    const auto count = static_cast<std::uint32_t>(rows(in) * cols(in));
    const float* input = in->template data<float>();
    // Shifted activations are written as uint8 into a tensor declared int8. AffineNodeOp must be
    // given the same flag, as integerProduct8 does, so that it reads them back as uint8 with the
    // matching kernel.
    if constexpr(Type == 257) {
      if(shifted_)
        ridgemul::quantizeOffset8(input, val()->template data<std::uint8_t>(), quantMult_, count);
      else
        ridgemul::quantize8(input, val()->template data<std::int8_t>(), quantMult_, count);
    } else {
      ridgemul::quantize16(input, val()->template data<std::int16_t>(), quantMult_, count);
    }
  }};
}

template <int Type>
NodeOps PrepareANodeOp<Type>::backwardOps() {
  ABORT("Only used for inference");
}

// ---- PrepareBNodeOp ----

template <int Type>
Shape PrepareBNodeOp<Type>::newShape(const NodePtr& B, bool transposed) {
  // The shape is that of the matrix after packing. A transposed 32000 x 512 weight becomes 512 x
  // 32000: the inner dimension comes first and the output columns second.
  Shape shape = B->shape();
  if(transposed) {
    shape.set(0, B->shape()[-1]);
    shape.set(1, B->shape()[0]);
  }
  return shape;
}

template <int Type>
PrepareBNodeOp<Type>::PrepareBNodeOp(const NodePtr& B, const NodePtr& multiplier, float clipValue, bool transposed)
    : NaryNodeOp(
        operands({{B, "B cannot be null"}, {multiplier, "Quant mult of B cannot be null"}}),
        (checkPresent({{B, "B cannot be null"}, {multiplier, "Quant mult of B cannot be null"}}),
         newShape(B, transposed)),
        Width<Type>::packed),
      clipValue_(clipValue),
      transposed_(transposed) {
  const std::string type = B->type();
  // Both sizes describe the matrix as the product will use it, so for a transposed weight they
  // trade places: 32000 x 512 has 32000 outputs and depth 512.
  const int outputs = transposed ? rows(B->shape()) : cols(B->shape());
  const int depth = transposed ? cols(B->shape()) : rows(B->shape());
  if(!transposed)
    ABORT_IF(outputs % 8 != 0, "Columns of matrix: " + type + " must be multiple of 8. Weight {} has shape {}",
             B->name(), B->shape());
  else
    ABORT_IF(outputs % 8 != 0, "Rows of matrix: " + type + " must be multiple of 8. Weight {} has shape {}", B->name(),
             B->shape());
  // Zero is a multiple of 8 and passes the tests above, so it has to be refused here.
  ABORT_IF(outputs <= 0, "Weight {} has no output columns: {}", B->name(), B->shape());
  ABORT_IF(depth <= 0 || depth % depthMultiple(Type) != 0, "Depth {} of weight {} must be a multiple of {}", depth,
           B->name(), depthMultiple(Type));
  // An already packed weight is accepted as it stands, provided it has this width and no
  // transposition is asked for, because its elements are shared and not rearranged.
  if(isPrepared(B->valueType())) {
    ABORT_IF(B->valueType() != Width<Type>::packed || transposed,
             "Weight {} is prepared as {}; it cannot be prepared as {}{}", B->name(), B->valueType(),
             Width<Type>::packed, transposed ? " transposed" : "");
  } else {
    ABORT_IF(B->valueType() != ElementType::float32, "Integer products need a float32 weight, {} is {}", B->name(),
             B->valueType());
  }
  checkMultiplier(multiplier, "Weight");
  // Keeping the weight's name means that error messages and names derived from this node still
  // point to the parameter.
  setName(B->name());
}

template <int Type>
PrepareBNodeOp<Type>::~PrepareBNodeOp() = default;

template <int Type>
void PrepareBNodeOp<Type>::allocate() {
  if(isPrepared(child(0)->valueType())) {
    // Shares the prepared weight's memory, which the workspace must never take back.
    destroy_ = false;
    // No memory is requested for a packed weight; the node points at its child's tensor.
    val() = child(0)->val();
    return;
  }
  NaryNodeOp::allocate();
}

template <int Type>
NodeOps PrepareBNodeOp<Type>::forwardOps() {
  return {[this]() {
    // Set before the early return below, so quantMult() answers for a shared weight too.
    quantMult_ = firstValue(child(1));
    const NodePtr B = child(0);
    if(isPrepared(B->valueType())) {
      // Bound again at run time, so the node holds the tensor its child has now, whichever one it
      // had at allocation.
      val() = B->val();
      return;
    }
    const TensorPtr& in = B->val();
    const float* input = in->template data<float>();
    auto* output = val()->template data<typename Width<Type>::Int>();
    const auto r = static_cast<std::uint32_t>(rows(in));
    const auto c = static_cast<std::uint32_t>(cols(in));
    // Both calls take the depth first and the output columns second. For a transposed weight that
    // means passing the input's columns before its rows: a 32000 x 512 input is packed as 512,
    // 32000.
    if constexpr(Type == 257) {
      if(transposed_)
        ridgemul::packTransposed8(input, output, quantMult_, c, r);
      else
        ridgemul::pack8(input, output, quantMult_, r, c);
    } else {
      if(transposed_)
        ridgemul::packTransposed16(input, output, quantMult_, c, r);
      else
        ridgemul::pack16(input, output, quantMult_, r, c);
    }
  }};
}

template <int Type>
NodeOps PrepareBNodeOp<Type>::backwardOps() {
  ABORT("Only used for inference");
}

template <int Type>
std::uint64_t PrepareBNodeOp<Type>::hash() {
  // Zero marks a hash not yet computed. Should the real hash be zero, it is computed again on the
  // next call, with the same result.
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  // The base hash knows nothing of the transposition. Without this line the two packings of one
  // weight would share a hash, and equal() has to tell them apart for the same reason.
  hashCombine(seed, transposed_);
  hash_ = seed;
  return hash_;
}

template <int Type>
bool PrepareBNodeOp<Type>::equal(NodePtr node) {
  auto* other = dynamic_cast<PrepareBNodeOp<Type>*>(node.get());
  return other != nullptr && NaryNodeOp::equal(node) && other->transposed_ == transposed_;
}

// ---- SelectColumnsBNodeOp ----

template <int Type>
Shape SelectColumnsBNodeOp<Type>::newShape(const NodePtr& B, const std::vector<std::uint32_t>& indices) {
  Shape shape = B->shape();
  // Keeps the depth and replaces the number of columns: 16 indices into a 512 x 32000 weight give
  // 512 x 16.
  shape.set(1, static_cast<int>(indices.size()));
  return shape;
}

template <int Type>
SelectColumnsBNodeOp<Type>::SelectColumnsBNodeOp(const NodePtr& B, const std::vector<std::uint32_t>& indices,
                                                 float clipValue)
    : UnaryNodeOp(present(B, "B cannot be null"), newShape(present(B, "B cannot be null"), indices),
                  Width<Type>::packed),
      clipValue_(clipValue),
      indices_(indices) {
  // An empty list passes, since 0 % 8 is 0; the weight without columns that results is then
  // refused by checkProductOperands.
  ABORT_IF(indices.size() % 8 != 0, "Shortlist selected vocabulary must be a multiple of 8.");
  ABORT_IF(B->valueType() != Width<Type>::packed, "Columns can be selected from a weight of type {} only, {} is {}",
           Width<Type>::packed, B->name(), B->valueType());
  // The new shape sets axis 1, and the kernel gets one depth and one column count, so further axes
  // have no place here.
  ABORT_IF(B->shape().size() != 2, "Columns can be selected from a two-axis weight only, {} is {}", B->name(),
           B->shape());
  const int depth = rows(B->shape());
  ABORT_IF(depth <= 0 || depth % depthMultiple(Type) != 0, "Depth {} of weight {} must be a multiple of {}", depth,
           B->name(), depthMultiple(Type));
  const auto columns = static_cast<std::uint32_t>(cols(B->shape()));
  // The forward step passes the indices to the kernel unchecked, so the range must hold from here
  // on. Order and repetition are left to the caller: output column i is requested as column
  // indices[i].
  for(std::uint32_t index : indices)
    ABORT_IF(index >= columns, "Shortlist column {} is out of range for weight {} of {} columns", index, B->name(),
             columns);
  setName(B->name());
  setMemoize(false);
}

template <int Type>
SelectColumnsBNodeOp<Type>::~SelectColumnsBNodeOp() = default;

template <int Type>
NodeOps SelectColumnsBNodeOp<Type>::forwardOps() {
  return {[this]() {
    const NodePtr B = child(0);
    // Picking columns does not rescale the elements, so the weight's multiplier carries over as it
    // is, either from the preparing node or from behind a weight packed in the model.
    quantMult_ =
        B->type() == "ridgemulPrepareB" ? as<PrepareBNodeOp<Type>>(B).quantMult() : storedMultiplier<Type>(B->val());
    const auto* input = B->val()->template data<typename Width<Type>::Int>();
    auto* output = val()->template data<typename Width<Type>::Int>();
    const auto depth = static_cast<std::uint32_t>(rows(B->val()));
    const auto columns = static_cast<std::uint32_t>(cols(B->val()));
    const std::uint32_t* begin = indices_.data();
    if constexpr(Type == 257)
      ridgemul::selectColumns8(input, output, depth, columns, begin, begin + indices_.size());
    else
      ridgemul::selectColumns16(input, output, depth, columns, begin, begin + indices_.size());
  }};
}

template <int Type>
std::uint64_t SelectColumnsBNodeOp<Type>::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  // The indices enter one after the other, so the same columns in another order count as another
  // selection.
  for(std::uint32_t index : indices_)
    hashCombine(seed, index);
  hash_ = seed;
  return hash_;
}

template <int Type>
bool SelectColumnsBNodeOp<Type>::equal(NodePtr node) {
  auto* other = dynamic_cast<SelectColumnsBNodeOp<Type>*>(node.get());
  // The lists themselves are compared, so two selections whose hashes collide are still kept
  // apart.
  return other != nullptr && NaryNodeOp::equal(node) && other->indices_ == indices_;
}

// ---- DotNodeOp and AffineNodeOp ----

template <int Type>
Shape DotNodeOp<Type>::newShape(const NodePtr& A, const NodePtr& B) {
  // The leading axes of A survive and the last one becomes B's column count: {2, 3, 512} times
  // {512, 16} gives {2, 3, 16}.
  Shape shape = A->shape();
  shape.set(-1, B->shape()[-1]);
  return shape;
}

template <int Type>
DotNodeOp<Type>::DotNodeOp(const NodePtr& A, const NodePtr& B, float scale)
    : NaryNodeOp(operands({{A, "A cannot be null"}, {B, "B cannot be null"}}),
                 (checkPresent({{A, "A cannot be null"}, {B, "B cannot be null"}}), newShape(A, B)),
                 ElementType::float32),
      scale_(scale) {
  // Runs after the base has taken its shape from newShape; a mismatch of the inner dimensions is
  // therefore caught here and not in the shape.
  checkProductOperands<Type>(A, B);
  setMemoize(false);
}

template <int Type>
DotNodeOp<Type>::~DotNodeOp() = default;

namespace {

// unquant = (1 / (qA * qB)) * scale, in this order.
template <int Type>
float unquantMultiplier(const NodePtr& A, const NodePtr& B, float scale) {
  // With qA = 63.5, qB = 127 and scale 1 the factor is 1 / 8064.5, about 0.000124. An infinite qA
  // gives 0. as() aborts if A is not the preparation node of this width.
  const float qA = as<PrepareANodeOp<Type>>(A).quantMult();
  const float qB = multiplierOfB<Type>(B);
  return (1.0f / (qA * qB)) * scale;
}

}  // namespace

template <int Type>
NodeOps DotNodeOp<Type>::forwardOps() {
  return {[this]() {
    const NodePtr A = child(0);
    const NodePtr B = child(1);
    // The factor is worked out at run time because the multipliers exist once A and B have run.
    // The callback carries it along with the output buffer, so the kernel's results are written as
    // floats.
    const ridgemul::OutputScale callback{unquantMultiplier<Type>(A, B, scale_), val()->template data<float>()};
    const auto* a = A->val()->template data<typename Width<Type>::Int>();
    const auto* b = B->val()->template data<typename Width<Type>::Int>();
    const auto r = static_cast<std::uint32_t>(rows(A->val()));
    const auto depth = static_cast<std::uint32_t>(cols(A->val()));
    const auto c = static_cast<std::uint32_t>(cols(B->val()));
    // There is no shifted case: integerProduct8 sends shifted activations through AffineNodeOp,
    // whose bias holds the offset correction.
    if constexpr(Type == 257)
      ridgemul::multiply8(a, b, r, depth, c, callback);
    else
      ridgemul::multiply16(a, b, r, depth, c, callback);
  }};
}

template <int Type>
NodeOps DotNodeOp<Type>::backwardOps() {
  ABORT("Only used for inference");
}

template <int Type>
std::uint64_t DotNodeOp<Type>::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  // The scale is part of the result but not a child, so it has to be added to the hash and
  // compared in equal().
  hashCombine(seed, scale_);
  hash_ = seed;
  return hash_;
}

template <int Type>
bool DotNodeOp<Type>::equal(NodePtr node) {
  auto* other = dynamic_cast<DotNodeOp<Type>*>(node.get());
  return other != nullptr && NaryNodeOp::equal(node) && other->scale_ == scale_;
}

template <int Type>
AffineNodeOp<Type>::AffineNodeOp(const NodePtr& A, const NodePtr& B, const NodePtr& bias, float scale, bool shifted)
    : NaryNodeOp(operands({{A, "A cannot be null"}, {B, "B cannot be null"}, {bias, "Bias cannot be null"}}),
                 (checkPresent({{A, "A cannot be null"}, {B, "B cannot be null"}, {bias, "Bias cannot be null"}}),
                  DotNodeOp<Type>::newShape(A, B)),
                 ElementType::float32),
      scale_(scale),
      shifted_(shifted) {
  checkProductOperands<Type>(A, B);
  ABORT_IF(Type == 258 && shifted, "Shifted activations exist for 8-bit products only");
  // One bias value is needed for each output column; a longer bias is accepted.
  ABORT_IF(bias->valueType() != ElementType::float32 || bias->shape().elements() < cols(B->shape()),
           "Bias {} {} {} is too small for the {} columns of weight {}", bias->name(), bias->valueType(), bias->shape(),
           cols(B->shape()), B->name());
  setMemoize(false);
}

template <int Type>
AffineNodeOp<Type>::~AffineNodeOp() = default;

template <int Type>
NodeOps AffineNodeOp<Type>::forwardOps() {
  return {[this]() {
    const NodePtr A = child(0);
    const NodePtr B = child(1);
    // Compared with the plain product, the callback also carries the bias, so unquantising and
    // adding the bias take place in the same pass.
    const ridgemul::OutputScaleBias callback{unquantMultiplier<Type>(A, B, scale_),
                                             child(2)->val()->template data<float>(), val()->template data<float>()};
    const auto* b = B->val()->template data<typename Width<Type>::Int>();
    const auto r = static_cast<std::uint32_t>(rows(A->val()));
    const auto depth = static_cast<std::uint32_t>(cols(A->val()));
    const auto c = static_cast<std::uint32_t>(cols(B->val()));
    if constexpr(Type == 257) {
      // The offset kernel reads the activations as uint8 and relies on a bias that already
      // contains the correction for the shift. With an uncorrected bias the outputs would be off
      // by an amount that differs from column to column.
      if(shifted_)
        ridgemul::multiplyOffset8(A->val()->template data<std::uint8_t>(), b, r, depth, c, callback);
      else
        ridgemul::multiply8(A->val()->template data<std::int8_t>(), b, r, depth, c, callback);
    } else {
      ridgemul::multiply16(A->val()->template data<std::int16_t>(), b, r, depth, c, callback);
    }
  }};
}

template <int Type>
NodeOps AffineNodeOp<Type>::backwardOps() {
  ABORT("Only used for inference");
}

template <int Type>
std::uint64_t AffineNodeOp<Type>::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, scale_);
  // The flag selects another kernel and another reading of A's bytes, so nodes that differ in it
  // must not be merged.
  hashCombine(seed, shifted_);
  hash_ = seed;
  return hash_;
}

template <int Type>
bool AffineNodeOp<Type>::equal(NodePtr node) {
  auto* other = dynamic_cast<AffineNodeOp<Type>*>(node.get());
  return other != nullptr && NaryNodeOp::equal(node) && other->scale_ == scale_ && other->shifted_ == shifted_;
}

// ---- Bias preparation ----

namespace {

// The prepared weight of the shifted product: 8-bit, depth and columns fit the kernels.
void checkShiftedWeight(const NodePtr& B) {
  // Repeats the weight checks of checkProductOperands, because the correction reads the packed
  // weight in a node of its own, built before the product node.
  ABORT_IF(B->valueType() != ElementType::ridgemul8, "The offset correction needs a weight of type {}, {} is {}",
           ElementType::ridgemul8, B->name(), B->valueType());
  ABORT_IF(B->shape().size() < 2, "Weight {} of an integer product needs two axes, it has {}", B->name(), B->shape());
  const int depth = rows(B->shape());
  ABORT_IF(depth <= 0 || depth % depthMultiple(257) != 0, "Depth {} of weight {} must be a multiple of {}", depth,
           B->name(), depthMultiple(257));
  ABORT_IF(cols(B->shape()) <= 0 || cols(B->shape()) % 8 != 0, "Columns {} of weight {} must be a multiple of 8",
           cols(B->shape()), B->name());
}

// The offset correction is memoized only with multipliers from the model: a measured activation
// multiplier changes with every batch.
void keepMemoizeWithAlpha(Node& node, const NodePtr& first) {
  if(!precomputedAlpha(first))
    node.setMemoize(false);
}

}  // namespace

PrepareBiasForBNodeOp::PrepareBiasForBNodeOp(const NodePtr& bias, const NodePtr& B, const NodePtr& multA,
                                             const NodePtr& multB, float scale)
    : NaryNodeOp(operands({{bias, "Bias cannot be null"},
                           {B, "B cannot be null"},
                           {multA, "Quant mult of A cannot be null"},
                           {multB, "Quant mult of B cannot be null"}}),
                 (checkPresent({{bias, "Bias cannot be null"},
                            {B, "B cannot be null"},
                            {multA, "Quant mult of A cannot be null"},
                            {multB, "Quant mult of B cannot be null"}}),
                  bias->shape()),
                 ElementType::float32),
      scale_(scale) {
  // With multipliers from the model, a bias that is itself a column selection is not accepted for
  // correction.
  ABORT_IF(bias->type() == "cols" && precomputedAlpha(bias), "We shouldn't ever be here");
  checkShiftedWeight(B);
  ABORT_IF(bias->valueType() != ElementType::float32 || bias->shape().elements() < cols(B->shape()),
           "Bias {} {} {} is too small for the {} columns of weight {}", bias->name(), bias->valueType(), bias->shape(),
           cols(B->shape()), B->name());
  checkMultiplier(multA, "Activation");
  checkMultiplier(multB, "Weight");
  setName(bias->name() + "_Prepared");
  keepMemoizeWithAlpha(*this, bias);
}

PrepareBiasForBNodeOp::~PrepareBiasForBNodeOp() = default;

NodeOps PrepareBiasForBNodeOp::forwardOps() {
  return {[this]() {
    const NodePtr B = child(1);
    // Children 2 and 3 are the multipliers of A and B, in the order the constructor lists them.
    // The product's scale is applied to the correction as well, so both stay in the same units.
    const float corr = biasCorrection(firstValue(child(2)), firstValue(child(3))) * scale_;
    // Here the correction factor takes the place of the unquantising factor, and the incoming bias
    // is added in the same pass. The result goes to this node's own buffer, which leaves the
    // original bias untouched.
    const ridgemul::OutputScaleBias callback{corr, child(0)->val()->data<float>(), val()->data<float>()};
    ridgemul::offsetBias8(B->val()->data<std::int8_t>(), static_cast<std::uint32_t>(rows(B->val())),
                          static_cast<std::uint32_t>(cols(B->val())), callback);
  }};
}

// Serves shifted products without a bias: the correction alone becomes a 1 x columns bias, so the
// affine product can be used for them too.
PrepareFakeBiasForBNodeOp::PrepareFakeBiasForBNodeOp(const NodePtr& B, const NodePtr& multA, const NodePtr& multB,
                                                     float scale)
    : NaryNodeOp(operands({{B, "B cannot be null"},
                           {multA, "Quant mult of A cannot be null"},
                           {multB, "Quant mult of B cannot be null"}}),
                 (checkPresent({{B, "B cannot be null"},
                            {multA, "Quant mult of A cannot be null"},
                            {multB, "Quant mult of B cannot be null"}}),
                  Shape({1, cols(B->shape())})),
                 ElementType::float32),
      scale_(scale) {
  checkShiftedWeight(B);
  checkMultiplier(multA, "Activation");
  checkMultiplier(multB, "Weight");
  setName(B->name() + "_FakeBias");
  keepMemoizeWithAlpha(*this, B);
}

PrepareFakeBiasForBNodeOp::~PrepareFakeBiasForBNodeOp() = default;

NodeOps PrepareFakeBiasForBNodeOp::forwardOps() {
  return {[this]() {
    const NodePtr B = child(0);
    // Without a bias child the multipliers move up one place, to children 1 and 2.
    const float corr = biasCorrection(firstValue(child(1)), firstValue(child(2))) * scale_;
    // This callback has no bias to add, so the output is the bare correction.
    const ridgemul::OutputScale callback{corr, val()->data<float>()};
    ridgemul::offsetBias8(B->val()->data<std::int8_t>(), static_cast<std::uint32_t>(rows(B->val())),
                          static_cast<std::uint32_t>(cols(B->val())), callback);
  }};
}

std::uint64_t PrepareBiasForBNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  // As with the products, the scale is not a child and would otherwise go unnoticed when nodes are
  // compared.
  hashCombine(seed, scale_);
  hash_ = seed;
  return hash_;
}

bool PrepareBiasForBNodeOp::equal(NodePtr node) {
  auto* other = dynamic_cast<PrepareBiasForBNodeOp*>(node.get());
  return other != nullptr && NaryNodeOp::equal(node) && other->scale_ == scale_;
}

std::uint64_t PrepareFakeBiasForBNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, scale_);
  hash_ = seed;
  return hash_;
}

bool PrepareFakeBiasForBNodeOp::equal(NodePtr node) {
  auto* other = dynamic_cast<PrepareFakeBiasForBNodeOp*>(node.get());
  return other != nullptr && NaryNodeOp::equal(node) && other->scale_ == scale_;
}

// ---- Builders ----

namespace {

// The graph through a plain pointer: a counted handle costs an atomic count for every node.
ExpressionGraph& graphOf(const Node& node) {
  ExpressionGraph* graph = node.liveGraph();
  ABORT_IF(!graph, "Integer product node built without a live graph");
  return *graph;
}

// Wraps the raw pointer in an owning handle and returns what the graph's add gives back. Callers
// must go on with that result, not with the pointer they passed in.
NodePtr registered(Node* node) {
  NodePtr handle(node);
  return graphOf(*node).add(handle);
}

// The weight preparations a product asks for at every step: the cached node when one was
// registered from the same children and argument, else the one built and registered.
enum MemoKind { kFetchAlpha = 1, kQuantMultB, kPrepareBias, kPrepareFakeBias };

template <class Build>
NodePtr registeredOnce(const NodePtr& first, int kind, std::array<const void*, 4> children, float argument,
                       Build build) {
  // A NaN argument never equals itself: every such node stays a node of its own.
  if(argument != argument)
    return registered(build());
  // Reaches the graph through the first child, so that one must not be null; the builders test for
  // it before they call.
  ExpressionGraph& graph = graphOf(static_cast<const Node&>(*first));
  Tensors::MemoKey key;
  key.kind = kind;
  // Children are told apart by address. Four slots are enough for the corrected bias, the node
  // with the most children here; shorter lists are filled up with null.
  key.children = children;
  // The argument enters as its bits, so 0.f and -0.f make different keys even though they compare
  // equal as floats.
  std::memcpy(&key.bits, &argument, sizeof argument);
  // On a hit the build function is not called, which saves constructing a node and running its
  // checks.
  if(NodePtr cached = graph.memoized(key))
    return cached;
  NodePtr node = registered(build());
  // Stores the node that registration returned, so later calls get the one the graph knows.
  graph.rememberMemoized(key, node);
  return node;
}

}  // namespace

template <int Type>
NodePtr quantMult(const NodePtr& operand, bool isA, const std::string& name) {
  // A's multiplier is measured afresh (not memoized); B's ignores the name.
  if(isA || !operand)
    return registered(new QuantMultNodeOp<Type>(operand, isA, name));
  // The width is folded into the kind: 2 * 1000 + 257 = 2257 and 2258 for 16 bits. This keeps the
  // two multipliers of one weight apart and clear of the other kinds, which are 1, 3 and 4.
  return registeredOnce(operand, kQuantMultB * 1000 + Type, {operand.get(), nullptr, nullptr, nullptr}, 0.f,
                        [&] { return new QuantMultNodeOp<Type>(operand, isA, name); });
}

NodePtr fetchAlpha(const NodePtr& B) {
  // A null weight goes straight to the constructor, which aborts with its message; registeredOnce
  // would dereference it first.
  if(!B)
    return registered(new fetchAlphaFromModelNodeOp(B));
  return registeredOnce(B, kFetchAlpha, {B.get(), nullptr, nullptr, nullptr}, 0.f,
                        [&] { return new fetchAlphaFromModelNodeOp(B); });
}

template <int Type>
NodePtr prepareA(const NodePtr& A, const NodePtr& multiplier, float clipValue, bool shifted) {
  return registered(new PrepareANodeOp<Type>(A, multiplier, clipValue, shifted));
}

template <int Type>
NodePtr prepareB(const NodePtr& B, const NodePtr& multiplier, float clipValue, bool transposed) {
  return registered(new PrepareBNodeOp<Type>(B, multiplier, clipValue, transposed));
}

template <int Type>
NodePtr selectColumnsB(const NodePtr& B, const std::vector<std::uint32_t>& indices, float clipValue) {
  return registered(new SelectColumnsBNodeOp<Type>(B, indices, clipValue));
}

template <int Type>
NodePtr integerDot(const NodePtr& A, const NodePtr& B, float scale) {
  return registered(new DotNodeOp<Type>(A, B, scale));
}

template <int Type>
NodePtr integerAffine(const NodePtr& A, const NodePtr& B, const NodePtr& bias, float scale, bool shifted) {
  return registered(new AffineNodeOp<Type>(A, B, bias, scale, shifted));
}

NodePtr prepareBias(const NodePtr& bias, const NodePtr& B, const NodePtr& multA, const NodePtr& multB, float scale) {
  if(!bias || !B || !multA || !multB)  // the constructor says which
    return registered(new PrepareBiasForBNodeOp(bias, B, multA, multB, scale));
  // All four children and the scale are in the key, so the same bias used with another weight or
  // another activation multiplier gets a node of its own.
  return registeredOnce(bias, kPrepareBias, {bias.get(), B.get(), multA.get(), multB.get()}, scale,
                        [&] { return new PrepareBiasForBNodeOp(bias, B, multA, multB, scale); });
}

NodePtr prepareFakeBias(const NodePtr& B, const NodePtr& multA, const NodePtr& multB, float scale) {
  if(!B || !multA || !multB)
    return registered(new PrepareFakeBiasForBNodeOp(B, multA, multB, scale));
  // The weight comes first here since there is no bias to reach the graph through; the fourth slot
  // stays null.
  return registeredOnce(B, kPrepareFakeBias, {B.get(), multA.get(), multB.get(), nullptr}, scale,
                        [&] { return new PrepareFakeBiasForBNodeOp(B, multA, multB, scale); });
}

namespace {

// The chains quantise float32 activations and take a float32 or prepared weight of their width.
template <int Type>
void checkChainOperands(const NodePtr& A, const NodePtr& B) {
  // The null tests come first because the value types are read right after them.
  ABORT_IF(!A, "A cannot be null");
  ABORT_IF(!B, "B cannot be null");
  const ElementType a = A->valueType();
  const ElementType b = B->valueType();
  // A weight packed for the other width is refused here, before any node of the chain is built.
  ABORT_IF(a != ElementType::float32 || (b != ElementType::float32 && b != Width<Type>::packed),
           "Combination of types A: {} B: {} not supported", a, b);
}

// Steps shared by both widths: A's and B's multipliers, the prepared operands.
template <int Type>
struct Operands {
  // The multipliers are kept next to the prepared operands because the bias correction takes them
  // as children of its own.
  NodePtr multA, preparedA, multB, preparedB;
};

template <int Type>
Operands<Type> prepareOperands(const NodePtr& A, const NodePtr& B, bool transA, bool transB, float scale, bool shifted,
                               bool alpha) {
  Operands<Type> o;
  // The model's entry is found through the weight's name, while a measured multiplier comes from A
  // itself. Measuring before the transposition is fine, as moving elements does not change their
  // largest magnitude.
  o.multA = alpha ? fetchAlpha(B) : quantMult<Type>(A, true, B->name());
  // The transposition is done on the float values, since the kernels have no option for a
  // transposed A.
  const NodePtr a = transA ? tavrin::transpose(A) : A;
  o.preparedA = prepareA<Type>(a, o.multA, scale, shifted);
  // Built for a packed weight too: the product can read the multiplier from behind the elements,
  // but the bias correction needs it as a node.
  o.multB = quantMult<Type>(B, false, "");
  o.preparedB = isPrepared(B->valueType()) ? B : prepareB<Type>(B, o.multB, scale, transB);
  return o;
}

}  // namespace

NodePtr integerProduct8(const NodePtr& A, const NodePtr& B, const NodePtr& bias, bool transA, bool transB, float scale,
                        bool shifted) {
  checkChainOperands<257>(A, B);
  const bool alpha = precomputedAlpha(B);
  const Operands<257> o = prepareOperands<257>(A, B, transA, transB, scale, shifted, alpha);
  NodePtr b = bias;
  // With multipliers from the model, a bias named "none" is taken to contain the correction
  // already. It is passed on unchanged, as correcting it again would count the offset twice.
  const bool preparedAlready = bias && alpha && bias->name() == "none";
  // After this step a shifted product has a bias in each case: a given one corrected, the bare
  // correction if none was given, or the one that was corrected beforehand. It therefore takes the
  // affine branch below.
  if(shifted && !preparedAlready)
    b = bias ? prepareBias(bias, o.preparedB, o.multA, o.multB, scale)
             : prepareFakeBias(o.preparedB, o.multA, o.multB, scale);
  if(b)
    return integerAffine<257>(o.preparedA, o.preparedB, b, scale, shifted);
  // Reached by unshifted products without a bias, which is why the dot product needs no offset
  // kernel.
  return integerDot<257>(o.preparedA, o.preparedB, scale);
}

NodePtr integerProduct16(const NodePtr& A, const NodePtr& B, const NodePtr& bias, bool transA, bool transB,
                         float scale) {
  checkChainOperands<258>(A, B);
  const bool alpha = precomputedAlpha(B);
  const Operands<258> o = prepareOperands<258>(A, B, transA, transB, scale, false, alpha);
  // There is no shift at this width, so the bias needs no correction and goes into the product as
  // given.
  if(bias)
    return integerAffine<258>(o.preparedA, o.preparedB, bias, scale, false);
  return integerDot<258>(o.preparedA, o.preparedB, scale);
}

// The templates are defined in this source file, so other translation units can link only against
// the instances listed here. A new node class or templated builder needs its own line. The bias
// nodes are plain classes, since shifted activations are 8-bit, and do not appear.
#define TAVRIN_INTEGER_WIDTH(T)                                                                 \
  template class QuantMultNodeOp<T>;                                                            \
  template class PrepareANodeOp<T>;                                                             \
  template class PrepareBNodeOp<T>;                                                             \
  template class SelectColumnsBNodeOp<T>;                                                       \
  template class DotNodeOp<T>;                                                                  \
  template class AffineNodeOp<T>;                                                               \
  template NodePtr quantMult<T>(const NodePtr&, bool, const std::string&);                      \
  template NodePtr prepareA<T>(const NodePtr&, const NodePtr&, float, bool);                    \
  template NodePtr prepareB<T>(const NodePtr&, const NodePtr&, float, bool);                    \
  template NodePtr selectColumnsB<T>(const NodePtr&, const std::vector<std::uint32_t>&, float); \
  template NodePtr integerDot<T>(const NodePtr&, const NodePtr&, float);                        \
  template NodePtr integerAffine<T>(const NodePtr&, const NodePtr&, const NodePtr&, float, bool);
TAVRIN_INTEGER_WIDTH(257)
TAVRIN_INTEGER_WIDTH(258)
#undef TAVRIN_INTEGER_WIDTH

}  // namespace integer
}  // namespace cpu
}  // namespace tavrin
