#pragma once

// Fused CPU kernels of one recurrent step: the GRU state update, the LSTM cell update and
// output, and the additive attention scores, each with its backward kernel. One pass over the
// elements, no temporaries: the backward kernels recompute the gates. They test nothing; the
// nodes that call them guarantee float32 tensors of fitting sizes. All run on the caller's thread
// and allocate nothing.
//
// Layout: state-like tensors are rows x n (n the last dimension of the output, or of the
// adjoint in the backward kernels); the projections xW and sU hold 3n (GRU) or 4n (LSTM) values
// per row in blocks of n, the bias one such row shared by all rows. GRU blocks: reset gate,
// update gate, candidate. LSTM blocks: forget gate, input gate, candidate cell, output gate. An
// optional fifth input holds one mask value per row; a row is active unless its value equals 0
// (so NaN is active). Gradient lists follow the input order, and a null entry is skipped; every
// gradient is added to what its tensor holds.

#include <utility>
#include <vector>

#include "tavrin/tensors/tensor.h"

namespace tavrin {
namespace cpu {

/// inputs = [previous state, xW, sU, b, (mask)]; out = the new state, a masked row the previous
/// one. With `final` the candidate's bias sits inside the reset product.
void GRUFastForward(TensorPtr out, const std::vector<TensorPtr>& inputs, bool final);
void GRUFastBackward(const std::vector<TensorPtr>& gradients, const std::vector<TensorPtr>& inputs, TensorPtr adj,
                     bool final);

/// inputs = [previous cell, xW, sU, b, (mask)]; out = the new cell, a masked row the previous
/// one. 8-wide, 4-wide or scalar code by n.
void LSTMCellForward(TensorPtr out, const std::vector<TensorPtr>& inputs);
void LSTMCellBackward(const std::vector<TensorPtr>& gradients, const std::vector<TensorPtr>& inputs, TensorPtr adj);

/// inputs = [cell, xW, sU, b]; out = tanh(cell) times the output gate. No mask.
void LSTMOutputForward(TensorPtr out, const std::vector<TensorPtr>& inputs);
void LSTMOutputBackward(const std::vector<TensorPtr>& gradients, const std::vector<TensorPtr>& inputs, TensorPtr adj);

/// The context is read as [S, B, K] from its last three axes, the state as rows of K. Output row
/// j = sum over k of va[k] * tanh(context[j mod S*B][k] + state[B * (j div S*B) + j mod B][k]),
/// so several state steps can be scored against one context.
void AttentionForward(TensorPtr out, TensorPtr va, TensorPtr context, TensorPtr state);
/// One state step: the adjoint has S*B rows; all three gradients must be present.
void AttentionBackward(TensorPtr gradVa, TensorPtr gradContext, TensorPtr gradState, TensorPtr va, TensorPtr context,
                       TensorPtr state, TensorPtr adj);

}  // namespace cpu

// The backend's entry points of the fused kernels; the CPU is the only backend.
inline void GRUFastForward(TensorPtr out, const std::vector<TensorPtr>& inputs, bool final) {
  cpu::GRUFastForward(std::move(out), inputs, final);
}
inline void GRUFastBackward(const std::vector<TensorPtr>& gradients, const std::vector<TensorPtr>& inputs,
                            TensorPtr adj, bool final) {
  cpu::GRUFastBackward(gradients, inputs, std::move(adj), final);
}
inline void LSTMCellForward(TensorPtr out, const std::vector<TensorPtr>& inputs) {
  cpu::LSTMCellForward(std::move(out), inputs);
}
inline void LSTMCellBackward(const std::vector<TensorPtr>& gradients, const std::vector<TensorPtr>& inputs,
                             TensorPtr adj) {
  cpu::LSTMCellBackward(gradients, inputs, std::move(adj));
}
inline void LSTMOutputForward(TensorPtr out, const std::vector<TensorPtr>& inputs) {
  cpu::LSTMOutputForward(std::move(out), inputs);
}
inline void LSTMOutputBackward(const std::vector<TensorPtr>& gradients, const std::vector<TensorPtr>& inputs,
                               TensorPtr adj) {
  cpu::LSTMOutputBackward(gradients, inputs, std::move(adj));
}
inline void AttentionForward(TensorPtr out, TensorPtr va, TensorPtr context, TensorPtr state) {
  cpu::AttentionForward(std::move(out), std::move(va), std::move(context), std::move(state));
}
inline void AttentionBackward(TensorPtr gradVa, TensorPtr gradContext, TensorPtr gradState, TensorPtr va,
                              TensorPtr context, TensorPtr state, TensorPtr adj) {
  cpu::AttentionBackward(std::move(gradVa), std::move(gradContext), std::move(gradState), std::move(va),
                         std::move(context), std::move(state), std::move(adj));
}

}  // namespace tavrin
