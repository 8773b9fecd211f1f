#pragma once

// The tensor kernels the operator nodes run, gathered in one place for the node sources, and
// two helpers for nodes that build tensors themselves (views and second results).

#include <cstddef>
#include <cstdint>

#include "tavrin/common/shape.h"
#include "tavrin/common/types.h"
#include "tavrin/tensors/cpu/cross_entropy.h"
#include "tavrin/tensors/cpu/element.h"
#include "tavrin/tensors/cpu/normalization.h"
#include "tavrin/tensors/allocator.h"
#include "tavrin/tensors/cpu/shift_highway.h"
#include "tavrin/tensors/tensor.h"
#include "tavrin/tensors/tensor_operators.h"

namespace tavrin {

class ExpressionGraph;

/// A tensor of `shape` over the source's bytes from `byteOffset` on, with the source's element
/// type and backend; it follows the source's memory and never owns it.
TensorPtr viewTensor(const TensorPtr& source, std::int64_t byteOffset, const Shape& shape);

/// Gives the handle a tensor of that shape and type from the graph's workspace, unless it
/// already holds one of that shape.
void allocateTensor(ExpressionGraph& graph, TensorPtr& tensor, const Shape& shape, ElementType type);

}  // namespace tavrin
