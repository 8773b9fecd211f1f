#pragma once

// The CPU tensor kernels: casts, concatenation and splitting, transposes, row and column
// selection, float matrix products and top-k. Each writes into outputs its caller allocated
// with the final shape; all run on the calling thread and take no locks.

#include <cstdint>
#include <memory>
#include <vector>

#include "tavrin/tensors/tensor.h"

namespace tavrin {

class Allocator;

/// C = scalar * op(A) * op(B) + beta * C, every leading dimension folded into rows.
void matmulFloat(TensorPtr C, const TensorPtr& A, const TensorPtr& B, bool transA, bool transB, float beta,
                 float scalar);
/// C_i = scalar * op(A_i) * op(B_i) + beta * C_i for the matrices of the leading dimensions; a
/// single matrix on either side serves every item, otherwise items pair modulo each batch count.
void matmulFloatBatched(TensorPtr C, std::shared_ptr<Allocator> allocator, const TensorPtr& A, const TensorPtr& B,
                        bool transA, bool transB, float beta, float scalar);
/// The forwarding entry of the batched product.
void matmulFloatBatchedWrapper(TensorPtr C, std::shared_ptr<Allocator> allocator, TensorPtr A, TensorPtr B, bool transA,
                               bool transB, float beta, float scalar);

namespace cpu {

/// Copies in into out converting each element (float32, float16, uint32 to float32, float16).
void CopyCast(TensorPtr out, const TensorPtr in);
/// The loop behind CopyCast for one source type (float, float16 or uint32): count elements
/// from `in` into out, converted to out's type (float32 or float16).
template <typename From>
void CopyCastFrom(TensorPtr out, const From* in, int count);
/// The CPU has no NaN test: always a fatal check "Not implemented".
void IsNaN(const TensorPtr in, std::shared_ptr<Allocator> allocator);

/// Joins the inputs along the axis, choosing the last-axis or the block path.
void Concatenate(TensorPtr out, const std::vector<TensorPtr>& inputs, int axis);
/// Joins along the last axis, row by row.
void Concatenate1(TensorPtr out, const std::vector<TensorPtr>& inputs);
/// Joins along an axis before the last, block by block.
void ConcatenateContiguous(TensorPtr out, const std::vector<TensorPtr>& inputs, int axis);
/// Adds each slice of the joined gradient in into the matching piece of outputs.
void Split(std::vector<TensorPtr>& outputs, const TensorPtr in, int axis);
void Split1(std::vector<TensorPtr>& outputs, const TensorPtr in);
void SplitContiguous(std::vector<TensorPtr>& outputs, const TensorPtr in, int axis);

/// out = in with its axes permuted: output dimension i is input dimension vAxis[i].
void TransposeND(TensorPtr out, TensorPtr in, const std::vector<int>& vAxis);
/// out += in with its axes permuted.
void TransposeNDGrad(TensorPtr out, TensorPtr in, const std::vector<int>& vAxis);
/// The routines behind the two transposes (the bool selects adding into out).
void TransposeMiddleAxes(TensorPtr out, TensorPtr in, bool add);
void TransposeFirst3In4(TensorPtr out, TensorPtr in, const std::vector<int>& vAxis);
void TransposeBlocked2D(TensorPtr out, TensorPtr in);
void TransposeElementwise(TensorPtr out, TensorPtr in, const std::vector<int>& vAxis, bool add);

/// out row i = in row indices[i].
void CopyRows(TensorPtr out, const TensorPtr in, const TensorPtr indices);
/// out row indices[i] += in row i.
void PasteRows(TensorPtr out, const TensorPtr in, const TensorPtr indices);
/// out column j = in column indices[j], in every row.
void CopyCols(TensorPtr out, const TensorPtr in, const TensorPtr indices);
/// out column indices[j] += in column j, in every row.
void PasteCols(TensorPtr out, const TensorPtr in, const TensorPtr indices);
/// Gathers positions along the axis, the indices broadcast over the other axes.
void Select(TensorPtr out, const TensorPtr in, const TensorPtr indices, int axis);
/// Adds in at the positions along the axis: the reverse of Select.
void Insert(TensorPtr out, const TensorPtr in, const TensorPtr indices, int axis);

/// C = S * D for a sparse S in compressed-row form (values, column indices, row offsets);
/// beta 0 overwrites C (rows without entries become 0), beta 1 adds into it.
void CSRProd(TensorPtr C, std::shared_ptr<Allocator> allocator, const TensorPtr& S_values, const TensorPtr& S_indices,
             const TensorPtr& S_offsets, const TensorPtr& D, bool transS, bool swapOperands, float beta);

/// The k largest (descending) or smallest values of every row along the last axis, with their
/// positions in the row.
void TopK(TensorPtr outVal, TensorPtr outInd, std::shared_ptr<Allocator> allocator, const TensorPtr in, int k, int axis,
          bool descending);

}  // namespace cpu
}  // namespace tavrin
