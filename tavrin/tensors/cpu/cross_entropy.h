#pragma once

// The cross-entropy of score rows against one label per row, with label smoothing, and its
// gradient. Both run on the caller's thread, allocate nothing and write only their output.

#include "tavrin/tensors/tensor.h"

namespace tavrin {
namespace cpu {

/// out[i] = (1 - alpha) * (log sum exp(x) - x[label]) + alpha * (log sum exp(x) - mean(x)) for
/// every row i of logits (float32, rows along the last dimension), labels uint32 with one value
/// per row. Fatal check "Requested type ({}) and underlying type ({}) do not match" on labels of
/// another type, before anything is read; fatal checks on a label outside the row and on too few
/// labels or outputs.
void CrossEntropyPick(TensorPtr out, TensorPtr logits, TensorPtr labels, float alpha);

/// grad += ((softmax(x) - onehot(label)) + (onehot(label) - 1 / cols) * alpha) * adj[i] for every
/// row i: the gradient of CrossEntropyPick with respect to the scores, added to grad (the shape
/// of logits). The same checks.
void CrossEntropyPickBackward(TensorPtr grad, TensorPtr adj, TensorPtr logits, TensorPtr labels, float alpha);

}  // namespace cpu
}  // namespace tavrin
