/*
 * Runs the forward and backward passes of a GRU step, an LSTM step split into cell and output, and
 * an additive attention score. The recurrent functions take their inputs in a fixed order: state
 * or cell, xW, sU, bias, then an optional mask. A row of xW or sU holds one block of n columns per
 * gate, three for the GRU and four for the LSTM, and one bias row serves all rows. The backward
 * functions recompute the gates from those inputs, which must still hold the forward's values, and
 * add into gradients that the caller has initialised.
 */
#include "tavrin/tensors/cpu/recurrent.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "tavrin/functional/vector_math.h"

namespace tavrin {
namespace cpu {
namespace {

// Logistic function without overflow on either side.
inline float sigmoid(float x) {
  // Each branch passes exp an argument that is not positive. At x = 100 the second form would give
  // infinity over infinity, which is NaN, where this one gives 1 / (1 + 0) = 1.
  if(x > 0.f)
    return 1.f / (1.f + std::exp(-x));
  const float e = std::exp(x);
  return e / (e + 1.f);
}

// Mask factor of a row: only an exact 0 switches the row off.
inline float maskFactor(const float* mask, std::int64_t row) {
  // A null mask leaves every row on. The factor is 1 or 0 and never the mask value itself, so a
  // mask of 0.5 counts as 1.
  return mask == nullptr || mask[row] != 0.f ? 1.f : 0.f;
}

// The mask is the optional fifth input, with one value per row; null when the list ends at the
// bias.
inline const float* maskOf(const std::vector<TensorPtr>& inputs) {
  return inputs.size() > 4 ? inputs[4]->data<float>() : nullptr;
}

// Null when the list is too short or the entry is empty; the backward functions then skip that
// gradient.
inline float* dataOrNull(const std::vector<TensorPtr>& gradients, std::size_t i) {
  return i < gradients.size() && gradients[i] ? gradients[i]->data<float>() : nullptr;
}

// Rows and columns of a state-like tensor: columns its last dimension.
struct Rows {
  std::int64_t rows;
  std::int64_t n;
};

// A tensor of width 0 has no rows to run (and nothing to divide by).
inline Rows rowsOf(const TensorPtr& t) {
  const std::int64_t n = t->shape()[-1];
  // All leading dimensions fold into rows: a 2 x 3 x 4 tensor has 24 values and gives 6 rows of 4.
  return {n == 0 ? 0 : static_cast<std::int64_t>(t->size()) / n, n};
}

// One LSTM cell row, columns [k, k + W) in lanes of V (float or a vector type).
template <typename V>
inline V load(const float* p) {
  // The branch must be chosen at compile time, because float has no load member.
  if constexpr(std::is_same_v<V, float>)
    return *p;
  else
    return V::load(p);
}

template <typename V>
inline void store(float* p, const V& v) {
  if constexpr(std::is_same_v<V, float>)
    *p = v;
  else
    v.store(p);
}

template <typename V>
inline V sigmoidOf(const V& x) {
  // The width of a row thus decides which implementation the LSTM forward uses; the backward
  // functions call the scalar one at every width.
  if constexpr(std::is_same_v<V, float>)
    return sigmoid(x);
  else
    return functional::sigmoid(x);
}

template <typename V>
inline V tanhOf(const V& x) {
  if constexpr(std::is_same_v<V, float>)
    return std::tanh(x);
  else
    return functional::tanh(x);
}

// W must be the lane count of V and divide n: the column loop has no tail, so any other width
// would read and write past the row.
template <typename V, int W>
void lstmCellRows(float* out, const float* cell, const float* xW, const float* sU, const float* b, const float* mask,
                  Rows shape) {
  const std::int64_t n = shape.n;
  for(std::int64_t j = 0; j < shape.rows; ++j) {
    const float* c = cell + j * n;
    // The 4 * n columns are the forget gate, the input gate, the candidate and the output gate.
    // The last block is left to lstmOutputRows.
    const float* x = xW + j * 4 * n;
    const float* s = sU + j * 4 * n;
    float* o = out + j * n;
    const V m(maskFactor(mask, j));
    for(std::int64_t k = 0; k < n; k += W) {
      const V f = sigmoidOf(load<V>(x + k) + load<V>(s + k) + load<V>(b + k));
      const V i = sigmoidOf(load<V>(x + n + k) + load<V>(s + n + k) + load<V>(b + n + k));
      const V g = tanhOf(load<V>(x + 2 * n + k) + load<V>(s + 2 * n + k) + load<V>(b + 2 * n + k));
      const V cPrev = load<V>(c + k);
      // The mask blends without a branch. With f = 0.5, i = 0.5, g = 0.8 and cPrev = 2, a factor
      // of 1 stores 0.4 + 1 = 1.4, and a factor of 0 keeps the 2.
      store(o + k, (g * i + f * cPrev) * m + cPrev * (V(1.f) - m));
    }
  }
}

// The same rule for W and n holds as in lstmCellRows. No mask enters here.
template <typename V, int W>
void lstmOutputRows(float* out, const float* cell, const float* xW, const float* sU, const float* b, Rows shape) {
  const std::int64_t n = shape.n;
  for(std::int64_t j = 0; j < shape.rows; ++j) {
    const float* c = cell + j * n;
    const float* x = xW + j * 4 * n + 3 * n;
    const float* s = sU + j * 4 * n + 3 * n;
    float* o = out + j * n;
    for(std::int64_t k = 0; k < n; k += W) {
      // x and s already point at the fourth block of their row, while b still points at the start
      // of the bias, hence its own 3 * n.
      const V gate = sigmoidOf(load<V>(x + k) + load<V>(s + k) + load<V>(b + 3 * n + k));
      store(o + k, tanhOf(load<V>(c + k)) * gate);
    }
  }
}

// Adds d to column `col` of the row of xW and sU and to the shared bias, skipping null ones.
inline void addGate(float* gXW, float* gSU, float* gB, std::int64_t rowOffset, std::int64_t col, float d) {
  // The three terms are summed before the activation, so they share one derivative. The bias has
  // no row offset and collects the sum over all rows.
  if(gXW)
    gXW[rowOffset + col] += d;
  if(gSU)
    gSU[rowOffset + col] += d;
  if(gB)
    gB[col] += d;
}

}  // namespace

// The blocks of a row are the reset gate r, the update gate z and the candidate h. final decides
// whether the candidate's bias is scaled by r along with sU or added after it, and the backward
// call needs the same value.
void GRUFastForward(TensorPtr out, const std::vector<TensorPtr>& inputs, bool final) {
  const Rows shape = rowsOf(out);
  const std::int64_t n = shape.n;
  float* o = out->data<float>();
  const float* state = inputs[0]->data<float>();
  const float* xW = inputs[1]->data<float>();
  const float* sU = inputs[2]->data<float>();
  const float* b = inputs[3]->data<float>();
  const float* mask = maskOf(inputs);
  for(std::int64_t j = 0; j < shape.rows; ++j) {
    const float m = maskFactor(mask, j);
    const float* s = state + j * n;
    const float* x = xW + j * 3 * n;
    const float* u = sU + j * 3 * n;
    for(std::int64_t k = 0; k < n; ++k) {
      const float r = sigmoid(x[k] + u[k] + b[k]);
      const float z = sigmoid(x[n + k] + u[n + k] + b[n + k]);
      const float h = final ? std::tanh((u[2 * n + k] + b[2 * n + k]) * r + x[2 * n + k])
                            : std::tanh(u[2 * n + k] * r + x[2 * n + k] + b[2 * n + k]);
      // z is the share of the old state that stays: with z = 0.75, s = 2 and h = 0.4 the result is
      // 0.1 + 1.5 = 1.6. A masked row copies its state.
      o[j * n + k] = (1.f - m) * s[k] + ((1.f - z) * h + z * s[k]) * m;
    }
  }
}

void GRUFastBackward(const std::vector<TensorPtr>& gradients, const std::vector<TensorPtr>& inputs, TensorPtr adj,
                     bool final) {
  const Rows shape = rowsOf(adj);
  const std::int64_t n = shape.n;
  float* gState = dataOrNull(gradients, 0);
  float* gXW = dataOrNull(gradients, 1);
  float* gSU = dataOrNull(gradients, 2);
  float* gB = dataOrNull(gradients, 3);
  const float* state = inputs[0]->data<float>();
  const float* xW = inputs[1]->data<float>();
  const float* sU = inputs[2]->data<float>();
  const float* b = inputs[3]->data<float>();
  const float* mask = maskOf(inputs);
  const float* a = adj->data<float>();
  for(std::int64_t j = 0; j < shape.rows; ++j) {
    const float m = maskFactor(mask, j);
    const std::int64_t row = j * 3 * n;
    const float* x = xW + row;
    const float* u = sU + row;
    for(std::int64_t k = 0; k < n; ++k) {
      const float s = state[j * n + k];
      const float adjK = a[j * n + k];
      const float r = sigmoid(x[k] + u[k] + b[k]);
      const float z = sigmoid(x[n + k] + u[n + k] + b[n + k]);
      const float h = final ? std::tanh((u[2 * n + k] + b[2 * n + k]) * r + x[2 * n + k])
                            : std::tanh(u[2 * n + k] * r + x[2 * n + k] + b[2 * n + k]);
      // The state's derivative is z * m + (1 - m): z on an active row and 1 on a masked one, where
      // the adjoint passes straight through and the gate terms below, all multiplied by m, add 0.
      if(gState)
        gState[j * n + k] += (z * m - m + 1.f) * adjK;
      // The slope of tanh times the candidate's share of the output, common to everything that
      // reaches the output through h.
      const float e = (1.f - h * h) * (1.f - z);
      // The factor that r multiplies in the candidate, and so the derivative of tanh's argument by
      // r; it includes the bias only in the final form.
      const float reset = final ? u[2 * n + k] + b[2 * n + k] : u[2 * n + k];
      addGate(gXW, gSU, gB, row, k, r * m * (1.f - r) * e * adjK * reset);
      // The output changes by s - h per unit of z, and z * (1 - z) is the slope of the sigmoid.
      addGate(gXW, gSU, gB, row, n + k, (1.f - z) * m * z * (s - h) * adjK);
      const float dc = e * m * adjK;
      if(gXW)
        gXW[row + 2 * n + k] += dc;
      // addGate does not fit the candidate block, because its terms have different derivatives: sU
      // is scaled by r in both forms, xW in neither, and the bias only when final is set.
      if(gSU)
        gSU[row + 2 * n + k] += r * dc;
      if(gB)
        gB[2 * n + k] += final ? r * dc : dc;
    }
  }
}

void LSTMCellForward(TensorPtr out, const std::vector<TensorPtr>& inputs) {
  const Rows shape = rowsOf(out);
  float* o = out->data<float>();
  const float* cell = inputs[0]->data<float>();
  const float* xW = inputs[1]->data<float>();
  const float* sU = inputs[2]->data<float>();
  const float* b = inputs[3]->data<float>();
  const float* mask = maskOf(inputs);
  // One lane width runs the whole row: n = 16 takes 8 lanes, n = 12 takes 4, n = 10 goes one float
  // at a time. n = 0 also lands here, but rowsOf has then given no rows.
  if(shape.n % 8 == 0)
    lstmCellRows<float32x8, 8>(o, cell, xW, sU, b, mask, shape);
  else if(shape.n % 4 == 0)
    lstmCellRows<float32x4, 4>(o, cell, xW, sU, b, mask, shape);
  else
    lstmCellRows<float, 1>(o, cell, xW, sU, b, mask, shape);
}

// Only the first four inputs are read, so a mask in the list has no effect. The cell passed in is
// used as it stands, through tanh.
void LSTMOutputForward(TensorPtr out, const std::vector<TensorPtr>& inputs) {
  const Rows shape = rowsOf(out);
  float* o = out->data<float>();
  const float* cell = inputs[0]->data<float>();
  const float* xW = inputs[1]->data<float>();
  const float* sU = inputs[2]->data<float>();
  const float* b = inputs[3]->data<float>();
  if(shape.n % 8 == 0)
    lstmOutputRows<float32x8, 8>(o, cell, xW, sU, b, shape);
  else if(shape.n % 4 == 0)
    lstmOutputRows<float32x4, 4>(o, cell, xW, sU, b, shape);
  else
    lstmOutputRows<float, 1>(o, cell, xW, sU, b, shape);
}

// Adds only to the first three blocks of the xW, sU and bias gradients; LSTMOutputBackward adds to
// the fourth, so both can accumulate into the same buffers.
void LSTMCellBackward(const std::vector<TensorPtr>& gradients, const std::vector<TensorPtr>& inputs, TensorPtr adj) {
  const Rows shape = rowsOf(adj);
  const std::int64_t n = shape.n;
  float* gCell = dataOrNull(gradients, 0);
  float* gXW = dataOrNull(gradients, 1);
  float* gSU = dataOrNull(gradients, 2);
  float* gB = dataOrNull(gradients, 3);
  const float* cell = inputs[0]->data<float>();
  const float* xW = inputs[1]->data<float>();
  const float* sU = inputs[2]->data<float>();
  const float* b = inputs[3]->data<float>();
  const float* mask = maskOf(inputs);
  const float* a = adj->data<float>();
  for(std::int64_t j = 0; j < shape.rows; ++j) {
    const float m = maskFactor(mask, j);
    const std::int64_t row = j * 4 * n;
    const float* x = xW + row;
    const float* u = sU + row;
    for(std::int64_t k = 0; k < n; ++k) {
      const float c = cell[j * n + k];
      const float adjK = a[j * n + k];
      const float f = sigmoid(x[k] + u[k] + b[k]);
      const float i = sigmoid(x[n + k] + u[n + k] + b[n + k]);
      const float g = std::tanh(x[2 * n + k] + u[2 * n + k] + b[2 * n + k]);
      // f on an active row, 1 on a masked one, whose cell was copied through.
      if(gCell)
        gCell[j * n + k] += (f * m - m + 1.f) * adjK;
      // Each gate's term is the factor it multiplies in g * i + f * c, times its own slope: c for
      // f here, g for i and i for g below.
      addGate(gXW, gSU, gB, row, k, m * c * f * (1.f - f) * adjK);
      addGate(gXW, gSU, gB, row, n + k, g * m * i * (1.f - i) * adjK);
      addGate(gXW, gSU, gB, row, 2 * n + k, (1.f - g * g) * i * m * adjK);
    }
  }
}

void LSTMOutputBackward(const std::vector<TensorPtr>& gradients, const std::vector<TensorPtr>& inputs, TensorPtr adj) {
  const Rows shape = rowsOf(adj);
  const std::int64_t n = shape.n;
  float* gCell = dataOrNull(gradients, 0);
  float* gXW = dataOrNull(gradients, 1);
  float* gSU = dataOrNull(gradients, 2);
  float* gB = dataOrNull(gradients, 3);
  const float* cell = inputs[0]->data<float>();
  const float* xW = inputs[1]->data<float>();
  const float* sU = inputs[2]->data<float>();
  const float* b = inputs[3]->data<float>();
  const float* a = adj->data<float>();
  for(std::int64_t j = 0; j < shape.rows; ++j) {
    const std::int64_t row = j * 4 * n;
    for(std::int64_t k = 0; k < n; ++k) {
      const std::int64_t col = 3 * n + k;
      const float adjK = a[j * n + k];
      const float o = sigmoid(xW[row + col] + sU[row + col] + b[col]);
      const float t = std::tanh(cell[j * n + k]);
      // The output is tanh(cell) * gate, so each factor's gradient carries the other factor.
      if(gCell)
        gCell[j * n + k] += (1.f - t * t) * o * adjK;
      addGate(gXW, gSU, gB, row, col, t * o * (1.f - o) * adjK);
    }
  }
}

void AttentionForward(TensorPtr out, TensorPtr va, TensorPtr context, TensorPtr state) {
  const Shape& cs = context->shape();
  const std::int64_t K = cs[-1];
  const std::int64_t B = cs[-2];
  // Widened before multiplying, so that the product is not formed in int.
  const std::int64_t SB = static_cast<std::int64_t>(cs[-3]) * B;
  if(out->size() == 0 || SB == 0)
    return;  // no scores, or no context positions to score
  const std::int64_t rows = static_cast<std::int64_t>(out->size()) / out->shape()[-1];
  float* o = out->data<float>();
  const float* v = va->data<float>();
  const float* ctx = context->data<float>();
  const float* st = state->data<float>();
  for(std::int64_t j = 0; j < rows; ++j) {
    const float* c = ctx + (j % SB) * K;
    // The context repeats every SB rows, while the state moves on by B rows each time. With B = 2
    // and SB = 6, row 7 reads context row 1 and state row 2 * 1 + 1 = 3.
    const float* s = st + (B * (j / SB) + j % B) * K;
    float sum = 0.f;
    for(std::int64_t k = 0; k < K; ++k)
      sum += std::tanh(c[k] + s[k]) * v[k];
    o[j] = sum;
  }
}

// Unlike the recurrent backward functions, this one needs all three gradients present.
void AttentionBackward(TensorPtr gradVa, TensorPtr gradContext, TensorPtr gradState, TensorPtr va, TensorPtr context,
                       TensorPtr state, TensorPtr adj) {
  const Shape& cs = context->shape();
  const std::int64_t K = cs[-1];
  const std::int64_t B = cs[-2];
  if(adj->size() == 0 || B == 0)
    return;
  const std::int64_t rows = static_cast<std::int64_t>(adj->size()) / adj->shape()[-1];
  float* gVa = gradVa->data<float>();
  float* gCtx = gradContext->data<float>();
  float* gSt = gradState->data<float>();
  const float* v = va->data<float>();
  const float* ctx = context->data<float>();
  const float* st = state->data<float>();
  const float* a = adj->data<float>();
  for(std::int64_t j = 0; j < rows; ++j) {
    // The context is indexed by j without wrapping, so adj may not have more rows than the
    // context. State rows repeat every B: with B = 2, rows 0, 2 and 4 all add to state row 0.
    const std::int64_t sRow = (j % B) * K;
    for(std::int64_t k = 0; k < K; ++k) {
      const float t = std::tanh(st[sRow + k] + ctx[j * K + k]);
      // Context and state enter tanh as a sum, so one derivative serves both.
      const float d = (1.f - t * t) * v[k] * a[j];
      gCtx[j * K + k] += d;
      gSt[sRow + k] += d;
      gVa[k] += t * a[j];
    }
  }
}

}  // namespace cpu
}  // namespace tavrin
