#pragma once

// The graph side of the integer products: nodes that measure or fetch quantisation multipliers,
// quantise activations, pack weights, select shortlisted weight columns, run the 8-bit and
// 16-bit products, and the chain builders that dot and affine call. Inference only. The template
// argument is the element-type code of the integer operand: 257 for 8 bits, 258 for 16 bits.

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/graph/node.h"

namespace tavrin {
namespace cpu {
namespace integer {

/// Element count divided by the last dimension, in 32-bit integers.
int rows(const TensorPtr& tensor);
int rows(const Shape& shape);
/// The last dimension.
int cols(const TensorPtr& tensor);
int cols(const Shape& shape);

/// The depth a packed weight of that width must be a multiple of on every processor: 64 for 8
/// bits, 32 for 16 bits (the widest register's block, so a model fails alike everywhere).
std::uint32_t depthMultiple(int type);

/// The quantisation multiplier of one operand as a one-element float32 node. For activations
/// (`isA`) it is 127 over their largest magnitude, measured per evaluation; for weights it is
/// measured once, or read from a prepared weight. The 16-bit multiplier is always 1024.
template <int Type>
class QuantMultNodeOp : public UnaryNodeOp {
public:
  QuantMultNodeOp(const NodePtr& operand, bool isA, const std::string& name);
  ~QuantMultNodeOp() override;

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override;
  /// The name and the width: a weight's 8-bit and 16-bit multipliers never meet in the cache.
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

  bool isA() const { return isA_; }

protected:
  std::uint64_t typeHash() override { return typeHashOf(type()); }  // the type follows the arguments

private:
  bool isA_;
};

/// The activation multiplier stored in the model beside a weight ("<weight>_QuantMultA"); the
/// node shares the parameter's memory and computes nothing.
class fetchAlphaFromModelNodeOp : public UnaryNodeOp {
public:
  explicit fetchAlphaFromModelNodeOp(const NodePtr& B);
  ~fetchAlphaFromModelNodeOp() override;

  /// Nothing to allocate: the value is the parameter's tensor.
  void allocate() override {}
  NodeOps forwardOps() override;
  std::string type() override { return "alphaNodeOp"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  // The hash of the name, kept with the name it was taken of: every product node over this one
  // hashes it again.
  std::string hashedName_;
  std::uint64_t nameHash_ = 0;
  bool hashed_ = false;
};

/// Activations quantised with their multiplier: signed, or offset by 127 into unsigned bytes
/// (`shifted`, 8 bits only) for the shifted product.
template <int Type>
class PrepareANodeOp final : public NaryNodeOp {
public:
  PrepareANodeOp(const NodePtr& A, const NodePtr& multiplier, float clipValue, bool shifted);
  ~PrepareANodeOp() override;

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "ridgemulPrepareA"; }

  float quantMult() const { return quantMult_; }
  bool shifted() const { return shifted_; }

private:
  float clipValue_;
  float quantMult_ = 0.f;
  bool shifted_;
};

/// A weight quantised and packed for the products (inner dimension on axis 0, output columns
/// last); an already prepared weight is used in place.
template <int Type>
class PrepareBNodeOp final : public NaryNodeOp {
public:
  PrepareBNodeOp(const NodePtr& B, const NodePtr& multiplier, float clipValue, bool transposed);
  ~PrepareBNodeOp() override;

  /// Shares a prepared child's memory instead of allocating.
  void allocate() override;
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "ridgemulPrepareB"; }
  /// The orientation takes part: one weight packed both ways gives two nodes.
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

  static Shape newShape(const NodePtr& B, bool transposed);

  float quantMult() const { return quantMult_; }
  bool transposed() const { return transposed_; }

private:
  float clipValue_;
  float quantMult_ = 0.f;
  bool transposed_;
};

/// The columns of a packed weight named by a shortlist, in the shortlist's order.
template <int Type>
class SelectColumnsBNodeOp final : public UnaryNodeOp {
public:
  SelectColumnsBNodeOp(const NodePtr& B, const std::vector<std::uint32_t>& indices, float clipValue);
  ~SelectColumnsBNodeOp() override;

  NodeOps forwardOps() override;
  std::string type() override { return "ridgemulSelectColumnsB"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

  static Shape newShape(const NodePtr& B, const std::vector<std::uint32_t>& indices);

  float quantMult() const { return quantMult_; }
  const std::vector<std::uint32_t>& indices() const { return indices_; }

private:
  float clipValue_;
  float quantMult_ = 0.f;
  std::vector<std::uint32_t> indices_;
};

/// Product of quantised activations and a packed weight, unquantised into float32 and scaled.
template <int Type>
class DotNodeOp : public NaryNodeOp {
public:
  DotNodeOp(const NodePtr& A, const NodePtr& B, float scale);
  ~DotNodeOp() override;

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "ridgemulDot"; }
  /// The scale takes part, so products differing only in scale stay apart.
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

  static Shape newShape(const NodePtr& A, const NodePtr& B);

  float scale() const { return scale_; }

private:
  float scale_;
};

/// The integer product plus a bias row; `shifted` takes offset 8-bit activations, whose offset
/// the (prepared) bias corrects.
template <int Type>
class AffineNodeOp : public NaryNodeOp {
public:
  AffineNodeOp(const NodePtr& A, const NodePtr& B, const NodePtr& bias, float scale, bool shifted);
  ~AffineNodeOp() override;

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "ridgemulAffine"; }
  /// Scale and shift take part.
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

  float scale() const { return scale_; }
  bool shifted() const { return shifted_; }

private:
  float scale_;
  bool shifted_;
};

/// The bias minus the correction for the +127 offset of shifted activations, scaled like the
/// product it serves: the product scales the offset's share too.
class PrepareBiasForBNodeOp : public NaryNodeOp {
public:
  PrepareBiasForBNodeOp(const NodePtr& bias, const NodePtr& B, const NodePtr& multA, const NodePtr& multB,
                        float scale = 1.f);
  ~PrepareBiasForBNodeOp() override;

  NodeOps forwardOps() override;
  std::string type() override { return "prepareBias"; }
  /// The scale takes part: products of different scales need different corrections.
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

  float scale() const { return scale_; }

private:
  float scale_;
};

/// The offset correction alone, for a shifted product that has no bias of its own.
class PrepareFakeBiasForBNodeOp : public NaryNodeOp {
public:
  PrepareFakeBiasForBNodeOp(const NodePtr& B, const NodePtr& multA, const NodePtr& multB, float scale = 1.f);
  ~PrepareFakeBiasForBNodeOp() override;

  NodeOps forwardOps() override;
  std::string type() override { return "prepareFakeBias"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

  float scale() const { return scale_; }

private:
  float scale_;
};

/// The offset correction factor -127 / (qA * qB), computed in the order the products expect.
float biasCorrection(float quantMultA, float quantMultB);

// Builders: each constructs its node, registers it with the operand's graph and returns what the
// graph returns (an equal node built before, when there is one).

/// A QuantMultNodeOp; an activation multiplier is named after the weight `name`.
template <int Type>
NodePtr quantMult(const NodePtr& operand, bool isA, const std::string& name);
/// A fetchAlphaFromModelNodeOp over the weight B.
NodePtr fetchAlpha(const NodePtr& B);
/// A PrepareANodeOp; clipValue is kept and not used.
template <int Type>
NodePtr prepareA(const NodePtr& A, const NodePtr& multiplier, float clipValue, bool shifted = false);
/// A PrepareBNodeOp; `transposed` when B holds the output columns along its first axis.
template <int Type>
NodePtr prepareB(const NodePtr& B, const NodePtr& multiplier, float clipValue, bool transposed);
/// A SelectColumnsBNodeOp over a packed weight, for a vocabulary shortlist.
template <int Type>
NodePtr selectColumnsB(const NodePtr& B, const std::vector<std::uint32_t>& indices, float clipValue);
/// A DotNodeOp over prepared operands.
template <int Type>
NodePtr integerDot(const NodePtr& A, const NodePtr& B, float scale);
/// An AffineNodeOp over prepared operands and a (prepared, when shifted) bias.
template <int Type>
NodePtr integerAffine(const NodePtr& A, const NodePtr& B, const NodePtr& bias, float scale, bool shifted);
/// A PrepareBiasForBNodeOp: the bias corrected for shifted activations of a product of `scale`.
NodePtr prepareBias(const NodePtr& bias, const NodePtr& B, const NodePtr& multA, const NodePtr& multB,
                    float scale = 1.f);
/// A PrepareFakeBiasForBNodeOp: the correction row alone.
NodePtr prepareFakeBias(const NodePtr& B, const NodePtr& multA, const NodePtr& multB, float scale = 1.f);

/// The whole 8-bit product of float activations A and a float or prepared ("ridgemul8") weight
/// B, with an optional bias: multipliers, quantisation, packing, offset correction and product.
NodePtr integerProduct8(const NodePtr& A, const NodePtr& B, const NodePtr& bias, bool transA, bool transB, float scale,
                        bool shifted);
/// The same in 16 bits, for a float or "ridgemul16" weight.
NodePtr integerProduct16(const NodePtr& A, const NodePtr& B, const NodePtr& bias, bool transA, bool transB,
                         float scale);

/// The chain builders by width, as dot and affine call them.
template <int Type>
NodePtr integerProduct(const NodePtr& A, const NodePtr& B, const NodePtr& bias, bool transA, bool transB, float scale,
                       bool shifted = false) {
  static_assert(Type == 257 || Type == 258, "integer products are 8-bit (257) or 16-bit (258)");
  if constexpr(Type == 257)
    return integerProduct8(A, B, bias, transA, transB, scale, shifted);
  else
    return integerProduct16(A, B, bias, transA, transB, scale);
}

}  // namespace integer
}  // namespace cpu
}  // namespace tavrin
